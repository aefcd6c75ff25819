// The desktop shell's own files: the window state, the autostart entry,
// the start-up arguments and the program's own path.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "autostart.hpp"
#include "program_path.hpp"
#include "support/scratch.hpp"
#include "window_state.hpp"

using namespace tolvek;
using namespace tolvek::app;
using tolvek::test::ScratchDir;

namespace {

// The folder is XDG_CONFIG_HOME plus the application id when that variable is set and not empty,
// else HOME's .config plus the id. An empty HOME with nothing else set yields no folder at all.
TEST(WindowStateFile, RoundTripsAndLivesInTheApplicationsOwnFolder) {
    ScratchDir dir;
    FixedEnvironment env{{"HOME", (dir / "home").string()}};
    auto folder = app_config_dir("network.tolvek.Node", env);
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, dir / "home" / ".config" / "network.tolvek.Node");
    env.set("XDG_CONFIG_HOME", (dir / "xdg").string());
    EXPECT_EQ(*app_config_dir("network.tolvek.Node", env), dir / "xdg" / "network.tolvek.Node");
    env.set("XDG_CONFIG_HOME", "");
    EXPECT_EQ(*app_config_dir("network.tolvek.Node", env), dir / "home" / ".config" / "network.tolvek.Node");
    EXPECT_FALSE(app_config_dir("network.tolvek.Node", FixedEnvironment{{"HOME", ""}}));

    // `folder` still holds the first answer, under HOME, and nothing has created it yet. The save
    // below therefore has to make the missing parent folders itself.
    const auto file = *folder / std::string(window_state_file_name);
    EXPECT_TRUE(window_first_run(file));
    EXPECT_TRUE(window_first_run(std::nullopt));
    EXPECT_FALSE(load_window_state(file));
    const SavedWindowState state{-1920, 40, 1280, 820, true};
    ASSERT_TRUE(save_window_state(file, state));
    EXPECT_FALSE(window_first_run(file));
    EXPECT_EQ(load_window_state(file), state);
    // Only the five members: nothing about visibility or decorations.
    EXPECT_EQ(test::read_file(file), "{\"height\":820,\"maximized\":true,\"width\":1280,\"x\":-1920,\"y\":40}\n");
}

TEST(WindowStateFile, DamagedOrForeignContentReadsAsNoState) {
    // From the fourth row on, each text breaks one rule of an otherwise valid state. 2147483648 is
    // one more than a signed 32-bit position holds and 4294967296 one more than an unsigned 32-bit
    // size holds; both must be refused, not wrapped.
    const char* bad[] = {
        "",
        "not json",
        "[]",
        R"({"x":0,"y":0,"width":1280,"height":820})",                            // no maximized
        R"({"x":0,"y":0,"width":0,"height":820,"maximized":false})",             // empty side
        R"({"x":0,"y":0,"width":-5,"height":820,"maximized":false})",
        R"({"x":2147483648,"y":0,"width":10,"height":10,"maximized":false})",    // past 32 bits
        R"({"x":0,"y":0,"width":4294967296,"height":10,"maximized":false})",
        R"({"x":0.5,"y":0,"width":10,"height":10,"maximized":false})",
        R"({"x":"0","y":0,"width":10,"height":10,"maximized":false})",
        R"({"x":0,"y":0,"width":10,"height":10,"maximized":1})",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_window_state(text));
    }
    // The limits themselves are valid, and an unknown member is ignored. The smallest int is
    // written as -2147483647 - 1 because 2147483648 does not fit an int before the minus is
    // applied.
    EXPECT_EQ(parse_window_state(R"({"x":-2147483648,"y":2147483647,"width":4294967295,"height":1,"maximized":false,"extra":1})"),
              (SavedWindowState{-2147483647 - 1, 2147483647, 4294967295u, 1, false}));

    // A folder, a link to elsewhere or an oversized file is no state either.
    ScratchDir dir;
    std::filesystem::create_directories(dir / "folder");
    EXPECT_FALSE(load_window_state(dir / "folder"));
    // The link's target holds a valid state, so what makes the load below fail is the link itself,
    // not the content.
    test::write_file(dir / "real.json", R"({"x":0,"y":0,"width":10,"height":10,"maximized":false})");
    std::filesystem::create_symlink(dir / "real.json", dir / "link.json");
    EXPECT_FALSE(load_window_state(dir / "link.json"));
    test::write_file(dir / "big.json", std::string(100 * 1024, ' '));
    EXPECT_FALSE(load_window_state(dir / "big.json"));
}

TEST(Autostart, EntryStartsTheProgramMinimized) {
    ScratchDir dir;
    FixedEnvironment env{{"HOME", dir.path().string()}};
    // The space in the path shows whether the Exec line quotes the program: unquoted, it would be
    // split into /opt/Tolvek and Node/tolvek-node.
    Autostart autostart{"network.tolvek.Node", "Tolvek Node", "/opt/Tolvek Node/tolvek-node"};
    const auto path = autostart.entry_path(env);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, dir / ".config" / "autostart" / "network.tolvek.Node.desktop");

    // The answer can be missing as well as true or false. Comparing with false demands an actual
    // "off", while the EXPECT_FALSE at the end, with no HOME, demands that there is no answer.
    EXPECT_EQ(autostart.is_enabled(env), false);
    ASSERT_TRUE(autostart.enable(env));
    EXPECT_EQ(autostart.is_enabled(env), true);
    const std::string text = test::read_file(*path);
    EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExec=\"/opt/Tolvek Node/tolvek-node\" --minimized\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nName=Tolvek Node\n"), std::string::npos) << text;
    ASSERT_TRUE(autostart.disable(env));
    EXPECT_EQ(autostart.is_enabled(env), false);
    EXPECT_TRUE(autostart.disable(env));  // already off

    EXPECT_FALSE(autostart.enable(FixedEnvironment{}));
    EXPECT_FALSE(autostart.is_enabled(FixedEnvironment{}));
}

// Only a regular file at the entry's path counts as "on"; nothing planted
// there in its place is followed.
TEST(Autostart, StatusLooksAtTheEntryItself) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& entry, const std::filesystem::path& dir)> plant;
        bool on;
    };
    const Case cases[] = {
        {"nothing", [](const auto&, const auto&) {}, false},
        {"a regular file", [](const auto& entry, const auto&) { test::write_file(entry, "[Desktop Entry]\n"); }, true},
        {"a link to an entry",
         [](const auto& entry, const auto& dir) {
             test::write_file(dir / "elsewhere.desktop", "[Desktop Entry]\n");
             std::filesystem::create_symlink(dir / "elsewhere.desktop", entry);
         },
         false},
        {"a dangling link", [](const auto& entry, const auto& dir) { std::filesystem::create_symlink(dir / "none", entry); },
         false},
        {"a folder", [](const auto& entry, const auto&) { std::filesystem::create_directories(entry); }, false},
        {"a FIFO", [](const auto& entry, const auto&) { ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0); }, false},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        FixedEnvironment env{{"HOME", dir.path().string()}};
        Autostart autostart{"network.tolvek.Node", "Tolvek Node", "/opt/tolvek-node"};
        const auto entry = *autostart.entry_path(env);
        std::filesystem::create_directories(entry.parent_path());
        c.plant(entry, dir.path());
        // For the FIFO the check must not open the entry for reading in the ordinary blocking way:
        // with no writer, that would hang the test.
        EXPECT_EQ(autostart.is_enabled(env), c.on) << c.name;
    }
}

TEST(Autostart, ExecArgumentQuotingCannotChangeTheCommand) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The result is read back twice: first as a desktop-file string, where two backslashes stand
    // for one, then as a quoted Exec argument, where a backslash protects a quote, dollar,
    // backtick or backslash. So /x"y needs two backslashes before the quote, and the single
    // backslash of /x\y becomes four. A percent sign starts a field code in Exec and is doubled
    // instead.
    const Case cases[] = {
        {"/usr/bin/tolvek-node", R"("/usr/bin/tolvek-node")"},
        {"/a b/c", R"("/a b/c")"},
        {"/x\"y", R"("/x\\"y")"},
        {"/x$HOME", R"("/x\\$HOME")"},
        {"/x`id`", R"("/x\\`id\\`")"},
        {"/x\\y", R"("/x\\\\y")"},
        {"/x%f", R"("/x%%f")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(desktop_exec_argument(c.in), std::string(c.out));
    }
    // A line break is refused rather than escaped: written as it is, it would end the Exec line
    // and let the rest be read as a new line of the entry.
    EXPECT_FALSE(desktop_exec_argument("/x\ny"));
    // The explicit length 4 keeps the NUL and the y after it; built from the plain literal, the
    // view would stop at /x.
    EXPECT_FALSE(desktop_exec_argument(std::string_view("/x\0y", 4)));
    Autostart bad{"id", "name", "/x\n[Desktop Entry]"};
    EXPECT_FALSE(bad.entry_text());
}

TEST(StartArguments, OnlyTheExactMinimizedArgumentCounts) {
    auto minimized = [](std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        return started_minimized(argv);
    };
    EXPECT_TRUE(minimized({"/usr/bin/tolvek-node", "--minimized"}));
    EXPECT_TRUE(minimized({"/usr/bin/tolvek-node", "--other", "--minimized"}));
    EXPECT_FALSE(minimized({"/usr/bin/tolvek-node"}));
    EXPECT_FALSE(minimized({"/usr/bin/tolvek-node", "--minimized=1"}));
    EXPECT_FALSE(minimized({"/usr/bin/tolvek-node", "--Minimized"}));
    EXPECT_FALSE(minimized({"/usr/bin/tolvek-node", "-minimized"}));
    // Length 12 is the 11 bytes of --minimized plus the stray 0xff, which is not valid UTF-8. One
    // byte more already makes it another argument.
    EXPECT_FALSE(minimized({"/usr/bin/tolvek-node", std::string("--minimized\xff", 12)}));
}

// A program's path is its file's, also once the file was replaced under it
// (the kernel then adds " (deleted)"), which a restart after an update runs.
TEST(ProgramPath, TheExecutableEvenOnceItsFileIsGone) {
    std::error_code ec;
    EXPECT_EQ(current_program_path(), std::filesystem::read_symlink("/proc/self/exe", ec));
    // The parameter is a name under /proc, so "self" works as well as a number. 999999999 is above
    // Linux's largest possible process id, so that lookup has to report nothing.
    EXPECT_EQ(executable_of("self"), current_program_path()->native());
    EXPECT_EQ(executable_of("999999999"), std::nullopt);

    ScratchDir dir;
    const auto program = dir / "tolvek-sleep";
    ASSERT_TRUE(std::filesystem::copy_file("/bin/sleep", program));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const std::string pid = std::to_string(child);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Until execl has taken effect, the child's exe link still names the test program, so the path
    // is polled, for up to 30 seconds, before the file is removed.
    while (executable_of(pid) != program.native() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(executable_of(pid), program.native());
    std::filesystem::remove(program);
    // The raw link is checked first to show that the kernel did add the suffix; otherwise the next
    // line could pass without anything having been stripped.
    EXPECT_TRUE(std::filesystem::read_symlink("/proc/" + pid + "/exe", ec).native().ends_with(" (deleted)"));
    EXPECT_EQ(executable_of(pid), program.native());
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
}

}  // namespace
