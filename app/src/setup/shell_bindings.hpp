// What the tray, the update controller and the slow commands need of the
// running program, bound to the shared state and the GTK shell.
#pragma once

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
// release check's target.
std::shared_ptr<UpdateAppHooks> make_update_hooks(AppHandle handle, std::shared_ptr<GtkAppShell> shell);

// The slow commands' pool: each job on a detached thread of its own, so a
// long one never holds up another.
std::shared_ptr<JobRunner> make_blocking_pool();

}  // namespace tolvek::app
