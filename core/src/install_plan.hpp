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
// The Debian package is never installed from the updates folder itself: it
// is copied into a fresh private folder, the copy is checked again (the
// caller's verifier, then its package name and architecture), and the copy
// is what the package manager gets, so the file cannot be swapped between
// the check and the install. The folder is removed afterwards.
//
// Every program is started with an argument list, never through a shell.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <dirent.h>

#include "errors.hpp"
#include "install_env.hpp"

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

// Checks the private copy of a Debian package before it is installed; an
// error means the copy is not the verified installer.
using CopyVerifier = std::function<std::expected<void, UpdateError>(const std::filesystem::path& copy)>;

struct InstallRunOptions {
    CopyVerifier verify_copy;  // none: only the package name and architecture are checked
};

// True: the new version is in place (restart); false: an installer program
// was started (exit so it can run).
std::expected<bool, InstallError> run_install_plan(const InstallPlan& plan, const std::filesystem::path& installer,
                                                   const InstallRunOptions& options = {});

// The next entry of an open listing that is a folder (links followed) named
// with the extension "app"; none when the listing is exhausted.
std::optional<std::filesystem::path> list_extracted_entries(DIR* listing, const std::filesystem::path& folder);

}  // namespace tolvek
