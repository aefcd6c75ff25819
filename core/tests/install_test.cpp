// How this copy was installed, which installer files fit its channel, the
// install plans, and carrying them out: the AppImage replacement, the app
// bundle swap and the Debian package install through real dpkg-deb and a
// fake or real pkexec.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <csignal>
#include <cstdint>
#include <sstream>

#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "child_process.hpp"
#include "install_env.hpp"
#include "install_plan.hpp"
#include "support/minisign_key.hpp"
#include "support/scratch.hpp"
#include "update_errors.hpp"
#include "updater.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScratchDir;
using test::write_file;

mode_t current_umask() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

std::string error_text(const InstallError& e) { return install_error_text(e); }

// Runs one test of this program as the unprivileged user 65534 with the
// given variables set, and checks that it passed.
void run_as_nobody(const std::string& test, const std::vector<std::pair<std::string, std::string>>& variables) {
    for (const auto& [name, value] : variables) ::setenv(name.c_str(), value.c_str(), 1);
    auto child = run_child("/usr/bin/setpriv",
                           {"--reuid=65534", "--regid=65534", "--clear-groups", fs::read_symlink("/proc/self/exe").native(),
                            "--gtest_filter=" + test},
                           ChildOptions{.out = ChildStream::Capture, .err = ChildStream::Capture});
    for (const auto& variable : variables) ::unsetenv(variable.first.c_str());
    ASSERT_TRUE(child);
    EXPECT_FALSE(child->signaled);
    EXPECT_EQ(child->status, 0) << child->out << child->err;
    EXPECT_NE(child->out.find("[  PASSED  ] 1 test"), std::string::npos) << child->out;
}


// ---- installer kinds -----------------------------------------------------------------------

// The desktop program blocks its stop signals in every thread and ignores
// SIGPIPE; the tools it starts must not inherit either.
TEST(ChildProcess, StartsWithNoSignalBlockedAndTheStopSignalsAtTheirDefault) {
    sigset_t stop;
    sigemptyset(&stop);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop, sig);
    sigset_t before;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &before), 0);
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_pipe{}, old_hup{};
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &old_hup), 0);

    auto child = run_child("/bin/cat", {"/proc/self/status"}, ChildOptions{.out = ChildStream::Capture});

    sigaction(SIGPIPE, &old_pipe, nullptr);
    sigaction(SIGHUP, &old_hup, nullptr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);

    ASSERT_TRUE(child.has_value()) << child.error().message();
    ASSERT_EQ(child->status, 0);
    auto mask = [&](std::string_view key) -> std::uint64_t {
        std::istringstream lines(child->out);
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with(key)) return std::stoull(line.substr(key.size()), nullptr, 16);
        }
        ADD_FAILURE() << key << " missing in " << child->out;
        return ~std::uint64_t{0};
    };
    EXPECT_EQ(mask("SigBlk:"), 0u);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        EXPECT_EQ(mask("SigIgn:") & (std::uint64_t{1} << (sig - 1)), 0u) << "signal " << sig << " still ignored";
}

TEST(InstallerKind, Table) {
    using K = InstallerKind;
    struct Case {
        std::string name, channel;
        std::optional<K> kind;
    };
    const Case cases[] = {
        {"Tolvek-Node-2.2.0-x86_64.AppImage", "linux-x64", K::AppImage},
        {"Tolvek-Node-2.2.0-x86_64.AppImage", "linux-x64-deb", std::nullopt},
        {"tolvek-node_2.2.0_amd64.DEB", "linux-x64", K::Deb},
        {"tolvek-node_2.2.0_amd64.DEB", "linux-x64-deb", K::Deb},
        {".deb", "linux-x64-deb", K::Deb},
        {"X.MSI", "windows-x64", K::Msi},
        {"Tolvek-Setup.EXE", "windows-x64", K::SetupExe},
        {"setup.exe", "windows-x64", std::nullopt},
        {"Tolvek.app.tar.gz", "macos-arm64", K::AppTarGz},
        {"Tolvek.APP.TAR.GZ", "macos-x64", K::AppTarGz},
        {"Tolvek.tar.gz", "macos-x64", std::nullopt},
        {"tolvek-node_2.2.0_amd64.deb", "Linux-x64", std::nullopt},  // channels are case-sensitive
        {"tolvek-node_2.2.0_amd64.deb", "freebsd-x64", std::nullopt},
        {"tolvek-node.deb.sig", "linux-x64", std::nullopt},
        {"\xc3\x84.DEB", "linux-x64", K::Deb},  // only A-Z are lower-cased
    };
    for (const auto& c : cases) EXPECT_EQ(installer_kind(c.name, c.channel), c.kind) << c.name << " on " << c.channel;
}

// ---- the Debian package's file lists -------------------------------------------------------------

TEST(InstallEnv, DpkgListTable) {
    ScratchDir dir;
    struct Case {
        std::string exe;
        std::string list_name;  // empty: no list file
        std::string list;
        bool listed;
    };
    const Case cases[] = {
        {"/usr/bin/tolvek-node", "tolvek-node.list", "/.\n/usr\n/usr/bin\n/usr/bin/tolvek-node\n", true},
        {"/usr/bin/tolvek-node", "tolvek-node:amd64.list", "/usr/bin/tolvek-node\n", true},
        {"/usr/bin/tolvek-node", "tolvek-node.list", "/usr/bin/tolvek-node\r\n/usr/share/doc\r\n", true},
        {"/usr/bin/tolvek-node", "tolvek-node.list", "/usr/bin/tolvek-node \n", false},
        {"/usr/bin/tolvek-node", "tolvek-node.list", "/usr/bin/tolvek-node", true},  // no final line feed
        {"/usr/bin/tolvek-node", "tolvek-node.list", "/usr/bin/tolvek-node-helper\n", false},
        {"/usr/bin/tolvek-node", "other.list", "/usr/bin/tolvek-node\n", false},
        {"/usr/bin/tolvek-node", "", "", false},
        {"/opt/tolvek/tolvek-node", "tolvek-node.list", "/opt/tolvek/tolvek-node\n", false},
        {"/usrlocal/bin/tolvek-node", "tolvek-node.list", "/usrlocal/bin/tolvek-node\n", false},
        {"/usr/bin/tolvek-node", "tolvek-node.list", "\xff\xfe\n/usr/bin/tolvek-node\n", false},  // not UTF-8
        {"/usr/bin/\xff", "tolvek-node.list", "/usr/bin/\xff\n", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        fs::path lists = dir / ("lists-" + std::to_string(n++));
        fs::create_directories(lists);
        if (!c.list_name.empty()) write_file(lists / c.list_name, c.list);
        EXPECT_EQ(exe_listed_by_dpkg(c.exe, lists), c.listed) << c.exe << " in " << c.list_name << ": " << c.list;
    }
    // A damaged first list does not hide the second.
    fs::path both = dir / "both";
    fs::create_directories(both);
    write_file(both / "tolvek-node.list", "\xff\n");
    write_file(both / "tolvek-node:amd64.list", "/usr/bin/tolvek-node\n");
    EXPECT_TRUE(exe_listed_by_dpkg("/usr/bin/tolvek-node", both));
}

struct EnvCase {
    ScratchDir dir;
    InstallFacts facts;
    bool pkexec_present = true;

    EnvCase() {
        fs::create_directories(dir / "dpkg");
        write_file(dir / "dpkg" / "tolvek-node.list", "/usr/bin/tolvek-node\n");
        write_file(dir / "Tolvek.AppImage", "image");
        fs::create_directories(dir / "mnt" / "usr" / "bin");
        facts.dpkg_info_dir = dir / "dpkg";
        facts.current_exe = "/usr/bin/tolvek-node";
        facts.is_image_mount = [this](const fs::path& p) { return p == dir / "mnt"; };
        facts.user = ::geteuid();
        facts.find_tools = [this]() -> std::optional<DebTools> {
            if (!pkexec_present) return std::nullopt;
            return DebTools{};
        };
    }
};

TEST(InstallEnv, DetectionCases) {
    {  // installed from the package
        EnvCase c;
        auto env = detect_install_env(c.facts);
        EXPECT_TRUE(env.from_deb);
        EXPECT_EQ(env.deb_tools, DebTools{});
        EXPECT_FALSE(env.appimage);
        EXPECT_EQ(update_channel(env), "linux-x64-deb");
    }
    for (std::string value : {"", "x.AppImage", "relative/Tolvek.AppImage"}) {  // not an absolute path
        EnvCase c;
        c.facts.appimage_var = value;
        auto env = detect_install_env(c.facts);
        EXPECT_FALSE(env.appimage) << value;
        EXPECT_TRUE(env.from_deb) << value;  // the list check ran
    }
    {  // started from a mounted AppImage: the package list is not consulted
        EnvCase c;
        c.facts.appimage_var = (c.dir / "Tolvek.AppImage").native();
        c.facts.appdir_var = (c.dir / "mnt").native();
        c.facts.current_exe = c.dir / "mnt" / "usr" / "bin" / "tolvek-node";
        write_file(c.dir / "dpkg" / "tolvek-node.list", c.facts.current_exe->native() + "\n");
        auto env = detect_install_env(c.facts);
        EXPECT_EQ(env.appimage, c.dir / "Tolvek.AppImage");
        EXPECT_FALSE(env.from_deb);
        EXPECT_FALSE(env.deb_tools);
        EXPECT_EQ(update_channel(env), "linux-x64");
    }
    {  // APPIMAGE inherited from another application: this executable is elsewhere
        EnvCase c;
        c.facts.appimage_var = (c.dir / "Tolvek.AppImage").native();
        c.facts.appdir_var = (c.dir / "mnt").native();
        auto env = detect_install_env(c.facts);
        EXPECT_FALSE(env.appimage);
        EXPECT_TRUE(env.from_deb);
    }
    {  // the executable is inside APPDIR, but APPDIR is no mount
        EnvCase c;
        c.facts.appimage_var = (c.dir / "Tolvek.AppImage").native();
        c.facts.appdir_var = (c.dir / "mnt").native();
        c.facts.current_exe = c.dir / "mnt" / "usr" / "bin" / "tolvek-node";
        c.facts.is_image_mount = [](const fs::path&) { return false; };
        EXPECT_FALSE(detect_install_env(c.facts).appimage);
    }
    for (std::string file : {"missing.AppImage", "mnt"}) {  // not a regular file
        EnvCase c;
        c.facts.appimage_var = (c.dir / file).native();
        c.facts.appdir_var = (c.dir / "mnt").native();
        c.facts.current_exe = c.dir / "mnt" / "usr" / "bin" / "tolvek-node";
        EXPECT_FALSE(detect_install_env(c.facts).appimage) << file;
    }
    {  // from the package, but pkexec is missing
        EnvCase c;
        c.pkexec_present = false;
        auto env = detect_install_env(c.facts);
        EXPECT_TRUE(env.from_deb);
        EXPECT_FALSE(env.deb_tools);
        EXPECT_EQ(update_channel(env), "linux-x64-deb");
    }
    {  // no executable path at all
        EnvCase c;
        c.facts.current_exe.reset();
        auto env = detect_install_env(c.facts);
        EXPECT_FALSE(env.from_deb);
        EXPECT_EQ(update_channel(env), "linux-x64");
    }
}

// Which APPDIR and APPIMAGE make this copy an AppImage: APPDIR must be an
// image mount holding the executable, never the root folder, and APPIMAGE
// a regular file of this user, not a link.
TEST(InstallEnv, AppImageTrustTable) {
    struct Case {
        std::string name;
        std::string appdir;               // "{dir}" stands for the scratch folder
        std::string appimage;
        std::string exe;
        bool root_is_image_mount = false;  // the seam also calls "/" an image mount
        bool other_user = false;
        bool trusted = false;
    };
    const Case cases[] = {
        {"the image's own mount", "{dir}/mnt", "{dir}/Tolvek.AppImage", "{dir}/mnt/usr/bin/tolvek-node", false, false, true},
        {"APPDIR is the root folder", "/", "{dir}/Tolvek.AppImage", "/usr/bin/tolvek-node", true, false, false},
        {"APPDIR is the root folder, any file", "/", "/etc/passwd", "/usr/bin/tolvek-node", true, false, false},
        {"APPDIR is the root folder, written oddly", "//.", "{dir}/Tolvek.AppImage", "/usr/bin/tolvek-node", true, false, false},
        {"APPIMAGE is a link to the image", "{dir}/mnt", "{dir}/link.AppImage", "{dir}/mnt/usr/bin/tolvek-node", false, false,
         false},
        {"APPIMAGE is another user's file", "{dir}/mnt", "{dir}/Tolvek.AppImage", "{dir}/mnt/usr/bin/tolvek-node", false, true,
         false},
    };
    for (const auto& k : cases) {
        EnvCase c;
        fs::create_symlink(c.dir / "Tolvek.AppImage", c.dir / "link.AppImage");
        auto fill = [&](std::string text) {
            if (auto at = text.find("{dir}"); at != std::string::npos) text.replace(at, 5, c.dir.path().native());
            return text;
        };
        c.facts.appdir_var = fill(k.appdir);
        c.facts.appimage_var = fill(k.appimage);
        c.facts.current_exe = fill(k.exe);
        if (k.root_is_image_mount) c.facts.is_image_mount = [](const fs::path&) { return true; };
        if (k.other_user) c.facts.user = ::geteuid() + 1;
        if (k.appimage == "/etc/passwd") c.facts.user = 0;  // the file's owner
        EXPECT_EQ(detect_install_env(c.facts).appimage.has_value(), k.trusted) << k.name;
    }
}

TEST(InstallEnv, RealProbes) {
    // APPIMAGE and APPDIR inherited from another application: they name a
    // real file and a real folder, but this program does not run from there.
    ScratchDir dir;
    fs::create_directories(dir / "m");
    ASSERT_EQ(::setenv("APPIMAGE", "/usr/bin/env", 1), 0);
    ASSERT_EQ(::setenv("APPDIR", (dir / "m").c_str(), 1), 0);
    auto facts = gather_install_facts();
    ::unsetenv("APPIMAGE");
    ::unsetenv("APPDIR");
    ASSERT_TRUE(facts.current_exe);
    EXPECT_EQ(fs::canonical(*facts.current_exe), fs::canonical("/proc/self/exe"));
    EXPECT_EQ(facts.appimage_var, "/usr/bin/env");
    auto env = detect_install_env(facts);
    EXPECT_FALSE(env.appimage);
    EXPECT_FALSE(env.from_deb);
    EXPECT_EQ(update_channel(env), "linux-x64");

    // Mount points, but not of an image: the root folder and /proc.
    for (const fs::path& p : {dir / "m", dir / "missing", fs::path("/"), fs::path("/proc")})
        EXPECT_FALSE(facts.is_image_mount(p)) << p;
    EXPECT_EQ(facts.user, ::geteuid());

    // APPDIR set to the root folder holds every program, and the root is a
    // mount point: a file of the user named by APPIMAGE still does not count.
    write_file(dir / "Tolvek.AppImage", "image");
    auto rooted = gather_install_facts(FixedEnvironment{{"APPIMAGE", (dir / "Tolvek.AppImage").native()}, {"APPDIR", "/"}});
    EXPECT_FALSE(detect_install_env(rooted).appimage);

    DebTools fake{dir / "pkexec", dir / "apt-get", dir / "dpkg-deb"};
    for (const auto& p : {fake.pkexec, fake.apt_get, fake.dpkg_deb}) write_file(p, "", 0644);  // not executable: fine
    EXPECT_EQ(find_deb_tools(fake), fake);
    fs::remove(fake.apt_get);
    fs::create_directories(fake.apt_get);  // a folder is no tool
    EXPECT_FALSE(find_deb_tools(fake));
    fs::remove(fake.apt_get);
    fs::create_symlink(fake.dpkg_deb, fake.apt_get);  // links are followed
    EXPECT_EQ(find_deb_tools(fake), fake);
}

TEST(InstallEnv, UpdatesFolder) {
    ScratchDir dir;
    fs::create_directories(dir / "config" / "updates");
    ::chmod((dir / "config" / "updates").c_str(), 0755);
    FixedEnvironment env{{"TOLVEK_NODE_CONFIG_DIR", (dir / "config").native()}};
    auto made = create_updates_dir(env);
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, dir / "config" / "updates");
    struct stat st {};
    ASSERT_EQ(::stat(made->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // Missing parents are created.
    FixedEnvironment deep{{"XDG_CONFIG_HOME", (dir / "a" / "b").native()}};
    auto nested = create_updates_dir(deep);
    ASSERT_TRUE(nested);
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "tolvek-node" / "updates"));

    auto none = create_updates_dir(FixedEnvironment{});
    ASSERT_FALSE(none);
    EXPECT_EQ(message(none.error()), "no config directory (HOME or APPDATA is not set)");

    write_file(dir / "file", "x");
    auto blocked = create_updates_dir(FixedEnvironment{{"TOLVEK_NODE_CONFIG_DIR", (dir / "file").native()}});
    ASSERT_FALSE(blocked);
    EXPECT_EQ(message(blocked.error()), "machine profile " + (dir / "file" / "updates").native() + ": Not a directory");
}

// The updates folder and the configuration folder around it are private,
// the folder is never used through a link nor when it is not the user's,
// and pruning touches only the updater's own names: the configuration
// folder may be the home folder, whose "updates" folder is the user's.
TEST(InstallEnv, UpdatesFolderIsPrivateNeverFollowedAndPrunedOfOurNamesOnly) {
    const mode_t old_mask = ::umask(022);
    auto mode_of = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    };
    const std::string installer = "tolvek-node_2.2.0_amd64.deb";
    auto fill = [&](const fs::path& folder) {
        for (const char* name : {"notes.txt", "holiday.jpg", "Other.AppImage", "tolvek-node_2.0.0_amd64.deb",
                                 "tolvek-node_2.0.0_amd64.deb.minisig", "readme.minisig", ".x.deb.0123456789abcdef.part",
                                 "tolvek-node_2.2.0_amd64.deb", "tolvek-node_2.2.0_amd64.deb.minisig"})
            write_file(folder / name, "x");
        fs::create_directories(folder / "photos.deb");
    };
    struct Case {
        std::string name;
        std::function<void(const fs::path& config)> arrange;
        std::optional<std::string> error;  // after "machine profile {updates}: "
        std::string left;                  // the updates folder's listing after pruning
    };
    const std::string kept = ".x.deb.0123456789abcdef.part Other.AppImage holiday.jpg notes.txt photos.deb readme.minisig " +
                             installer + " " + installer + ".minisig";
    const Case cases[] = {
        {"fresh start", [](const fs::path&) {}, std::nullopt, ""},
        {"the user's own folder in the home folder",
         [&](const fs::path& config) {
             fs::create_directories(config / "updates");
             ::chmod(config.c_str(), 0755);
             ::chmod((config / "updates").c_str(), 0755);
             fill(config / "updates");
         },
         std::nullopt, kept},
        {"a link to another folder",
         [&](const fs::path& config) {
             fs::create_directories(config);
             fs::create_directories(config.parent_path() / "elsewhere");
             ::chmod((config.parent_path() / "elsewhere").c_str(), 0755);
             fill(config.parent_path() / "elsewhere");
             fs::create_symlink(config.parent_path() / "elsewhere", config / "updates");
         },
         "Not a directory", ""},  // a link is not the folder itself
        {"a file",
         [](const fs::path& config) {
             fs::create_directories(config);
             write_file(config / "updates", "x");
         },
         "Not a directory", ""},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        fs::path config = dir / "home" / ".config" / "tolvek-node";
        c.arrange(config);
        auto made = create_updates_dir(FixedEnvironment{{"HOME", (dir / "home").native()}});
        Updater updater(config / "updates", "key", "linux-x64-deb", "2.1.0", InstallEnv{});
        updater.prune_updates_dir(config / "updates" / installer);
        if (c.error) {
            ASSERT_FALSE(made) << c.name;
            EXPECT_EQ(message(made.error()), "machine profile " + (config / "updates").native() + ": " + *c.error) << c.name;
        } else {
            ASSERT_TRUE(made) << c.name << ": " << message(made.error());
            EXPECT_EQ(mode_of(config / "updates"), 0700u) << c.name;
            EXPECT_EQ(test::list_dir(config / "updates"), c.left) << c.name;
        }
        if (c.name == "fresh start") {
            for (const fs::path& p : {dir / "home", dir / "home" / ".config", config})
                EXPECT_EQ(mode_of(p), 0700u) << c.name << ": " << p;
        }
        if (c.name == "a link to another folder") {
            EXPECT_EQ(mode_of(dir / "home" / ".config" / "elsewhere"), 0755u);
            EXPECT_EQ(test::folder_entries(dir / "home" / ".config" / "elsewhere").size(), 10u);
        }
    }
    ::umask(old_mask);
}

// With the configuration folder at the home folder, "updates" may be the
// user's own folder of downloads: the pruning removes only older installers
// of this product (and their signatures), never another program's.
TEST(InstallEnv, PruningSparesOtherProgramsInstallers) {
    ScratchDir dir;
    const fs::path home = dir / "home";
    auto made = create_updates_dir(FixedEnvironment{{"TOLVEK_NODE_CONFIG_DIR", home.native()}});
    ASSERT_TRUE(made) << message(made.error());
    const std::string installer = "tolvek-node-2.2.0-x86_64.AppImage";
    const char* theirs[] = {"Krita-5.2.2-x86_64.AppImage", "Krita-5.2.2-x86_64.AppImage.minisig", "zoom_amd64.deb",
                            "code_1.85.0_amd64.deb.minisig", "tolvek-nodes_1.0_amd64.deb", "tolvek.AppImage",
                            "my-tolvek-node-2.0.0-x86_64.AppImage"};
    const char* ours[] = {"tolvek-node_2.0.0_amd64.deb", "tolvek-node_2.0.0_amd64.deb.minisig",
                          "tolvek-node-2.1.0-x86_64.AppImage", "Tolvek-Node-2.1.5-x86_64.AppImage",
                          "TOLVEK-NODE-2.1.5-X86_64.APPIMAGE.minisig", "tolvek_node-2.1.0-x86_64.AppImage"};
    std::vector<std::string> kept{installer, installer + ".minisig"};
    for (const char* name : theirs) kept.push_back(name);
    for (const auto& name : kept) write_file(*made / name, "x");
    for (const char* name : ours) write_file(*made / name, "x");
    Updater updater(*made, "key", "linux-x64", "2.1.0", InstallEnv{});
    updater.prune_updates_dir(*made / installer);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(test::folder_entries(*made), kept);
}

// Run by UpdatesFolderOfAnotherUser inside a process of an unprivileged
// user; skipped when run on its own.
TEST(InstallEnvAsUser, ForeignUpdatesFolder) {
    const char* config = std::getenv("TOLVEK_TEST_FOREIGN_CONFIG");
    if (!config) GTEST_SKIP() << "only run inside UpdatesFolderOfAnotherUser";
    auto made = create_updates_dir_in(config);
    ASSERT_FALSE(made);
    EXPECT_EQ(message(made.error()), "machine profile " + std::string(config) + "/updates: Operation not permitted");
}

TEST(InstallEnv, UpdatesFolderOfAnotherUser) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    ScratchDir dir;
    ::chmod(dir.path().c_str(), 0755);
    fs::create_directories(dir / "config" / "updates");
    ::chmod((dir / "config").c_str(), 0777);
    ::chmod((dir / "config" / "updates").c_str(), 0777);  // root's, though anyone may write in it
    run_as_nobody("InstallEnvAsUser.ForeignUpdatesFolder", {{"TOLVEK_TEST_FOREIGN_CONFIG", (dir / "config").native()}});
    struct stat st {};
    ASSERT_EQ(::stat((dir / "config" / "updates").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
}

// ---- plans and hints ------------------------------------------------------------------------------

TEST(InstallPlan, AptHintQuoting) {
    struct Case {
        std::string path, shown;
    };
    const Case cases[] = {
        {"/home/ana/.config/tolvek-node/updates/tolvek-node_2.2.0_amd64.deb",
         "/home/ana/.config/tolvek-node/updates/tolvek-node_2.2.0_amd64.deb"},
        {"/a+b/C-9_x.deb", "/a+b/C-9_x.deb"},
        {"/home/ana b/x.deb", "'/home/ana b/x.deb'"},
        {"/home/o'neil/x.deb", "'/home/o'\\''neil/x.deb'"},
        {"/home/j\xc3\xb6rg/x.deb", "'/home/j\xc3\xb6rg/x.deb'"},
        {"/tmp/$(reboot).deb", "'/tmp/$(reboot).deb'"},
        {"/tmp/\xff.deb", "'/tmp/\xef\xbf\xbd.deb'"},  // invalid UTF-8 shown replaced
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(apt_install_hint(c.path), "Install it with your package manager: sudo apt install " + c.shown +
                                                ". Or download the .deb from tolvek.net/downloads and open it to "
                                                "install with App Center.")
            << c.path;
}

TEST(InstallPlan, PlanTable) {
    DebTools tools;
    InstallEnv deb_env{std::nullopt, fs::path("/usr/bin/tolvek-node"), tools, true};
    InstallEnv image_env{fs::path("/home/a/Tolvek.AppImage"), fs::path("/tmp/.mount_x/usr/bin/tolvek-node"),
                         std::nullopt, false};
    InstallEnv mac_env{std::nullopt, fs::path("/Applications/Tolvek Node.app/Contents/MacOS/tolvek-node"),
                       std::nullopt, false};
    InstallEnv plain{};
    fs::path deb = "/u/tolvek-node_2.2.0_amd64.deb";
    using P = InstallPlan;
    struct Case {
        InstallerKind kind;
        fs::path installer;
        InstallEnv env;
        InstallPlan plan;
    };
    const Case cases[] = {
        {InstallerKind::Deb, deb, deb_env, P{P::Deb{tools, apt_install_hint(deb)}}},
        {InstallerKind::Deb, "rel/x.deb", deb_env, P{P::Manual{apt_install_hint("rel/x.deb")}}},
        {InstallerKind::Deb, deb, InstallEnv{std::nullopt, deb_env.current_exe, std::nullopt, true},
         P{P::Manual{apt_install_hint(deb)}}},
        {InstallerKind::Deb, deb, InstallEnv{std::nullopt, deb_env.current_exe, tools, false},
         P{P::Manual{apt_install_hint(deb)}}},
        {InstallerKind::AppImage, "/u/T.AppImage", image_env, P{P::AppImage{"/home/a/Tolvek.AppImage"}}},
        {InstallerKind::AppImage, "/u/T.AppImage", plain,
         P{P::Manual{"This copy of Tolvek Node was not started from an AppImage. Download the new version from "
                     "tolvek.net and install it the same way you installed this one."}}},
        {InstallerKind::AppTarGz, "/u/T.app.tar.gz", mac_env, P{P::AppBundle{"/Applications/Tolvek Node.app"}}},
        {InstallerKind::AppTarGz, "/u/T.app.tar.gz", plain,
         P{P::Manual{"Tolvek Node is not running from an app bundle. Download the new version from tolvek.net."}}},
        {InstallerKind::SetupExe, "C:/u/Tolvek-Setup.exe", plain,
         P{P::Run{"C:/u/Tolvek-Setup.exe", {"/P", "/R", "/UPDATE"}}}},
        {InstallerKind::Msi, "C:/u/T.msi", plain,
         P{P::Run{"msiexec", {"/i", "C:/u/T.msi", "/passive", "/norestart", "AUTOLAUNCHAPP=True"}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(plan_install(c.kind, c.installer, c.env), c.plan) << c.installer;

    EXPECT_EQ(enclosing_app_bundle("/Applications/A.app/Contents/B.app/x"), fs::path("/Applications/A.app/Contents/B.app"));
    EXPECT_EQ(enclosing_app_bundle("/x/.app/y"), std::nullopt);  // "." first: no extension
    EXPECT_EQ(enclosing_app_bundle("/x/A.APP/y"), std::nullopt);
    EXPECT_EQ(enclosing_app_bundle("/x/y"), std::nullopt);
}

TEST(InstallPlan, ManualAndRun) {
    auto manual = run_install_plan(InstallPlan{InstallPlan::Manual{"Do it by hand."}}, "/x");
    ASSERT_FALSE(manual);
    EXPECT_EQ(error_text(manual.error()), "Do it by hand.");
    EXPECT_EQ(install_error_code(manual.error()), "TN-4011");

    ScratchDir dir;
    auto missing = run_install_plan(InstallPlan{InstallPlan::Run{(dir / "nope").native(), {}}}, "/x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(error_text(missing.error()), "cannot install the update: cannot start the installer: No such file or directory");
    EXPECT_EQ(install_error_code(missing.error()), "TN-4010");

    // A started installer is not waited for; its arguments arrive one by one.
    fs::path marker = dir / "ran";
    auto started = run_install_plan(
        InstallPlan{InstallPlan::Run{"sh", {"-c", "printf '%s|' \"$@\" > \"$0\"", marker.native(), "a b", "$HOME"}}}, "/x");
    ASSERT_TRUE(started);
    EXPECT_FALSE(*started);
    for (int i = 0; i < 500 && read_file(marker).empty(); ++i) ::usleep(10000);
    EXPECT_EQ(read_file(marker), "a b|$HOME|");
}

// ---- AppImage replacement -----------------------------------------------------------------------------

TEST(AppImageInstall, ReplacesTheFileInPlace) {
    ScratchDir dir;
    std::string new_bytes(300000, '\0');
    for (std::size_t i = 0; i < new_bytes.size(); ++i) new_bytes[i] = static_cast<char>(i * 7 + 3);
    write_file(dir / "Tolvek-2.2.0.AppImage", new_bytes, 0600);
    write_file(dir / "Tolvek.AppImage", "old image", 0700);
    // A temporary file of an earlier attempt stays; the new attempt draws a new name.
    write_file(dir / ".Tolvek.AppImage.update-0000000000000001", "stale", 0600);
    InstallPlan plan{InstallPlan::AppImage{dir / "Tolvek.AppImage"}};
    auto done = run_install_plan(plan, dir / "Tolvek-2.2.0.AppImage");
    ASSERT_TRUE(done) << error_text(done.error());
    EXPECT_TRUE(*done);
    EXPECT_EQ(read_file(dir / "Tolvek.AppImage"), new_bytes);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "Tolvek.AppImage").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u & ~current_umask());
    EXPECT_EQ(test::list_dir(dir.path()), ".Tolvek.AppImage.update-0000000000000001 Tolvek-2.2.0.AppImage Tolvek.AppImage");
}

TEST(AppImageInstall, TargetWithoutParentOrName) {
    ScratchDir dir;
    write_file(dir / "new", "x");
    auto root = run_install_plan(InstallPlan{InstallPlan::AppImage{"/"}}, dir / "new");
    ASSERT_FALSE(root);
    EXPECT_EQ(error_text(root.error()), "cannot install the update: cannot replace the AppImage: target has no parent directory");
    auto dots = run_install_plan(InstallPlan{InstallPlan::AppImage{dir / ".."}}, dir / "new");
    ASSERT_FALSE(dots);
    EXPECT_EQ(error_text(dots.error()), "cannot install the update: cannot replace the AppImage: target has no file name");
    // The installer is gone: the temporary file goes too.
    auto gone = run_install_plan(InstallPlan{InstallPlan::AppImage{dir / "T.AppImage"}}, dir / "missing");
    ASSERT_FALSE(gone);
    EXPECT_EQ(error_text(gone.error()), "cannot install the update: cannot replace the AppImage: No such file or directory");
    EXPECT_EQ(test::list_dir(dir.path()), "new");
}

// Run by AppImageInstall.UnwritableFolderAsUser inside a process of an
// unprivileged user; skipped when run on its own.
TEST(AppImageInstallAsUser, Child) {
    const char* target = std::getenv("TOLVEK_TEST_APPIMAGE_TARGET");
    const char* installer = std::getenv("TOLVEK_TEST_APPIMAGE_INSTALLER");
    const char* tampered = std::getenv("TOLVEK_TEST_APPIMAGE_TAMPERED");
    const char* key = std::getenv("TOLVEK_TEST_APPIMAGE_KEY");
    if (!target || !installer || !tampered || !key) GTEST_SKIP() << "only run inside UnwritableFolderAsUser";
    ASSERT_NE(::getuid(), 0u);
    const InstallRunOptions checked{.check = InstallerCheck{"2.2.0", "linux-x64", key}};
    for (const InstallRunOptions& options : {InstallRunOptions{}, checked}) {
        auto result = run_install_plan(InstallPlan{InstallPlan::AppImage{target}}, installer, options);
        ASSERT_FALSE(result);
        EXPECT_EQ(error_text(result.error()), "cannot install the update: cannot replace the AppImage: Permission denied");
        EXPECT_EQ(install_error_code(result.error()), "TN-4010");
    }
    // The copy cannot be made, yet a changed installer is still named.
    auto result = run_install_plan(InstallPlan{InstallPlan::AppImage{target}}, tampered, checked);
    ASSERT_FALSE(result);
    EXPECT_EQ(error_text(result.error()), "signature does not match the Tolvek release key \u00b7 not installed");
    EXPECT_EQ(install_error_code(result.error()), "TN-4003");
}

TEST(AppImageInstall, UnwritableFolderAsUser) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    ScratchDir dir;
    ::chmod(dir.path().c_str(), 0755);
    fs::create_directories(dir / "apps");
    ::chmod((dir / "apps").c_str(), 0755);  // root's folder: others cannot write
    write_file(dir / "apps" / "Tolvek.AppImage", "old", 0755);
    test::MinisignKey key(dir.path(), "release");
    for (const char* name : {"new.AppImage", "tampered.AppImage"}) {
        write_file(dir / name, test::pseudo_random_bytes(20000, 5), 0644);
        key.sign(dir / name, dir.path() / (std::string(name) + ".minisig"), test::release_binding(name, "2.2.0", "linux-x64"));
        ::chmod((dir.path() / (std::string(name) + ".minisig")).c_str(), 0644);
    }
    std::string bytes = read_file(dir / "tampered.AppImage");
    bytes[7] ^= 1;
    write_file(dir / "tampered.AppImage", bytes, 0644);
    run_as_nobody("AppImageInstallAsUser.Child", {{"TOLVEK_TEST_APPIMAGE_TARGET", (dir / "apps" / "Tolvek.AppImage").native()},
                                                   {"TOLVEK_TEST_APPIMAGE_INSTALLER", (dir / "new.AppImage").native()},
                                                   {"TOLVEK_TEST_APPIMAGE_TAMPERED", (dir / "tampered.AppImage").native()},
                                                   {"TOLVEK_TEST_APPIMAGE_KEY", key.base64}});
    EXPECT_EQ(test::list_dir(dir / "apps"), "Tolvek.AppImage");
    EXPECT_EQ(read_file(dir / "apps" / "Tolvek.AppImage"), "old");
}

// ---- app bundle swap -------------------------------------------------------------------------------------

struct BundleCase {
    ScratchDir dir;
    fs::path app;
    BundleCase() {
        app = dir / "Applications" / "Tolvek Node.app";
        fs::create_directories(app / "Contents");
        write_file(app / "Contents" / "version", "old");
    }
    // Packs the folder `tree` (relative to a fresh staging folder) into an archive.
    fs::path archive(const std::function<void(const fs::path&)>& build) {
        fs::path stage = dir / "stage";
        fs::remove_all(stage);
        fs::create_directories(stage);
        build(stage);
        fs::path out = dir / "update.app.tar.gz";
        auto tar = run_child("tar", {"-czf", out.native(), "-C", stage.native(), "."},
                             ChildOptions{.search_path = true});
        EXPECT_TRUE(tar && tar->status == 0);
        return out;
    }
    std::string leftovers() { return test::list_dir(dir / "Applications"); }
};

TEST(AppBundleInstall, Cases) {
    {  // one app and other files: accepted, the rest goes with the work folder
        BundleCase c;
        auto archive = c.archive([](const fs::path& s) {
            fs::create_directories(s / "Tolvek Node.app" / "Contents");
            write_file(s / "Tolvek Node.app" / "Contents" / "version", "new");
            write_file(s / "README", "x");
        });
        auto done = run_install_plan(InstallPlan{InstallPlan::AppBundle{c.app}}, archive);
        ASSERT_TRUE(done) << error_text(done.error());
        EXPECT_TRUE(*done);
        EXPECT_EQ(read_file(c.app / "Contents" / "version"), "new");
        EXPECT_EQ(c.leftovers(), "Tolvek Node.app");
    }
    {  // two apps: refused, the old app stays, the work folder is gone
        BundleCase c;
        auto archive = c.archive([](const fs::path& s) {
            fs::create_directories(s / "A.app");
            fs::create_directories(s / "B.app");
        });
        auto refused = run_install_plan(InstallPlan{InstallPlan::AppBundle{c.app}}, archive);
        ASSERT_FALSE(refused);
        EXPECT_EQ(error_text(refused.error()),
                  "cannot install the update: cannot replace the app: the update archive must contain exactly one app");
        EXPECT_EQ(read_file(c.app / "Contents" / "version"), "old");
        EXPECT_EQ(c.leftovers(), "Tolvek Node.app");
    }
    {  // the only app entry is a link to a folder: it counts
        BundleCase c;
        auto archive = c.archive([](const fs::path& s) {
            fs::create_directories(s / "real" / "Contents");
            write_file(s / "real" / "Contents" / "version", "linked");
            fs::create_directory_symlink("real", s / "Tolvek Node.app");
        });
        auto done = run_install_plan(InstallPlan{InstallPlan::AppBundle{c.app}}, archive);
        ASSERT_TRUE(done) << error_text(done.error());
        EXPECT_EQ(c.leftovers(), "Tolvek Node.app");
    }
    {  // not an archive
        BundleCase c;
        write_file(c.dir / "junk.app.tar.gz", "not gzip");
        auto refused = run_install_plan(InstallPlan{InstallPlan::AppBundle{c.app}}, c.dir / "junk.app.tar.gz");
        ASSERT_FALSE(refused);
        EXPECT_EQ(error_text(refused.error()), "cannot install the update: cannot replace the app: cannot extract the update archive");
        EXPECT_EQ(c.leftovers(), "Tolvek Node.app");
    }
}

// ---- Debian package -----------------------------------------------------------------------------------------

// Builds a .deb with dpkg-deb.
fs::path build_deb(const fs::path& folder, const std::string& name, const std::string& package, const std::string& arch) {
    fs::path root = folder / ("pkg-" + name);
    fs::create_directories(root / "DEBIAN");
    fs::create_directories(root / "usr" / "bin");
    write_file(root / "usr" / "bin" / "tolvek-node", "#!/bin/true\n", 0755);
    write_file(root / "DEBIAN" / "control",
               "Package: " + package + "\nVersion: 2.2.0\nArchitecture: " + arch +
                   "\nMaintainer: Tolvek <dev@tolvek.io>\nDescription: Tolvek Node\n",
               0644);
    fs::path out = folder / name;
    auto built = run_child("/usr/bin/dpkg-deb", {"--root-owner-group", "-b", root.native(), out.native()},
                           ChildOptions{.out = ChildStream::Capture, .err = ChildStream::Capture});
    EXPECT_TRUE(built && built->status == 0) << (built ? built->err : "cannot run dpkg-deb");
    fs::remove_all(root);
    return out;
}

// A stand-in for pkexec: records its arguments and standard streams, then
// ends as told by "pkexec.code" ("126", "127": as pkexec does when the
// prompt is cancelled or missing; "signal": killed by SIGTERM; anything
// else: runs the command it was given directly, as the test's own user,
// after running "pkexec.tamper" on the package path when that exists, and
// through "pkexec.wrap" when that exists).
// The command's apt-get is a stand-in too: it records its arguments, the
// folder holding the file it got and that file's bytes, and exits with
// "apt-get.code".
struct FakePkexec {
    fs::path script;
    fs::path apt_get;
    explicit FakePkexec(const fs::path& folder) : script(folder / "pkexec"), apt_get(folder / "apt-get") {
        write_file(script,
                   "#!/bin/sh\n"
                   "printf '%s\\n' \"$@\" > \"$0.args\"\n"
                   "(ls -l /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2) > \"$0.fds\" 2>&1\n"
                   "code=$(cat \"$0.code\")\n"
                   "[ \"$code\" = signal ] && kill -TERM $$\n"
                   "case $code in 126|127) exit $code;; esac\n"
                   "[ -x \"$0.tamper\" ] && \"$0.tamper\" \"$6\"\n"
                   "shift\n"
                   "[ -x \"$0.wrap\" ] && exec \"$0.wrap\" \"$@\"\n"
                   "exec \"$@\"\n",
                   0755);
        write_file(apt_get,
                   "#!/bin/sh\n"
                   "printf '%s\\n' \"$@\" > \"$0.args\"\n"
                   "eval \"package=\\${$#}\"\n"
                   "stat -c '%a %u' \"$(dirname \"$package\")\" > \"$0.folder\"\n"
                   "cat \"$package\" > \"$0.got\"\n"
                   "exit $(cat \"$0.code\" 2>/dev/null || echo 0)\n",
                   0755);
    }
    void exits(const std::string& code) const { write_file(fs::path(script.native() + ".code"), code); }
    void apt_exits(const std::string& code) const { write_file(fs::path(apt_get.native() + ".code"), code); }
    void tamper(const std::string& shell) const { write_file(fs::path(script.native() + ".tamper"), "#!/bin/sh\n" + shell, 0755); }
    // Runs the command through `shell` (given the command as "$@") in place
    // of running it directly: as another user, in another mount namespace,
    // with other arguments.
    void wrap(const std::string& shell) const { write_file(fs::path(script.native() + ".wrap"), "#!/bin/sh\n" + shell, 0755); }
    bool ran() const { return fs::exists(script.native() + ".args"); }
    bool apt_ran() const { return fs::exists(apt_get.native() + ".args"); }
    std::string args() const { return read_file(script.native() + ".args"); }
    std::string apt_args() const { return read_file(apt_get.native() + ".args"); }
    std::string apt_got() const { return read_file(apt_get.native() + ".got"); }
    std::string apt_folder() const { return read_file(apt_get.native() + ".folder"); }
    void forget() const {
        for (const char* suffix : {".args", ".got", ".folder"}) fs::remove(apt_get.native() + suffix);
        fs::remove(script.native() + ".args");
    }
};

struct DebCase {
    ScratchDir dir;
    FakePkexec pkexec{dir.path()};
    fs::path updates = dir / "updates";
    DebTools tools;
    DebCase() {
        fs::create_directories(updates);
        tools = DebTools{pkexec.script, pkexec.apt_get, "/usr/bin/dpkg-deb"};
    }
    InstallPlan plan(const fs::path& deb) const { return InstallPlan{InstallPlan::Deb{tools, apt_install_hint(deb)}}; }
    // This product's package for this computer in the updates folder, with
    // the password prompt set to let the command run.
    fs::path ready_package() const {
        fs::path deb = build_deb(updates, "tolvek-node_2.2.0_amd64.deb", "tolvek-node", "amd64");
        pkexec.exits("0");
        return deb;
    }
};

TEST(DebInstall, PackageCheckComesBeforeThePrompt) {
    DebCase c;
    const std::string not_ours = "the downloaded package is not Tolvek Node for this computer";
    struct Case {
        std::string package, arch;
    };
    for (const Case& k : {Case{"tolvek-node", "arm64"}, Case{"other-node", "amd64"}, Case{"tolvek-node", "all"}}) {
        fs::path deb = build_deb(c.updates, "tolvek-node_2.2.0_" + k.arch + ".deb", k.package, k.arch);
        c.pkexec.exits("0");
        auto result = run_install_plan(c.plan(deb), deb);
        ASSERT_FALSE(result);
        EXPECT_EQ(error_text(result.error()), "Update not installed: " + not_ours + ". " + apt_install_hint(deb));
        EXPECT_EQ(install_error_code(result.error()), "TN-4011");
        EXPECT_FALSE(c.pkexec.ran()) << k.package << " " << k.arch;
    }
    // Not a package at all.
    write_file(c.updates / "junk.deb", "!<arch>\nnot really");
    auto junk = run_install_plan(c.plan(c.updates / "junk.deb"), c.updates / "junk.deb");
    ASSERT_FALSE(junk);
    EXPECT_EQ(error_text(junk.error()), "Update not installed: " + not_ours + ". " + apt_install_hint(c.updates / "junk.deb"));
    EXPECT_FALSE(c.pkexec.ran());
    // A relative path.
    auto relative = run_install_plan(c.plan("x.deb"), "x.deb");
    ASSERT_FALSE(relative);
    EXPECT_EQ(error_text(relative.error()),
              "Update not installed: the package path is not absolute. " + apt_install_hint("x.deb"));
    // No private copies are left behind.
    for (const auto& name : test::folder_entries(c.updates)) EXPECT_FALSE(name.starts_with(".tolvek-install-")) << name;
}

TEST(DebInstall, PromptOutcomes) {
    DebCase c;
    fs::path deb = build_deb(c.updates, "tolvek-node_2.2.0_amd64.deb", "tolvek-node", "amd64");
    std::string original = read_file(deb);
    struct Case {
        std::string pkexec, apt;
        std::optional<std::string> reason;  // none: installed
    };
    const Case cases[] = {
        {"0", "0", std::nullopt},
        {"126", "0", "the password prompt was cancelled"},
        {"127", "0", "no system password prompt is available"},
        {"0", "100", "the package manager stopped (code 100)"},
        {"0", "1", "the package manager stopped (code 1)"},
        {"signal", "0", "the package manager was interrupted"},
    };
    for (const auto& k : cases) {
        c.pkexec.exits(k.pkexec);
        c.pkexec.apt_exits(k.apt);
        c.pkexec.forget();
        auto result = run_install_plan(c.plan(deb), deb);
        if (!k.reason) {
            ASSERT_TRUE(result) << error_text(result.error());
            EXPECT_TRUE(*result);
        } else {
            ASSERT_FALSE(result) << k.pkexec << " " << k.apt;
            EXPECT_EQ(error_text(result.error()), "Update not installed: " + *k.reason + ". " + apt_install_hint(deb));
            EXPECT_EQ(install_error_code(result.error()), "TN-4011");
        }
        // pkexec runs one command: the shell with the package's path, the
        // SHA-256 of the bytes read, apt-get and the size cap.
        std::string args = c.pkexec.args();
        EXPECT_TRUE(args.starts_with("--disable-internal-agent\n/bin/sh\n-c\n")) << args;
        EXPECT_TRUE(args.ends_with("\ntolvek-node-install\n" + deb.native() + "\n" + test::sha256sum(deb) + "\n" +
                                   c.pkexec.apt_get.native() + "\n536870912\n"))
            << args;
        // Input and output go nowhere; the command's own errors come back.
        std::istringstream fds(read_file(c.pkexec.script.native() + ".fds"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(fds, line);) lines.push_back(line);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_TRUE(lines[0].ends_with("/fd/0 -> /dev/null")) << lines[0];
        EXPECT_TRUE(lines[1].ends_with("/fd/1 -> /dev/null")) << lines[1];
        EXPECT_NE(lines[2].find("/fd/2 -> pipe:"), std::string::npos) << lines[2];
        if (k.pkexec != "0") {
            EXPECT_FALSE(c.pkexec.apt_ran());
            continue;
        }
        // apt-get got a copy in a fresh private folder outside the updates
        // folder, holding exactly the package's bytes; the folder is gone.
        std::string apt = c.pkexec.apt_args();
        EXPECT_TRUE(apt.starts_with("install\n-y\n--allow-downgrades=false\n--no-remove\n-o\nDPkg::Lock::Timeout=60\n/tmp/"
                                    "tolvek-node-install."))
            << apt;
        fs::path copy = apt.substr(apt.rfind('\n', apt.size() - 2) + 1, std::string::npos);
        copy = copy.native().substr(0, copy.native().size() - 1);
        EXPECT_EQ(copy.filename(), "tolvek-node.deb");
        EXPECT_EQ(c.pkexec.apt_folder(), "700 " + std::to_string(::getuid()) + "\n");
        EXPECT_EQ(c.pkexec.apt_got(), original);
        EXPECT_FALSE(fs::exists(copy.parent_path()));
        EXPECT_EQ(read_file(deb), original);
    }
    EXPECT_EQ(test::list_dir(c.updates), "tolvek-node_2.2.0_amd64.deb");
}

// The command root runs copies the package itself and installs only a copy
// whose SHA-256 is the one of the bytes that were checked: a package whose
// bytes changed between the check and the copy is refused like a broken
// signature, never handed to apt-get, never waited on.
TEST(DebInstall, RootCommandRefusesAChangedPackage) {
    struct Case {
        std::string name;
        std::string tamper;  // shell, with the package path as $1
    };
    const Case cases[] = {
        {"a foreign package renamed over it", "cp \"$1\" \"$1.x\"; printf x >> \"$1.x\"; mv \"$1.x\" \"$1\"\n"},
        {"cut short", "head -c 100 \"$1\" > \"$1.x\"; mv \"$1.x\" \"$1\"\n"},
        {"a FIFO", "rm \"$1\"; mkfifo \"$1\"\n"},
    };
    for (const auto& k : cases) {
        DebCase c;
        fs::path deb = c.ready_package();
        c.pkexec.tamper(k.tamper);
        auto result = run_install_plan(c.plan(deb), deb);
        ASSERT_FALSE(result) << k.name;
        EXPECT_EQ(error_text(result.error()), "signature does not match the Tolvek release key \u00b7 not installed") << k.name;
        EXPECT_EQ(install_error_code(result.error()), "TN-4003") << k.name;
        EXPECT_TRUE(c.pkexec.ran()) << k.name;
        EXPECT_FALSE(c.pkexec.apt_ran()) << k.name;
    }
}

// A copy that cannot be made is no sign of a changed package: the install
// fails with the system's reason, and the installer is left alone.
struct CopyFailure {
    std::string name;
    std::string tamper;  // shell run on the package path as $1, or nothing
    std::string wrap;    // shell the command runs through, or nothing
    std::string reason;  // the system's text
};

void expect_copy_failure(const CopyFailure& k) {
    DebCase c;
    fs::path deb = c.ready_package();
    const std::string original = read_file(deb);
    if (!k.tamper.empty()) c.pkexec.tamper(k.tamper);
    if (!k.wrap.empty()) c.pkexec.wrap(k.wrap);
    auto result = run_install_plan(c.plan(deb), deb);
    ASSERT_FALSE(result) << k.name;
    EXPECT_EQ(error_text(result.error()),
              "Update not installed: cannot copy the package (" + k.reason + "). " + apt_install_hint(deb))
        << k.name;
    EXPECT_EQ(install_error_code(result.error()), "TN-4011") << k.name;
    EXPECT_TRUE(c.pkexec.ran()) << k.name;
    EXPECT_FALSE(c.pkexec.apt_ran()) << k.name;
    if (k.tamper.empty()) {
        EXPECT_EQ(read_file(deb), original) << k.name;
    }
}

TEST(DebInstall, RootCommandCopyFailuresAreInstallFailures) {
    const CopyFailure cases[] = {
        {"a link to an identical copy", "cp \"$1\" \"$1.x\"; ln -sf \"$1.x\" \"$1\"\n", "", "Too many levels of symbolic links"},
        {"gone", "rm \"$1\"\n", "", "No such file or directory"},
        {"a folder", "rm \"$1\"; mkdir \"$1\"\n", "", "Is a directory"},
    };
    for (const auto& k : cases) expect_copy_failure(k);
}

// A home folder root cannot read (FUSE without allow_root, NFS with
// root_squash): the command runs as a user who cannot enter the test's
// folder. A full /tmp: a small tmpfs, filled up, over /tmp in a mount
// namespace of the command's own.
TEST(DebInstall, RootCommandCannotReadTheHomeOrWriteToAFullTmp) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to switch users and mount a tmpfs";
    if (::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "setpriv or unshare is not installed";
    auto mountable = run_child("/usr/bin/unshare", {"--mount", "/bin/sh", "-c", "mount -t tmpfs -o size=64k tmpfs /tmp"},
                               ChildOptions{.out = ChildStream::Capture, .err = ChildStream::Capture});
    if (!mountable || mountable->status != 0) GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace here";
    // The test's folder (under /tmp, perhaps) is bound back into the new
    // /tmp through a descriptor opened before.
    const std::string full_tmp =
        "dir=$(dirname \"$0\")\n"
        "exec /usr/bin/unshare --mount --propagation private /bin/sh -c '\n"
        "  exec 9<\"$0\"\n"
        "  mount -t tmpfs -o size=256k,mode=1777 tmpfs /tmp || exit 90\n"
        "  mkdir -p \"$0\" && mount --no-canonicalize --bind /proc/self/fd/9 \"$0\" || exit 91\n"
        "  exec 9<&-\n"
        "  dd if=/dev/zero of=/tmp/filler bs=4096 2>/dev/null\n"
        "  exec \"$@\"' \"$dir\" \"$@\"\n";
    const CopyFailure cases[] = {
        {"a home root cannot read", "", "exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups \"$@\"\n",
         "Permission denied"},
        {"a full /tmp", "", full_tmp, "No space left on device"},
    };
    for (const auto& k : cases) expect_copy_failure(k);
}

// The command takes only what the program gives it: an absolute package
// path, 64 lower-case hex digits, an absolute apt-get and a size in digits.
TEST(DebInstall, RootCommandChecksItsArguments) {
    struct Case {
        std::string name;
        std::string arguments;  // the command's "set --" after the shell, "-c", the text and its name
    };
    const Case cases[] = {
        {"an upper-case hash", "\"$5\" \"$(printf %s \"$6\" | tr a-f A-F)\" \"$7\" \"$8\""},
        {"a short hash", "\"$5\" \"$(printf %s \"$6\" | cut -c2-)\" \"$7\" \"$8\""},
        {"a hash and a second line", "\"$5\" \"$(printf '%s  /etc/hostname\\n%s' \"$6\" \"$6\")\" \"$7\" \"$8\""},
        {"a size that is not digits", "\"$5\" \"$6\" \"$7\" 1e9"},
        {"an empty size", "\"$5\" \"$6\" \"$7\" \"\""},
        {"a relative package", "tolvek-node.deb \"$6\" \"$7\" \"$8\""},
        {"a relative apt-get", "\"$5\" \"$6\" apt-get \"$8\""},
        {"an argument too many", "\"$5\" \"$6\" \"$7\" \"$8\" extra"},
    };
    for (const auto& k : cases) {
        DebCase c;
        fs::path deb = c.ready_package();
        c.pkexec.wrap("set -- \"$1\" \"$2\" \"$3\" \"$4\" " + k.arguments + "\nexec \"$@\"\n");
        auto result = run_install_plan(c.plan(deb), deb);
        ASSERT_FALSE(result) << k.name;
        EXPECT_EQ(error_text(result.error()),
                  "Update not installed: the install command refused its arguments. " + apt_install_hint(deb))
            << k.name;
        EXPECT_FALSE(c.pkexec.apt_ran()) << k.name;
    }
}

// Stopped by a signal (the password dialog's session ends, the machine
// shuts down), the command removes its folder before it ends.
TEST(DebInstall, RootCommandRemovesItsFolderWhenStopped) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        DebCase c;
        fs::path deb = c.ready_package();
        // apt-get notes the copy's folder, then the command is sent the signal.
        write_file(c.pkexec.apt_get,
                   "#!/bin/sh\n"
                   "eval \"package=\\${$#}\"\n"
                   "dirname \"$package\" > \"$0.folder\"\n"
                   "kill -" + std::string(sigabbrev_np(signal)) + " $PPID\n",
                   0755);
        auto result = run_install_plan(c.plan(deb), deb);
        ASSERT_FALSE(result) << sigabbrev_np(signal);
        EXPECT_EQ(error_text(result.error()),
                  "Update not installed: the package manager was interrupted. " + apt_install_hint(deb))
            << sigabbrev_np(signal);
        std::string folder = c.pkexec.apt_folder();
        ASSERT_TRUE(folder.starts_with("/tmp/tolvek-node-install.")) << folder;
        folder.pop_back();
        EXPECT_FALSE(fs::exists(folder)) << sigabbrev_np(signal) << ": " << folder;
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
}

TEST(DebInstall, InstallerThatIsNotARegularFileIsNotRead) {
    DebCase c;
    fs::path deb = build_deb(c.dir.path(), "tolvek-node_2.2.0_amd64.deb", "tolvek-node", "amd64");
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> plant;
        std::string reason;
    };
    const Case cases[] = {
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
        {"link", [&](const fs::path& p) { fs::create_symlink(deb, p); }, "Too many levels of symbolic links"},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory"},
    };
    for (const auto& k : cases) {
        fs::path planted = c.updates / ("tolvek-node_2.2.0_amd64-" + k.name + ".deb");
        k.plant(planted);
        c.pkexec.exits("0");
        auto result = run_install_plan(c.plan(planted), planted);
        ASSERT_FALSE(result) << k.name;
        EXPECT_EQ(error_text(result.error()),
                  "Update not installed: cannot read the package (" + k.reason + "). " + apt_install_hint(planted))
            << k.name;
        EXPECT_FALSE(c.pkexec.ran()) << k.name;
    }
}

TEST(DebInstall, RealPkexecWithoutSystemBus) {
    if (::getuid() != 0) GTEST_SKIP() << "as a user, pkexec is setuid and ignores a private bus address";
    if (::access("/usr/bin/pkexec", X_OK) != 0) GTEST_SKIP() << "pkexec is not installed";
    DebCase c;
    c.tools.pkexec = "/usr/bin/pkexec";
    fs::path deb = build_deb(c.updates, "tolvek-node_2.2.0_amd64.deb", "tolvek-node", "amd64");
    // No system bus: pkexec can reach no authority and no prompt agent.
    std::string nowhere = "unix:path=" + (c.dir / "no-system-bus").native();
    const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", nowhere.c_str(), 1);
    auto result = run_install_plan(c.plan(deb), deb);
    if (old) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", old->c_str(), 1);
    else ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    ASSERT_FALSE(result);
    EXPECT_EQ(error_text(result.error()),
              "Update not installed: no system password prompt is available. " + apt_install_hint(deb));
}

}  // namespace
}  // namespace tolvek
