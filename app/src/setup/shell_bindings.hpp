// What the tray, the update controller and the slow commands need of the
// running program, bound to the shared state and the GTK shell.
#pragma once

#include <functional>

#include <memory>

#include "app_dispatcher.hpp"
#include "app_handle.hpp"
#include "gtk_app_shell.hpp"
#include "tray_status.hpp"
#include "update_ctl.hpp"

namespace tolvek::app {

// The tray's view of the app.
std::shared_ptr<TrayApp> make_tray_app(AppHandle handle, std::shared_ptr<GtkAppShell> shell);

// The update controller's hooks: event log, restart, exit, node start, the
// release check's target. `shell` gives the GTK shell, which exists only once
// the application is built; the hooks ask for it when they restart or exit.
std::shared_ptr<UpdateAppHooks> make_update_hooks(AppHandle handle,
                                                  std::function<std::shared_ptr<GtkAppShell>()> shell);

}  // namespace tolvek::app
