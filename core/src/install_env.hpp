// How this copy of the program was installed, and which installer files fit
// its release channel.
//
// Detection runs once at start and never fails: a probe that cannot answer
// leaves its field empty or false. A copy started from an AppImage never
// counts as installed from the Debian package.
//
// `APPIMAGE` is exported by the AppImage runtime to every program the
// AppImage starts, so on its own it may name another application's file.
// It is trusted only when the runtime's mount folder (`APPDIR`, never the
// root folder) is a FUSE or squashfs mount point that holds this process's
// own executable, and the named file is a regular file (not a link) of
// this user; otherwise the copy does not count as an AppImage.
//
// The updates folder ("updates" in the configuration folder, mode 0700)
// holds downloaded installers, their signatures and partial downloads. It
// is never used through a symbolic link, and only when it belongs to the
// user: the configuration folder may be the home folder, where an
// "updates" folder may be the user's own.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "environment.hpp"
#include "errors.hpp"
#include "unique_fd.hpp"

namespace tolvek {

// The programs the Debian package install runs; always present together.
struct DebTools {
    std::filesystem::path pkexec = "/usr/bin/pkexec";
    std::filesystem::path apt_get = "/usr/bin/apt-get";
    std::filesystem::path dpkg_deb = "/usr/bin/dpkg-deb";

    bool operator==(const DebTools&) const = default;
};

struct InstallEnv {
    std::optional<std::filesystem::path> appimage;     // the AppImage file this copy runs from
    std::optional<std::filesystem::path> current_exe;  // the running executable
    std::optional<DebTools> deb_tools;                 // only with from_deb, when all three exist
    bool from_deb = false;                             // a file of the installed package "tolvek-node"

    bool operator==(const InstallEnv&) const = default;
};

// The facts detection looks at; `gather_install_facts` reads the real ones.
struct InstallFacts {
    std::optional<std::string> appimage_var;  // `APPIMAGE`, raw
    std::optional<std::string> appdir_var;    // `APPDIR`, raw
    std::optional<std::filesystem::path> current_exe;
    std::filesystem::path dpkg_info_dir = "/var/lib/dpkg/info";
    // Whether a folder is where the AppImage runtime mounts an image: a
    // mount point of a FUSE or squashfs file system.
    std::function<bool(const std::filesystem::path&)> is_image_mount;
    unsigned user = 0;  // the effective user id, who must own the AppImage file
    // The Debian tools probe (`find_deb_tools` by default).
    std::function<std::optional<DebTools>()> find_tools;
};

InstallFacts gather_install_facts(const Environment& env = process_environment());

InstallEnv detect_install_env(const InstallFacts& facts);
inline InstallEnv detect_install_env() { return detect_install_env(gather_install_facts()); }

// Whether the executable (under /usr, valid UTF-8) is a line of
// "tolvek-node.list" or "tolvek-node:amd64.list" in `list_dir`.
bool exe_listed_by_dpkg(const std::filesystem::path& exe, const std::filesystem::path& list_dir);

// The three tools when each is a regular file (links followed).
std::optional<DebTools> find_deb_tools();
std::optional<DebTools> find_deb_tools(const DebTools& candidates);

// Whether `path` lies inside `folder`, compared component by component
// after making both lexically normal.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// "linux-x64-deb" for a copy installed from the Debian package, else "linux-x64".
std::string update_channel(const InstallEnv& env);

// Creates "updates" in the configuration folder and sets its mode to
// exactly 0700, as `open_updates_dir` does.
std::expected<std::filesystem::path, ProfileError> create_updates_dir(const Environment& env = process_environment());
std::expected<std::filesystem::path, ProfileError> create_updates_dir_in(const std::filesystem::path& config_folder);

// Makes the updates folder (mode 0700) when it is missing, with its missing
// ancestors (mode 0700, `create_private_dirs`), and opens it:
// never through a symbolic link, only a folder (both ENOTDIR otherwise) of this
// user (EPERM otherwise), whose mode is then set to exactly 0700 through the
// descriptor.
std::expected<UniqueFd, std::error_code> open_updates_dir(const std::filesystem::path& updates);

enum class InstallerKind { SetupExe, Msi, AppTarGz, AppImage, Deb };

// The kind of an installer file name on a channel, or none when the name
// fits no kind of that channel.
std::optional<InstallerKind> installer_kind(std::string_view file_name, std::string_view channel);

}  // namespace tolvek
