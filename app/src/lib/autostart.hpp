// Start at login: an XDG autostart entry, "{identifier}.desktop" in
// "$XDG_CONFIG_HOME/autostart" (else "$HOME/.config/autostart"), that starts
// the program with exactly one argument, "--minimized". The desktop session
// reads these entries at login; nothing else is registered anywhere.
//
// Failure: no configuration folder, a program path that an entry cannot
// hold (a line break), or a file that cannot be written or removed give a
// one-line English text.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "environment.hpp"

namespace tolvek::app {

inline constexpr std::string_view autostart_argument = "--minimized";

struct Autostart {
    std::string identifier;          // the entry's file name without ".desktop"
    std::string name;                // shown by the session's start-up settings
    std::filesystem::path program;   // the executable the entry starts

    // Where the entry lives; none without a configuration folder.
    std::optional<std::filesystem::path> entry_path(const Environment& env = process_environment()) const;
    // The entry's text.
    std::expected<std::string, std::string> entry_text() const;

    std::expected<bool, std::string> is_enabled(const Environment& env = process_environment()) const;
    std::expected<void, std::string> enable(const Environment& env = process_environment()) const;
    std::expected<void, std::string> disable(const Environment& env = process_environment()) const;
};

// One argument of an Exec line: quoted, with the characters the quoting
// reserves escaped, then escaped again as a string value; "%" doubled.
// None when it holds a character no entry can carry (line break, NUL).
std::optional<std::string> desktop_exec_argument(std::string_view argument);

// Whether an argument equals "--minimized" exactly (no value attached, same
// letter case).
bool started_minimized(std::span<char* const> arguments);

}  // namespace tolvek::app
