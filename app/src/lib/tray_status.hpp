// The tray's behaviour, without any GUI library: what a menu click does and
// the tray status thread that keeps the menu and the icon in step with the
// agent.
//
// The tray reaches the rest of the app only through `TrayApp` (the node's
// status, the settings' timed pause, node control, the window and the page)
// and draws only through `TraySurface`; the GTK part implements the surface
// and carries each request over to the main thread.
//
// Time enters through an `AgentClock`: the wall clock for pause ends, the
// monotonic clock for the two-click stop, its sleep for the 1 s tick; tests
// walk a fake clock.
//
// Failures: every failure of a click's action is ignored (nothing logged,
// the menu stays as it was); a failed surface request is tried again only
// when the text, the pause request or the icon class changes next.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "agent_clock.hpp"
#include "control.hpp"
#include "tray_model.hpp"

namespace tolvek::app {

inline constexpr std::string_view pause_ended_line = "Pause ended · taking tasks again";
inline constexpr std::string_view confirm_stop_event = "tolvek://confirm-stop";
inline constexpr std::string_view navigate_event = "tolvek://navigate";
inline constexpr std::chrono::seconds tray_status_interval{1};

// What the tray needs of the app. The node's side may be called from any
// thread; the window's side only on the main thread.
class TrayApp {
public:
    virtual ~TrayApp() = default;

    // The agent's status snapshot.
    virtual AgentStatus agent_status() = 0;
    // The end of the timed pause the settings hold (paused with an end
    // time), read under the settings lock; none for no pause or a pause
    // without end.
    virtual std::optional<u128> timed_pause_end() = 0;
    // Resumes the node when, under the settings lock, the same timed pause
    // is still set; true when it did (even if "desktop.json" could not be
    // written), false when the pause changed meanwhile.
    virtual bool end_timed_pause(u128 until_ms) = 0;
    virtual std::expected<void, std::string> set_paused(bool paused, std::optional<u128> until_ms) = 0;
    virtual std::expected<void, std::string> open_link(std::string_view page_key) = 0;
    // Appends a line to the node's event log.
    virtual void log_event(std::string_view text) = 0;

    // Shows, unminimizes and focuses the main window.
    virtual void show_main_window() = 0;
    // Hides the main window when it exists.
    virtual void hide_main_window() = 0;
    // Sends an event with a JSON payload to the page; false when it could
    // not be delivered.
    virtual bool emit_event(std::string_view event, std::string_view payload_json) = 0;
    // Stops the node and ends the program, off the main thread.
    virtual void quit() = 0;
};

// What the status thread changes on the tray. Each call returns once the
// change was carried out (or failed; failures are not reported).
class TraySurface {
public:
    virtual ~TraySurface() = default;
    virtual void set_status_text(std::string_view text) = 0;
    virtual void set_item_enabled(std::string_view id, bool enabled) = 0;
    virtual void set_tooltip(std::string_view text) = 0;
    virtual void set_icon(TrayIconClass icon) = 0;
};

// The menu's click handler. One lives for the whole process: it holds the
// time of the last click on "stop".
class TrayMenuHandler {
public:
    TrayMenuHandler(std::shared_ptr<TrayApp> app, std::shared_ptr<AgentClock> clock);
    // Carries out a click on the item `id` (main thread).
    void on_click(std::string_view id);

private:
    std::shared_ptr<TrayApp> app_;
    std::shared_ptr<AgentClock> clock_;
    StopClickGate stop_gate_;
};

// The tray status thread's state and one pass of its loop.
class TrayStatusLoop {
public:
    TrayStatusLoop(std::shared_ptr<TrayApp> app, std::shared_ptr<TraySurface> surface, TrayIconClass shown,
                   std::shared_ptr<AgentClock> clock);

    // Ends a timed pause whose time has come, then brings the status line,
    // the pause entries, the tooltip and the icon up to date.
    void pass();
    // Passes once a second until `stop` is set (never, in the program).
    void run(const StopSignal& stop);

    TrayIconClass icon_shown() const noexcept { return shown_; }

private:
    std::shared_ptr<TrayApp> app_;
    std::shared_ptr<TraySurface> surface_;
    std::shared_ptr<AgentClock> clock_;
    std::string last_text_;
    bool last_pause_requested_ = false;
    TrayIconClass shown_;
};

// Starts the loop on a thread of its own (unnamed); its first pass runs at
// once. The caller detaches it in the program; tests set `stop` and join.
// Gives the system's text when no thread can be started.
std::expected<std::thread, std::string> start_tray_status_thread(std::shared_ptr<TrayStatusLoop> loop,
                                                                 std::shared_ptr<const StopSignal> stop);

}  // namespace tolvek::app
