// The setup step: runs once on the main thread when the event loop is ready
// and the hidden main window exists. In order: the tray with its status
// thread, the update thread, the bandwidth caps, the stop-signal handler,
// the main window's size and place (shown unless the program was started
// with "--minimized"), then the node when the user asked for it at start.
// Only the tray can fail the step (and so the program); every other failure
// is one line in the event log and the step goes on.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "app_handle.hpp"
#include "desktop_app.hpp"
#include "gtk_app_shell.hpp"
#include "tray_indicator.hpp"
#include "update_ctl.hpp"

namespace tolvek::app {

struct SetupInput {
    bool start_on_open = true;
    // The process's arguments, the program path included.
    std::span<char* const> arguments;
    AppHandle handle;
    std::shared_ptr<GtkAppShell> shell;
    // ".window-state.json"; none when the application's folder is unknown.
    std::optional<std::filesystem::path> window_state_file;
    // Where the running tray is kept for the life of the process.
    std::unique_ptr<Tray>* tray = nullptr;
};

std::expected<void, std::string> setup_app(const SetupInput& input, DesktopApp& app);

}  // namespace tolvek::app
