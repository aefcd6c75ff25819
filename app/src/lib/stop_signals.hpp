// SIGINT, SIGTERM and SIGHUP as requests to stop.
//
// `block_stop_signals` runs first thing in `main`, before GTK, GIO or WebKit
// start a thread: every thread created afterwards inherits the blocked mask,
// so the three signals stay pending for the process until the stop-signal
// thread takes them with sigwaitinfo. No asynchronous handler ever runs, so
// nothing has to be async-signal-safe.
//
// The stop-signal thread wakes once per signal: on the first it logs the
// line and starts the quit; on any later one (any mix of the three, at any
// time) the process ends at once with 130, without a stop request or a wait.
//
// Programs the app starts get the signals unblocked again
// (`unblock_stop_signals` in the child), so they keep the default action.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace tolvek::app {

inline constexpr std::string_view stop_signal_line = "Stop signal received · stopping cleanly";
inline constexpr int second_signal_exit_code = 130;

// Blocks the three signals in the calling thread.
std::expected<void, std::string> block_stop_signals();
// Unblocks them in the calling thread (a child between fork and exec).
void unblock_stop_signals() noexcept;

struct StopSignalActions {
    // Appends the line to the event log.
    std::function<void(std::string_view)> log;
    // Starts the quit thread; returns at once.
    std::function<void()> spawn_quit;
    // Ends the process with the code, now (default: _exit).
    std::function<void(int)> exit_now;
};

// Starts the detached stop-signal thread. Fails when one was installed
// before, when the signals are not blocked in the calling thread (a thread
// started earlier could take them with the default action), or when the
// thread cannot start.
std::expected<void, std::string> install_stop_signal_handler(StopSignalActions actions);

}  // namespace tolvek::app
