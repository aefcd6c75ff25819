// How a verified installer is installed on this copy, and doing it.
//
// `plan_install` turns the installer's kind and the install environment into
// a plan, once per prepared update; `run_install_plan` carries it out on the
// install thread, with no lock held, blocking as long as the programs it
// starts run. Failures are returned, never raised:
//   Install  "cannot install the update: {}" (a replacement failed);
//   Message  a complete user text (a Debian install that did not happen,
//            ending with the apt hint; a manual plan's hint).
//
// The AppImage and the Debian package are read through one descriptor,
// opened once without following a final link and without blocking, and
// only when it is a regular file of at most the installer cap; the bytes
// hashed and checked against the signature are the bytes installed:
// - AppImage: they are copied, as they are read, into a new file beside the
//   target, which is renamed over the target only when the signature holds.
//   When that file cannot be made (a folder the user cannot write), the
//   installer is still read and checked: a changed one is always named.
// - Debian package: the package's SHA-256 is taken as it is read. Root is
//   never handed a path in a folder the user can write: the one command
//   run through pkexec copies the package into a fresh root-owned 0700
//   folder, compares the SHA-256 of its copy with the one it was given,
//   installs that copy with apt-get and removes the folder, also when a
//   stop signal ends it. A package whose bytes changed on disk in between
//   is refused like a broken signature (SignatureMismatch), and nothing is
//   installed; a copy that cannot be made (a full /tmp, a home folder root
//   cannot read) fails with the system's reason, and the package stays.
//
// Every program is started with an argument list, never through a shell.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <dirent.h>

#include "errors.hpp"
#include "install_env.hpp"
#include "release_signature.hpp"

namespace tolvek {

struct InstallPlan {
    struct Run {
        std::string program;
        std::vector<std::string> args;
        bool operator==(const Run&) const = default;
    };
    struct AppImage {
        std::filesystem::path target;
        bool operator==(const AppImage&) const = default;
    };
    struct AppBundle {
        std::filesystem::path app;
        bool operator==(const AppBundle&) const = default;
    };
    struct Deb {
        DebTools tools;
        std::string hint;  // the manual fallback shown when the install fails
        bool operator==(const Deb&) const = default;
    };
    struct Manual {
        std::string hint;
        bool operator==(const Manual&) const = default;
    };

    std::variant<Run, AppImage, AppBundle, Deb, Manual> value;
    bool operator==(const InstallPlan&) const = default;
};

std::string app_bundle_hint();
std::string appimage_hint();
// "Install it with your package manager: sudo apt install {}. Or download
// the .deb from {site}/downloads and open it to install with App Center."
// with the path quoted for a shell when it holds anything but ASCII letters,
// digits and "/._-+".
std::string apt_install_hint(const std::filesystem::path& installer);

InstallPlan plan_install(InstallerKind kind, const std::filesystem::path& installer, const InstallEnv& env);

// The app bundle among the executable and its ancestors: the first plain
// name with the extension "app".
std::optional<std::filesystem::path> enclosing_app_bundle(const std::filesystem::path& exe);

struct InstallRunOptions {
    // What the AppImage and the Debian package must be signed for; none:
    // their bytes are read and hashed the same way but not checked.
    std::optional<InstallerCheck> check;
    std::uint64_t max_bytes = installer_max_bytes;  // the largest installer read
};

// True: the new version is in place (restart); false: an installer program
// was started (exit so it can run).
std::expected<bool, InstallError> run_install_plan(const InstallPlan& plan, const std::filesystem::path& installer,
                                                   const InstallRunOptions& options = {});

// The next entry of an open listing that is a folder (links followed) named
// with the extension "app"; none when the listing is exhausted.
std::optional<std::filesystem::path> list_extracted_entries(DIR* listing, const std::filesystem::path& folder);

}  // namespace tolvek
