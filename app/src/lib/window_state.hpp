// The main window's saved size, position and maximized state, kept between
// runs in ".window-state.json" in the application's own configuration folder
// (the folder named after the application identifier). Visibility,
// decorations and full-screen state are not kept.
//
// The file is written atomically (write_state_file). A missing, damaged or
// foreign file reads as no saved state: the window then gets its default
// rectangle as on a first run; nothing fails because of it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "environment.hpp"
#include "window_geometry.hpp"

namespace tolvek::app {

inline constexpr std::string_view window_state_file_name = ".window-state.json";

// "$XDG_CONFIG_HOME/{identifier}" (when not empty), else
// "$HOME/.config/{identifier}" (when HOME is not empty), else none.
std::optional<std::filesystem::path> app_config_dir(std::string_view identifier,
                                                    const Environment& env = process_environment());

// The outer position and the inner size, in physical pixels.
struct SavedWindowState {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    bool maximized = false;
    bool operator==(const SavedWindowState&) const = default;
};

std::string window_state_json(const SavedWindowState& state);
// None for anything but an object with the five members in range (sizes at
// least 1).
std::optional<SavedWindowState> parse_window_state(std::string_view text);

// A first run: no window-state file (its metadata cannot be read), or no
// application folder at all.
bool window_first_run(const std::optional<std::filesystem::path>& window_state_file);

std::optional<SavedWindowState> load_window_state(const std::filesystem::path& file);
std::expected<void, std::error_code> save_window_state(const std::filesystem::path& file,
                                                       const SavedWindowState& state);

}  // namespace tolvek::app
