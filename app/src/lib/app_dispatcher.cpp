/*
 * Routes a named call from the page to its body through a compile-time table and sends back the
 * result. Quick commands are answered before dispatch returns; slow ones move, together with their
 * call, into a job for the pool. Both ways go through run_command_body and to_reply, so results
 * and failures take the same form wherever the body ran. A false return means that the name is
 * unknown and the call is untouched, still to be answered by the caller.
 */
#include "app_dispatcher.hpp"

#include <exception>
#include <utility>

#include "command_bodies.hpp"
#include "setup_commands.hpp"

namespace tolvek::app {

namespace {

// Now runs the body on the thread that calls dispatch, so such a body delays whatever that thread
// does next; Pool is for bodies too slow for that.
enum class Runs : std::uint8_t { Now, Pool };

struct Command {
    std::string_view name;
    Runs runs;
    CommandBody body;
};

// One line per command.
constexpr Command commands[] = {
    {"machine", Runs::Now, machine_command},
    {"node_identity", Runs::Now, node_identity_command},
    {"link_with_code", Runs::Now, link_with_code_command},
    {"link_poll", Runs::Now, link_poll_command},
    {"agent_start", Runs::Now, agent_start_command},
    {"agent_stop", Runs::Now, agent_stop_command},
    {"agent_status", Runs::Now, agent_status_command},
    {"agent_pause", Runs::Now, agent_pause_command},
    {"agent_pause_for", Runs::Now, agent_pause_for_command},
    {"agent_events", Runs::Now, agent_events_command},
    {"agent_tasks", Runs::Now, agent_tasks_command},
    {"settings_get", Runs::Now, settings_get_command},
    {"settings_set", Runs::Now, settings_set_command},
    {"bandwidth_get", Runs::Now, bandwidth_get_command},
    {"bandwidth_set", Runs::Now, bandwidth_set_command},
    {"packages_list", Runs::Now, packages_list_command},
    {"gpu_list", Runs::Pool, gpu_list_command},
    {"preflight_run", Runs::Pool, preflight_run_command},
    {"support_bundle_create", Runs::Pool, support_bundle_create_command},
    {"unlink_machine", Runs::Pool, unlink_machine_command},
    {"open_app", Runs::Now, open_app_command},
    {"app_quit", Runs::Now, app_quit_command},
    {"bench_start", Runs::Now, bench_start_command},
    {"bench_status", Runs::Now, bench_status_command},
    {"bench_stop", Runs::Now, bench_stop_command},
    {"update_status", Runs::Now, update_status_command},
    {"update_check_now", Runs::Now, update_check_now_command},
    {"update_restart", Runs::Now, update_restart_command},
    {"agent_poll", Runs::Now, agent_poll_command},
};

// The table and command_names must agree in length and order. A new command therefore needs its
// name at the same position in both, or the build stops here.
static_assert(std::size(commands) == command_names.size());
constexpr bool table_matches_names() {
    for (std::size_t i = 0; i < command_names.size(); ++i)
        if (commands[i].name != command_names[i]) return false;
    return true;
}
static_assert(table_matches_names());

const Command* find_command(std::string_view name) {
    for (const Command& command : commands)
        if (command.name == name) return &command;
    return nullptr;
}

CommandReply to_reply(CommandResult result) {
    if (result) return CommandReply::value(std::move(*result));
    return CommandReply::error(std::move(result.error()));
}

}  // namespace

// Has the CommandBody signature, so it can fill a table row; the page then gets this text instead
// of an unknown-command answer.
CommandResult unavailable_command(const CommandArgs&, const AppHandle&) {
    return std::unexpected(std::string("This command is not available in this build"));
}

CommandResult run_command_body(CommandBody body, std::string_view name, std::string_view args_json,
                               const AppHandle& app) {
    try {
        // Built inside the try, so an exception from reading the arguments becomes an error reply
        // just like one from the body.
        CommandArgs args(name, args_json);
        return body(args, app);
    } catch (const std::exception& e) {
        return std::unexpected("command " + std::string(name) + " failed: " + e.what());
    } catch (...) {
        return std::unexpected("command " + std::string(name) + " failed");
    }
}

AppDispatcher::AppDispatcher(AppHandle app, std::shared_ptr<JobRunner> pool)
    : app_(std::move(app)), pool_(std::move(pool)) {}

bool AppDispatcher::dispatch(CommandCall& call) {
    const Command* command = find_command(call.name);
    if (!command) return false;
    if (command->runs == Runs::Now) {
        call.reply.send(to_reply(run_command_body(command->body, call.name, call.args, app_)));
        return true;
    }
    // The command is known, so the call is answered here and reported as taken; returning false
    // would tell the caller that no such command exists.
    if (!pool_) {
        call.reply.send(CommandReply::error("command " + call.name + " cannot run: no worker pool"));
        return true;
    }
    // The job owns the call; a job the pool drops unrun answers through the
    // channel's own "ended without a reply".
    auto job = [body = command->body, call = std::move(call), app = app_]() mutable {
        // This call is the job's own, moved in, so the name passed on as a view stays valid while
        // the body runs. The copied handle likewise keeps the shared state alive, even if the
        // dispatcher is gone by then.
        call.reply.send(to_reply(run_command_body(body, call.name, call.args, app)));
    };
    // From here on the original call is moved from, so nothing may read it or reply through it.
    pool_->post(std::move(job));
    return true;
}

}  // namespace tolvek::app
