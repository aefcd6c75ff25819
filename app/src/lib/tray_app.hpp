// The tray's view of the running app: the agent's status and node control
// of the shared state, the shell's window and page, and the orderly quit.
#pragma once

#include <functional>
#include <memory>

#include "app_handle.hpp"
#include "tray_status.hpp"

namespace tolvek::app {

// `hide_main_window` hides the window "main" when it exists (called on the
// main thread); the shell's interface has no such call.
std::shared_ptr<TrayApp> make_tray_app(AppHandle app, std::function<void()> hide_main_window);

}  // namespace tolvek::app
