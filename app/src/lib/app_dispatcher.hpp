// The dispatcher of the page's 28 commands.
//
// A call whose name is one of the 28, compared byte for byte over its whole
// length, is taken and answered exactly once; any other name is left to the
// bridge ("Command {} not found"). Every command except the four slow ones
// runs on the calling thread (the desktop event loop): it reads its
// arguments first (a refused argument answers the "invalid args" text and
// nothing else happens), runs its body and answers with the body's JSON or
// error text. The slow commands (gpu_list, preflight_run,
// support_bundle_create, unlink_machine) are handed whole to the blocking
// pool and answered from there when their body ends, so they never hold up
// the calls behind them.
//
// A body that throws is answered with a short description of the failure
// instead of taking the event loop down.
//
// Adding a command: write its body (`CommandBody`) and add one line to the
// table in app_dispatcher.cpp.
#pragma once

#include <array>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app_handle.hpp"
#include "command_args.hpp"
#include "dispatcher.hpp"
#include <functional>

namespace tolvek::app {

// The commands, in the order of the front end's contract.
inline constexpr std::array<std::string_view, 29> command_names = {
    "machine",       "node_identity",   "link_with_code",   "link_poll",     "agent_start",
    "agent_stop",    "agent_status",    "agent_pause",      "agent_pause_for", "agent_events",
    "agent_tasks",   "settings_get",    "settings_set",     "bandwidth_get", "bandwidth_set",
    "packages_list", "gpu_list",        "preflight_run",    "support_bundle_create",
    "unlink_machine", "open_app",       "app_quit",         "bench_start",   "bench_status",
    "bench_stop",    "update_status",   "update_check_now", "update_restart", "agent_poll",
};

// What a body gives back: the reply's JSON text, or the error text.
using CommandResult = std::expected<std::string, std::string>;
// A command's body: reads its arguments, acts, replies.
using CommandBody = CommandResult (*)(const CommandArgs& args, const AppHandle& app);

// Runs jobs off the command thread (the blocking pool of the slow commands).
class JobRunner {
public:
    virtual ~JobRunner() = default;
    // Takes the job and runs it later on another thread; false when it
    // cannot (the job is then destroyed unrun).
    virtual bool post(std::move_only_function<void()> job) = 0;
};

class AppDispatcher final : public CommandDispatcher {
public:
    // Without a pool the slow commands answer that they cannot run.
    explicit AppDispatcher(AppHandle app, std::shared_ptr<JobRunner> pool = nullptr);

    bool dispatch(CommandCall& call) override;

    const AppHandle& app() const noexcept { return app_; }

private:
    AppHandle app_;
    std::shared_ptr<JobRunner> pool_;
};

// Runs one body over the call's arguments, turning an escaping exception
// into the error text "command {name} failed: {what}".
CommandResult run_command_body(CommandBody body, std::string_view name, std::string_view args_json,
                               const AppHandle& app);

}  // namespace tolvek::app
