// The dispatcher's entries for the benchmark commands, the slow commands and
// update_restart: each reads nothing from the page, reaches the shared state
// through the application handle and gives the reply's JSON or error text.
//
// gpu_list, preflight_run, support_bundle_create and unlink_machine block
// and are run by the dispatcher on the blocking pool; the others return at
// once on the command thread.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "app_dispatcher.hpp"
#include "blocking_pool.hpp"
#include "gateway.hpp"

namespace tolvek::app {

CommandResult bench_start_command(const CommandArgs& args, const AppHandle& app);
CommandResult bench_status_command(const CommandArgs& args, const AppHandle& app);
CommandResult bench_stop_command(const CommandArgs& args, const AppHandle& app);
CommandResult gpu_list_command(const CommandArgs& args, const AppHandle& app);
CommandResult preflight_run_command(const CommandArgs& args, const AppHandle& app);
CommandResult support_bundle_create_command(const CommandArgs& args, const AppHandle& app);
CommandResult unlink_machine_command(const CommandArgs& args, const AppHandle& app);
CommandResult update_restart_command(const CommandArgs& args, const AppHandle& app);

inline constexpr std::string_view updates_unavailable_text = "Updates are not available on this device";
inline constexpr std::string_view update_install_not_started_text = "cannot start the update install";

// The blocking pool as the dispatcher's job runner.
std::shared_ptr<JobRunner> blocking_pool_runner(BlockingPool::Options options = {});

}  // namespace tolvek::app
