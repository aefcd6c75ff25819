// The application handle: what the app's routines ask of the desktop shell,
// and the shared state they reach through it.
//
// `AppShell` is implemented by the GTK shell (and by a recording fake in the
// tests); nothing in the headless library draws or runs an event loop. Its
// calls may come from any thread: an implementation hands GTK work to the
// main loop itself.
//
// `AppHandle` is what commands, the quit thread, the benchmark thread and the
// update threads carry: reference-counted handles on the shell and on the
// shared state registered at start-up, cheap to copy. `bench` is declared
// by the benchmark control; `update` is the update controller (present also
// when updates are off: it then holds no updater). Tests may leave either
// null.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app_state.hpp"
#include "update_ctl.hpp"

namespace tolvek::app {

struct BenchCtl;

class AppShell {
public:
    virtual ~AppShell() = default;

    // Asks the event loop to end with this exit code (the shell's exit path
    // then stops the agent once more and the process ends with the code).
    virtual void request_exit(int code) = 0;

    // Start at login (the desktop launches the program with "--minimized").
    // Failures are the facility's own texts.
    virtual std::expected<bool, std::string> start_at_login_enabled() = 0;
    virtual std::expected<void, std::string> set_start_at_login(bool enabled) = 0;

    // Sends an event with its JSON payload to every listener of the page.
    virtual std::expected<void, std::string> emit_event(std::string_view event, std::string_view payload_json) = 0;

    // Fits the main window to a monitor, unminimizes, shows and focuses it.
    virtual void show_main_window() = 0;
};

struct AppHandle {
    std::shared_ptr<AppShell> shell;
    std::shared_ptr<AppState> state;
    std::shared_ptr<BenchCtl> bench;
    std::shared_ptr<UpdateCtl> update;
    // What an install started by update_restart asks of the app (event log,
    // restart, exit, starting the node); set with `update` by the setup step.
    std::shared_ptr<UpdateAppHooks> update_hooks;
};

}  // namespace tolvek::app
