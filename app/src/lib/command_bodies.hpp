// The bodies of the commands (see app_dispatcher.hpp). Each reads its
// arguments through `CommandArgs` before it acts and gives the reply's JSON
// text or the error text.
#pragma once

#include "app_dispatcher.hpp"

namespace tolvek::app {

// Machine and linking (machine_commands.cpp).
CommandResult machine_command(const CommandArgs& args, const AppHandle& app);
CommandResult node_identity_command(const CommandArgs& args, const AppHandle& app);
CommandResult link_with_code_command(const CommandArgs& args, const AppHandle& app);
CommandResult link_poll_command(const CommandArgs& args, const AppHandle& app);

// The agent, settings, bandwidth, packages, pages, quitting and updates
// (node_commands.cpp).
CommandResult agent_start_command(const CommandArgs& args, const AppHandle& app);
CommandResult agent_stop_command(const CommandArgs& args, const AppHandle& app);
CommandResult agent_status_command(const CommandArgs& args, const AppHandle& app);
CommandResult agent_pause_command(const CommandArgs& args, const AppHandle& app);
CommandResult agent_pause_for_command(const CommandArgs& args, const AppHandle& app);
CommandResult agent_events_command(const CommandArgs& args, const AppHandle& app);
CommandResult agent_tasks_command(const CommandArgs& args, const AppHandle& app);
// The page's once-a-second poll in one reply: {status, events, bench (and
// bench_error when the benchmark cannot answer), tasks}, the lists after
// `eventsAfter` and `tasksAfter`, and with `update` true also update, what
// update_status answers (the update bar's status, asked every third poll).
// One message a second instead of four plus the update bar's own: each
// message wakes the web engine and the program.
CommandResult agent_poll_command(const CommandArgs& args, const AppHandle& app);
CommandResult settings_get_command(const CommandArgs& args, const AppHandle& app);
CommandResult settings_set_command(const CommandArgs& args, const AppHandle& app);
CommandResult bandwidth_get_command(const CommandArgs& args, const AppHandle& app);
CommandResult bandwidth_set_command(const CommandArgs& args, const AppHandle& app);
CommandResult packages_list_command(const CommandArgs& args, const AppHandle& app);
CommandResult open_app_command(const CommandArgs& args, const AppHandle& app);
CommandResult app_quit_command(const CommandArgs& args, const AppHandle& app);
CommandResult update_status_command(const CommandArgs& args, const AppHandle& app);
CommandResult update_check_now_command(const CommandArgs& args, const AppHandle& app);

// A command whose body is not in this build yet.
CommandResult unavailable_command(const CommandArgs& args, const AppHandle& app);

}  // namespace tolvek::app
