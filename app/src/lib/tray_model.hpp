// The tray's model, without any GUI library: the menu it shows, the status
// line and icon class of each agent phase, what a click on each item asks
// for, and the two-click rule of "Stop Tolvek Node…".
//
// The GTK part (gtk/tray_indicator.hpp) only draws what this says; the
// status thread and the click handler (tray_status.hpp) decide with it.
//
// Time enters only as arguments: the click gate takes the monotonic time
// of each click, so a wall clock set back or forward between two clicks
// changes nothing.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "control.hpp"
#include "json.hpp"

namespace tolvek::app {

// ---- the menu --------------------------------------------------------------------------------

enum class TrayItemKind : std::uint8_t { Item, Separator, Submenu };

struct TrayMenuEntry {
    std::string_view id;      // empty for a separator
    std::string_view label;   // empty for a separator
    bool enabled_at_start = false;
    TrayItemKind kind = TrayItemKind::Item;
    std::string_view parent;  // the submenu it sits in; empty: the top level
};

inline constexpr std::string_view tray_icon_id = "main";
inline constexpr std::string_view tray_tooltip_at_start = "Tolvek Node";

inline constexpr std::string_view tray_item_status = "status";
inline constexpr std::string_view tray_item_resume = "resume";
inline constexpr std::string_view tray_item_pause_menu = "pause_menu";

// Top to bottom; the submenu's items follow the submenu.
std::span<const TrayMenuEntry> tray_menu_entries() noexcept;

// ---- status line and icon -----------------------------------------------------------------------

enum class TrayIconClass : std::uint8_t { Idle, Active, Paused, Error };

// "Tolvek Node · Stopped", "Tolvek Node · Working", ...
std::string_view tray_text(const AgentStatus& status) noexcept;
TrayIconClass tray_icon_class(const AgentStatus& status) noexcept;
// "idle", "active", "paused", "error": the icon files' names.
std::string_view tray_icon_word(TrayIconClass icon) noexcept;

// What the status line and the two pause entries show.
struct TrayMenuState {
    std::string_view status_text;
    bool resume_enabled = false;
    bool pause_menu_enabled = true;

    bool operator==(const TrayMenuState&) const = default;
};
TrayMenuState tray_menu_state(const AgentStatus& status) noexcept;

// ---- clicks --------------------------------------------------------------------------------------

// What a click on a menu item asks for.
enum class TrayCommand : std::uint8_t {
    Nothing,      // unknown ids and the submenu's own id
    Open,         // show the main window
    Hide,         // hide the main window
    Stop,         // the two-click rule
    Pause,        // pause, with `pause_minutes` when timed
    Resume,
    OpenApp,      // the companion app's page of this machine
    Diagnostics,  // show the main window on the diagnostics view
};

struct TrayClick {
    TrayCommand command = TrayCommand::Nothing;
    std::optional<u128> pause_minutes;  // "pause_" followed by N

    bool operator==(const TrayClick&) const = default;
};

// Reads a clicked item's id. "pause_" followed by N: N is an unsigned decimal
// of at most 128 bits with an optional leading "+"; anything else after
// "pause_" (nothing, a lone sign, "-", other characters, too large a value)
// matches nothing.
TrayClick read_tray_click(std::string_view id) noexcept;

// The end of a pause of `minutes` minutes starting at `now_ms`; a sum past
// the largest 128-bit value stays at that value instead of wrapping round
// into the past.
u128 pause_end_ms(u128 now_ms, u128 minutes) noexcept;

// The window inside which a second click on "stop" quits.
inline constexpr std::chrono::milliseconds stop_confirm_window{10'000};

// The two-click rule of "stop", on the monotonic clock: a click within 10 s
// of the one before quits; any other click (the first after start included)
// asks for confirmation. Every click restarts the 10 s. Safe from any thread:
// one atomic exchange orders two quick clicks.
class StopClickGate {
public:
    enum class Verdict : std::uint8_t { Confirm, Quit };
    Verdict click(std::chrono::steady_clock::time_point now) noexcept;

private:
    static constexpr std::int64_t never = INT64_MIN;
    std::atomic<std::int64_t> last_ns_{never};
};

}  // namespace tolvek::app
