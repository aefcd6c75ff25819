// The compiled-in description of the desktop application: identity, the one
// main window, the two content security policies, the commands the page may
// call, the package record, the default window icon and the embedded
// front-end assets.
//
// Every value is a constant of the build; nothing is read from disk or the
// environment. `build_app_context` only parses the version text, parses the
// development server's URL (development builds) and compiles the window-label
// patterns of the grant; a constant that does not parse is a build fault and
// is reported as an error text, which start-up turns into exit status 101.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assets.hpp"
#include "command_acl.hpp"
#include "content_policy.hpp"

namespace tolvek::app {

// The application's own custom scheme and the origin its pages have.
inline constexpr std::string_view app_scheme = "tolvek";
inline constexpr std::string_view app_host = "app";
inline constexpr std::string_view app_origin = "tolvek://app";
inline constexpr std::string_view app_start_url = "tolvek://app/index.html";

// The front end's development server (development builds only).
inline constexpr std::string_view dev_server_url = "http://127.0.0.1:1420/";
inline constexpr std::string_view dev_server_origin = "http://127.0.0.1:1420";

// Whether this build loads the page from the development server, and whether
// the web view's developer tools are available. Both are fixed at compile
// time; a build for users has neither.
#if defined(TOLVEK_DEV_SERVER) && TOLVEK_DEV_SERVER
inline constexpr bool dev_server_build = true;
#else
inline constexpr bool dev_server_build = false;
#endif
#if defined(TOLVEK_DEVTOOLS) && TOLVEK_DEVTOOLS
inline constexpr bool devtools_enabled = true;
#else
inline constexpr bool devtools_enabled = false;
#endif

struct SemanticVersion {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release;
    std::string build;
    bool operator==(const SemanticVersion&) const = default;
};

// Strict semantic version 2.0.0 text ("2.1.0", "1.0.0-rc.1+build.5").
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct AppIdentity {
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;
};

struct WindowSize {
    int width = 0, height = 0;
};

struct MainWindowSettings {
    std::string_view label;
    std::string_view title;
    WindowSize size;
    WindowSize min_size;
    bool centred = true;
    bool visible_at_start = false;
    bool resizable = true;
    bool decorations = true;
};

struct PackageRecord {
    std::string_view name;
    SemanticVersion version;
    std::string_view authors;
    std::string_view description;
    std::string_view package_name;
};

// 256 x 256 pixels, 8-bit RGBA, rows from the top.
struct WindowIcon {
    int width = 0, height = 0;
    std::span<const std::uint8_t> rgba;
};

struct AppContext {
    AppIdentity identity;
    MainWindowSettings main_window;
    ContentPolicy production_policy;
    ContentPolicy development_policy;
    bool dev_server = false;
    std::string_view page_url;  // what the main window loads first
    PackageRecord package;
    WindowIcon icon;
    PermissionAuthority permissions;
    const AssetTable* assets = nullptr;
};

// The context of this build, over the embedded assets.
std::expected<AppContext, std::string> build_app_context();

// The same with another asset table and version text (tests).
std::expected<AppContext, std::string> build_app_context(const AssetTable& assets, std::string_view version_text);

// The raw pixels of the built-in window icon.
WindowIcon default_window_icon();

}  // namespace tolvek::app
