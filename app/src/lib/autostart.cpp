/*
 * Manages one desktop entry file whose presence means that the program starts at login. `enable`,
 * `disable` and `is_enabled` each work out the path afresh from the environment and keep no state
 * between calls. `enable` writes the text of `entry_text`, and the argument placed there is the
 * one `started_minimized` looks for when the session launches the program.
 */
#include "autostart.hpp"

#include <system_error>

#include "state_file.hpp"

namespace tolvek::app {

// Characters are escaped as they are copied, so `/opt/a$b` becomes `"/opt/a\\$b"` with both
// backslashes in the file.
std::optional<std::string> desktop_exec_argument(std::string_view argument) {
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '\n' || c == '\r' || c == '\0') return std::nullopt;
        // Inside quotes, these four take a backslash; as a string value each
        // backslash is then written twice.
        if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
        // Three are added here and the shared append below adds the fourth, so one backslash ends
        // up as four.
        if (c == '\\') quoted += "\\\\\\";
        // A single "%" would start a field code such as `%f`.
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

bool started_minimized(std::span<char* const> arguments) {
    // Null elements are skipped, so the span may include the terminating null of `argv`.
    for (const char* argument : arguments)
        if (argument && std::string_view(argument) == autostart_argument) return true;
    return false;
}

std::optional<std::filesystem::path> Autostart::entry_path(const Environment& env) const {
    std::filesystem::path base;
    // A variable that is set but empty counts as unset and falls through to the next choice.
    if (auto xdg = env.get("XDG_CONFIG_HOME"); xdg && !xdg->empty())
        base = *xdg;
    else if (auto home = env.get("HOME"); home && !home->empty())
        base = std::filesystem::path(*home) / ".config";
    else
        return std::nullopt;
    return base / "autostart" / (identifier + ".desktop");
}

std::expected<std::string, std::string> Autostart::entry_text() const {
    auto exec = desktop_exec_argument(program.string());
    if (!exec) return std::unexpected("the program path `" + program.string() + "` cannot be started at login");
    std::string text = "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Version=1.0\n";
    text += "Name=" + name + "\n";
    // The fixed argument has no reserved characters and goes in unquoted.
    text += "Exec=" + *exec + " " + std::string(autostart_argument) + "\n";
    text += "Terminal=false\n";
    text += "X-GNOME-Autostart-enabled=true\n";
    return text;
}

std::expected<bool, std::string> Autostart::is_enabled(const Environment& env) const {
    auto path = entry_path(env);
    if (!path) return std::unexpected(std::string("no config directory (HOME or XDG_CONFIG_HOME is not set)"));
    // Only the entry itself counts: a link planted there is not an entry
    // this program wrote, wherever it points.
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(*path, ec);
    // A missing file or folder means "not enabled" rather than a failure.
    if (ec && ec != std::errc::no_such_file_or_directory)
        return std::unexpected("cannot read " + path->string() + ": " + ec.message());
    return !ec && status.type() == std::filesystem::file_type::regular;
}

std::expected<void, std::string> Autostart::enable(const Environment& env) const {
    auto path = entry_path(env);
    if (!path) return std::unexpected(std::string("no config directory (HOME or XDG_CONFIG_HOME is not set)"));
    // Built before anything is written, so an unusable program path leaves an existing entry
    // untouched.
    auto text = entry_text();
    if (!text) return std::unexpected(text.error());
    if (auto written = write_state_file(*path, *text); !written)
        return std::unexpected("cannot write " + path->string() + ": " + written.error().message());
    return {};
}

std::expected<void, std::string> Autostart::disable(const Environment& env) const {
    auto path = entry_path(env);
    if (!path) return std::unexpected(std::string("no config directory (HOME or XDG_CONFIG_HOME is not set)"));
    std::error_code ec;
    // Removes a link itself, not its target; a missing entry counts as success, so disabling twice
    // is fine.
    std::filesystem::remove(*path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return std::unexpected("cannot remove " + path->string() + ": " + ec.message());
    return {};
}

}  // namespace tolvek::app
