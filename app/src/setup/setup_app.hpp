// The setup step: runs once on the main thread when the event loop is ready
// and the hidden main window exists. In order: bandwidth caps, the
// stop-signal handler, the main window's size and place (shown unless the
// program was started with "--minimized"), then the node when the user asked
// for it at start. Every failure here is one line in the event log; the step
// goes on.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "control.hpp"
#include "desktop_app.hpp"

namespace tolvek::app {

struct SetupInput {
    bool start_on_open = true;
    // The process's arguments, the program path included.
    std::span<char* const> arguments;
    std::shared_ptr<AgentControl> control;
    // ".window-state.json"; none when the application's folder is unknown.
    std::optional<std::filesystem::path> window_state_file;
    // Starts the quit thread (the stop-signal handler's first signal).
    std::function<void()> spawn_quit;
    // Starts the node when the machine is linked; none: never started here.
    std::function<std::expected<bool, std::string>()> start_linked_node;
};

std::expected<void, std::string> setup_app(const SetupInput& input, DesktopApp& app);

}  // namespace tolvek::app
