#include "setup_app.hpp"

#include <system_error>

#include "autostart.hpp"
#include "bandwidth.hpp"
#include "profile.hpp"
#include "stop_signals.hpp"
#include "window_geometry.hpp"
#include "window_state.hpp"

namespace tolvek::app {

std::expected<void, std::string> setup_app(const SetupInput& input, DesktopApp& app) {
    AgentControl& control = *input.control;
    auto log = [&control](std::string_view what, std::string_view message) {
        control.log_event(std::string(what) + " · " + std::string(message));
    };

    // Bandwidth caps.
    if (auto caps = load_bandwidth_limits(config_dir()); !caps) log("Bandwidth caps not applied", caps.error());

    // Stop signals.
    std::shared_ptr<AgentControl> shared_control = input.control;
    auto installed = install_stop_signal_handler(StopSignalActions{
        .log = [shared_control](std::string_view line) { shared_control->log_event(line); },
        .spawn_quit = input.spawn_quit,
        .exit_now = {},
    });
    if (!installed) log("Stop signal handler not installed", installed.error());

    // Main window.
    if (app.shell()) {
        if (WindowOps* ops = app.window_ops()) fit_main_window(*ops, window_first_run(input.window_state_file));
        if (!started_minimized(input.arguments)) app.show_main_window_plain();
    }

    // Start on open.
    if (input.start_on_open && input.start_linked_node) {
        if (auto started = input.start_linked_node(); !started) log("Not started", started.error());
    }
    return {};
}

}  // namespace tolvek::app
