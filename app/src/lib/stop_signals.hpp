// SIGINT, SIGTERM and SIGHUP as requests to stop.
//
// `catch_stop_signals` runs first thing, before GTK, GIO or WebKit start a
// thread: it opens a pipe and installs one handler for the three signals
// that writes the signal's number to it (write(2) is all it does, which is
// async-signal-safe). No signal is blocked, so the programs the app and its
// libraries start (WebKit's web and network processes, tools) inherit no
// blocked stop signal, and the handler itself goes back to the default
// action in them when they exec. A signal that comes before the stop-signal
// thread runs waits in the pipe.
//
// The stop-signal thread reads the pipe and wakes once per signal: on the
// first it logs the line and starts the quit; on any later one (any mix of
// the three, at any time) the process ends at once with 130, without a stop
// request or a wait. Should the pipe fail to read (for another reason than
// an interrupting signal), the thread puts the three signals back to their
// default action, logs that once and ends: a stop signal then ends the
// program at once, without the clean stop.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace tolvek::app {

inline constexpr std::string_view stop_signal_line = "Stop signal received · stopping cleanly";
inline constexpr int second_signal_exit_code = 130;

// Opens the signal pipe and installs the handler of the three signals. A
// second call does nothing. Fails (nothing installed) when the pipe cannot be
// opened or a handler cannot be set.
std::expected<void, std::string> catch_stop_signals();

struct StopSignalActions {
    // Appends the line to the event log.
    std::function<void(std::string_view)> log;
    // Starts the quit thread; returns at once.
    std::function<void()> spawn_quit;
    // Ends the process with the code, now (default: _exit).
    std::function<void(int)> exit_now;
};

// Starts the detached stop-signal thread. Fails when one was installed
// before, when the signals are not caught (`catch_stop_signals` has not run
// or failed), or when the thread cannot start.
std::expected<void, std::string> install_stop_signal_handler(StopSignalActions actions);

}  // namespace tolvek::app
