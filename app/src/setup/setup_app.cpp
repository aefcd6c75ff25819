#include "setup_app.hpp"

#include "autostart.hpp"
#include "bandwidth.hpp"
#include "node_control.hpp"
#include "profile.hpp"
#include "quit.hpp"
#include "shell_bindings.hpp"
#include "stop_signals.hpp"
#include "update_worker.hpp"
#include "window_geometry.hpp"
#include "window_state.hpp"

namespace tolvek::app {

std::expected<void, std::string> setup_app(const SetupInput& input, DesktopApp& app) {
    AppState& state = *input.handle.state;
    AgentControl& control = state.control();
    auto log = [&control](std::string_view what, std::string_view message) {
        control.log_event(std::string(what) + " · " + std::string(message));
    };

    // 1. The tray and its status thread.
    auto tray = start_tray(make_tray_app(input.handle, input.shell));
    if (!tray) return std::unexpected(tray.error());
    if (input.tray) *input.tray = std::move(*tray);

    // 2. The update thread, when this installation has updates (the
    // controller itself exists from start-up on, so the update commands
    // always find it).
    if (input.handle.update && input.handle.update->updater) {
        (void)start_update_thread(
            UpdateApp{input.handle.update, agent_control_update_agent(state.control_handle()),
                      make_update_hooks(input.handle, input.shell)},
            input.handle.update->updater);
    }

    // 3. Bandwidth caps.
    if (auto caps = load_bandwidth_limits(config_dir(state.platform().environment())); !caps)
        log("Bandwidth caps not applied", caps.error());

    // 4. Stop signals.
    AppHandle handle = input.handle;
    auto installed = install_stop_signal_handler(StopSignalActions{
        .log = [handle](std::string_view line) { handle.state->control().log_event(line); },
        .spawn_quit = [handle] { spawn_quit_thread(handle); },
        .exit_now = {},
    });
    if (!installed) log("Stop signal handler not installed", installed.error());

    // 5. The main window.
    if (app.shell()) {
        if (WindowOps* ops = app.window_ops()) fit_main_window(*ops, window_first_run(input.window_state_file));
        if (!started_minimized(input.arguments)) app.show_main_window_plain();
    }

    // 6. Start on open, for a linked machine.
    if (input.start_on_open && load_machine_profile(state.platform()).node_id) {
        if (auto started = start_node(state); !started) log("Not started", started.error());
    }
    return {};
}

}  // namespace tolvek::app
