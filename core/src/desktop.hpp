// The desktop app's own settings ("desktop.json") and process hardening.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "errors.hpp"
#include "json.hpp"

namespace tolvek {

// The choices the desktop app keeps between runs.
struct DesktopSettings {
    bool start_on_open = true;              // start the node when the app opens (and it is linked)
    bool paused = false;                    // the user paused the node; applied again at start-up
    std::optional<u128> pause_until_ms;     // end of a timed pause, unix milliseconds

    bool operator==(const DesktopSettings&) const = default;
};

template <>
struct json::record<DesktopSettings> {
    static constexpr std::string_view name = "DesktopSettings";
    static constexpr auto members = std::to_array<json::Member<DesktopSettings>>({
        json::field<&DesktopSettings::start_on_open>("start_on_open", json::Presence::Default),
        json::field<&DesktopSettings::paused>("paused", json::Presence::Default),
        json::field<&DesktopSettings::pause_until_ms>("pause_until_ms", json::Presence::Default,
                                                      json::NoneAs::Omitted),
    });
};

// The settings file in the configuration folder.
inline constexpr std::string_view desktop_settings_file_name = "desktop.json";

// "desktop.json" in the configuration folder (`config_dir()`), or
// `ProfileError::NoConfigDir` without one.
std::expected<std::filesystem::path, ProfileError> desktop_settings_path(
    const std::optional<std::filesystem::path>& config_folder);

// Reads the settings; never fails: a missing, unreadable or invalid file
// gives the defaults (the whole file, not just the bad member).
DesktopSettings load_desktop_settings(const std::filesystem::path& path);

// Replaces the file atomically with the whole record; a failure is
// `ProfileError::Io` naming `path`.
std::expected<void, ProfileError> save_desktop_settings(const DesktopSettings& settings,
                                                        const std::filesystem::path& path);

// Writes the settings object through a JSON writer (pretty inside the file
// and the support bundle): start_on_open, paused, then pause_until_ms only
// when it is set.
void write_desktop_settings(const DesktopSettings& settings, json::Writer& writer);

// Turns off core dumps for the whole process, for good: the process is made
// not dumpable, then its core-file size limit (soft and hard) is set to 0.
// A failure gives "prctl(PR_SET_DUMPABLE): {}" (the limit is then left as it
// was) or "setrlimit(RLIMIT_CORE): {}" with the system's error text.
std::expected<void, std::string> disable_core_dumps();

}  // namespace tolvek
