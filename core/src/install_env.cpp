/*
 * Works out whether the running program came from an AppImage, from a Debian package or from
 * neither, and handles what updates need: the channel name, a private download folder and the kind
 * of an installer file. `gather_install_facts` reads the process's surroundings and
 * `detect_install_env` judges them, so the judging can run on any set of facts. The image is tried
 * first and the package only when that fails; `update_channel` then reads the result.
 */
#include "install_env.hpp"

#include <array>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "file_io.hpp"
#include "profile.hpp"
#include "state_file.hpp"
#include "utf8_text.hpp"

namespace tolvek {

namespace fs = std::filesystem;

namespace {

bool regular_file(const fs::path& path) {
    // The error_code overload makes a missing or unreachable path count as false instead of
    // throwing. Links are followed.
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// A mount point sits on another device than its parent, or is its own
// parent's inode (the root of a bind mount of the same device is caught by
// the mount table below).
bool real_mount_point(const fs::path& folder) {
    struct stat self {}, parent {};
    if (::stat(folder.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) return false;
    // Appended as text, so the kernel resolves ".." from the folder that was reached, even when
    // `folder` is a link.
    fs::path up = folder / "..";
    if (::stat(up.c_str(), &parent) != 0) return false;
    if (self.st_dev != parent.st_dev) return true;
    return self.st_ino == parent.st_ino;  // "/"
}

// The AppImage runtime mounts the image's squashfs through FUSE (or, for
// an extracted-and-mounted image, as squashfs itself).
constexpr unsigned long fuse_magic = 0x65735546;
constexpr unsigned long squashfs_magic = 0x73717368;

// Both tests are needed: statfs reports the same file system type for every folder inside a mount,
// and only the mount point test singles out its top.
bool image_mount(const fs::path& folder) {
    struct statfs fs_info {};
    if (!real_mount_point(folder) || ::statfs(folder.c_str(), &fs_info) != 0) return false;
    auto type = static_cast<unsigned long>(fs_info.f_type);
    return type == fuse_magic || type == squashfs_magic;
}

// A regular file (not a link) owned by `user`.
bool users_regular_file(const fs::path& path, unsigned user) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == user;
}

}  // namespace

// Compares whole components and never touches the disk, so links are not resolved. "/a/bc" is not
// within "/a/b", "/a/b/../c" is judged as "/a/c", and a folder is within itself. An empty `folder`
// would contain every path, so callers must rule it out first.
bool path_within(const fs::path& path, const fs::path& folder) {
    fs::path p = path.lexically_normal();
    fs::path f = folder.lexically_normal();
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi) {
        if (fi->empty()) continue;  // the empty last element of "a/b/"
        if (pi == p.end() || *pi != *fi) return false;
        ++pi;
    }
    return true;
}

InstallFacts gather_install_facts(const Environment& env) {
    InstallFacts facts;
    facts.appimage_var = env.get("APPIMAGE");
    facts.appdir_var = env.get("APPDIR");
    std::error_code ec;
    // On failure `current_exe` is left unset, and then neither an image nor a package can be
    // detected.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) facts.current_exe = exe;
    facts.is_image_mount = image_mount;
    facts.user = ::geteuid();
    // Passed as a callable so that the tools are looked up only after the package check succeeds.
    facts.find_tools = [] { return find_deb_tools(); };
    return facts;
}

InstallEnv detect_install_env(const InstallFacts& facts) {
    InstallEnv env;
    env.current_exe = facts.current_exe;
    // Child processes inherit APPIMAGE, so its presence alone does not show that this program runs
    // from that image.
    if (facts.appimage_var && !facts.appimage_var->empty() && facts.appimage_var->front() == '/') {
        fs::path file = *facts.appimage_var;
        // Ties the variables to this process: the executable must lie under APPDIR, and APPDIR
        // must be a mounted image. "/" is excluded because every absolute path lies within it. The
        // text checks come before those that touch the disk, and an unset `is_image_mount` counts
        // as a refusal.
        bool trusted = facts.current_exe && facts.appdir_var && !facts.appdir_var->empty() &&
                       facts.appdir_var->front() == '/' &&
                       fs::path(*facts.appdir_var).lexically_normal() != fs::path("/") &&
                       users_regular_file(file, facts.user) && path_within(*facts.current_exe, *facts.appdir_var) &&
                       facts.is_image_mount && facts.is_image_mount(*facts.appdir_var);
        if (trusted) env.appimage = file;
    }
    if (!env.appimage && env.current_exe) {
        env.from_deb = exe_listed_by_dpkg(*env.current_exe, facts.dpkg_info_dir);
        // `from_deb` stays true when the tools are missing, so the update channel does not depend
        // on them.
        if (env.from_deb) env.deb_tools = facts.find_tools ? facts.find_tools() : find_deb_tools();
    }
    return env;
}

// The path must start with "/" and "usr" and equal a whole line of the package's file list;
// "/usr/bin/a" does not match a line "/usr/bin/ab".
bool exe_listed_by_dpkg(const fs::path& exe, const fs::path& list_dir) {
    const std::string& text = exe.native();
    if (!is_valid_utf8(text)) return false;
    auto component = exe.begin();
    if (component == exe.end() || *component != "/") return false;
    if (++component == exe.end() || *component != "usr") return false;
    // dpkg adds the architecture to the list's name for some packages, so "tolvek-node.list" is
    // tried first and "tolvek-node:amd64.list" next. An unreadable list is passed over.
    for (std::string_view suffix : {std::string_view{}, std::string_view{":amd64"}}) {
        std::string name = "tolvek-node";
        name += suffix;
        name += ".list";
        auto content = read_text_file(list_dir / name);
        if (!content) continue;
        std::string_view rest = *content;
        for (;;) {
            std::size_t nl = rest.find('\n');
            // Without a further newline `nl` is npos and substr takes all that is left, so an
            // unterminated last line is still compared before the loop ends.
            std::string_view line = rest.substr(0, nl);
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (line == text) return true;
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
    }
    return false;
}

std::optional<DebTools> find_deb_tools() { return find_deb_tools(DebTools{}); }

// All or nothing: one missing tool gives no result, so a caller never holds a partial set.
std::optional<DebTools> find_deb_tools(const DebTools& candidates) {
    for (const fs::path* p : {&candidates.pkexec, &candidates.apt_get, &candidates.dpkg_deb})
        if (!regular_file(*p)) return std::nullopt;
    return candidates;
}

std::string update_channel(const InstallEnv& env) { return env.from_deb ? "linux-x64-deb" : "linux-x64"; }

std::expected<fs::path, ProfileError> create_updates_dir(const Environment& env) {
    auto folder = config_dir(env);
    if (!folder) return std::unexpected(ProfileError{ProfileError::NoConfigDir{}});
    return create_updates_dir_in(*folder);
}

// Creates the folder if needed and returns it open, with owner and mode settled. Parents are made
// first because mkdir creates a single level.
std::expected<UniqueFd, std::error_code> open_updates_dir(const fs::path& updates) {
    if (auto made = create_private_dirs(updates.parent_path()); !made) return std::unexpected(made.error());
    if (::mkdir(updates.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
    // EEXIST above may stand for a file or a link; O_DIRECTORY and O_NOFOLLOW make the open fail
    // for those.
    UniqueFd folder(::open(updates.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) return std::unexpected(last_error());
    struct stat st {};
    // Owner and mode are handled through the descriptor, so they concern the folder just opened
    // even if its name is pointed elsewhere meanwhile.
    if (::fstat(folder.get(), &st) != 0) return std::unexpected(last_error());
    if (st.st_uid != ::geteuid()) return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
    // An existing folder may have another mode, and the umask can narrow the one mkdir gave; this
    // sets exactly 0700.
    if (::fchmod(folder.get(), 0700) != 0) return std::unexpected(last_error());
    return folder;
}

std::expected<fs::path, ProfileError> create_updates_dir_in(const fs::path& config_folder) {
    fs::path updates = config_folder / "updates";
    auto opened = open_updates_dir(updates);
    if (!opened) return std::unexpected(profile_file_io_error(updates, opened.error()));
    return updates;
}

// Only the file name is lowercased, so "Node.AppImage" matches ".appimage" while the channel must
// match exactly.
std::optional<InstallerKind> installer_kind(std::string_view file_name, std::string_view channel) {
    std::string name(file_name);
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    struct Row {
        std::string_view channel;
        std::string_view ending;
        InstallerKind kind;
    };
    // No file name can match two endings of one channel, so row order does not matter. A new
    // ending must be written in lower case to match.
    static constexpr std::array<Row, 7> rows{{
        {"windows-x64", ".msi", InstallerKind::Msi},
        {"windows-x64", "-setup.exe", InstallerKind::SetupExe},
        {"macos-arm64", ".app.tar.gz", InstallerKind::AppTarGz},
        {"macos-x64", ".app.tar.gz", InstallerKind::AppTarGz},
        {"linux-x64", ".appimage", InstallerKind::AppImage},
        {"linux-x64", ".deb", InstallerKind::Deb},
        {"linux-x64-deb", ".deb", InstallerKind::Deb},
    }};
    for (const Row& row : rows)
        if (row.channel == channel && std::string_view(name).ends_with(row.ending)) return row.kind;
    return std::nullopt;
}

}  // namespace tolvek
