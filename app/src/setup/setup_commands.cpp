/*
 * Each command takes what it needs from the application handle, passes it to the benchmark,
 * diagnostics, unlink or update code, and returns that code's JSON or error text. The handle's
 * benchmark and update pointers can be null, so the commands that use them test them first and
 * answer with a fixed text. Work that goes on after the reply, the benchmark and the install, is
 * given shared pointers, because the handle is just a reference for the length of the call. The
 * job runner at the top stands apart from the commands: it lets a dispatcher post jobs to a
 * blocking pool.
 */
#include "setup_commands.hpp"

#include <utility>

#include "bench_ctl.hpp"
#include "diagnostics_commands.hpp"
#include "errors.hpp"
#include "hardware.hpp"
#include "node_control.hpp"
#include "unlink_command.hpp"
#include "update_ctl.hpp"

namespace tolvek::app {

namespace {

constexpr std::string_view no_benchmark_text = "The benchmark is not available in this build";

DiagnosticsSources diagnostics_of(const AppState& state) {
    DiagnosticsSources sources;
    sources.platform = state.platform();
    return sources;
}

class PoolRunner final : public JobRunner {
public:
    explicit PoolRunner(BlockingPool::Options options) : pool_(std::move(options)) {}
    // False when the pool refuses the job; the pool's own error is dropped, and the job has been
    // moved from either way.
    bool post(std::move_only_function<void()> job) override { return pool_.submit(std::move(job)).has_value(); }

private:
    BlockingPool pool_;
};

}  // namespace

std::shared_ptr<JobRunner> blocking_pool_runner(BlockingPool::Options options) {
    return std::make_shared<PoolRunner>(std::move(options));
}

CommandResult bench_start_command(const CommandArgs&, const AppHandle& app) {
    if (!app.bench) return std::unexpected(std::string(no_benchmark_text));
    // The callbacks below copy this shared pointer. Capturing the handle by reference instead
    // would leave the benchmark thread with a dangling reference once the command returns.
    std::shared_ptr<AppState> state = app.state;
    BenchStartSeams seams;
    seams.agent_status = [state] { return state->control().status_snapshot(); };
    // The thread is detached: its seams keep the shared state alive.
    seams.thread.environment = &state->platform().environment();
    seams.thread.log_event = [state](std::string line) { state->control().log_event(line); };
    seams.thread.load_profile = [state] { return load_machine_profile(state->platform()); };
    seams.thread.load_key = [state] { return load_node_key(state->platform()); };
    seams.thread.hardware_summary = [state] {
        HardwareSources where;
        where.env = &state->platform().environment();
        where.facts = &state->platform().system_facts();
        return hardware_summary(where);
    };
    auto status = bench_start(app.bench, seams);
    if (!status) return std::unexpected(std::move(status.error()));
    return bench_status_json(*status);
}

CommandResult bench_status_command(const CommandArgs&, const AppHandle& app) {
    if (!app.bench) return std::unexpected(std::string(no_benchmark_text));
    const Environment& env = app.state->platform().environment();
    // The saved result is passed as a callable, so the file is read when bench_status asks for it
    // and not before.
    return bench_status_json(bench_status(*app.bench, [&env] { return load_saved_bench(env); }));
}

CommandResult bench_stop_command(const CommandArgs&, const AppHandle& app) {
    if (!app.bench) return std::unexpected(std::string(no_benchmark_text));
    bench_stop(*app.bench);
    // The reply must be JSON text, so a command with nothing to report answers the word null.
    return std::string("null");
}

CommandResult gpu_list_command(const CommandArgs&, const AppHandle& app) {
    return gpu_list_json(diagnostics_of(*app.state));
}

CommandResult preflight_run_command(const CommandArgs&, const AppHandle& app) {
    return preflight_json(diagnostics_of(*app.state));
}

CommandResult support_bundle_create_command(const CommandArgs&, const AppHandle& app) {
    AppState& state = *app.state;
    return support_bundle_create(diagnostics_of(state), state.control(), [&state] { return state.settings(); });
}

CommandResult unlink_machine_command(const CommandArgs&, const AppHandle& app) {
    return unlink_machine(*app.state);
}

CommandResult update_restart_command(const CommandArgs&, const AppHandle& app) {
    if (!app.update) return std::unexpected(std::string(updates_unavailable_text));
    // The null test above must come first, because the refusal check dereferences the controller.
    if (auto refusal = update_restart_refusal(*app.update)) return std::unexpected(std::move(*refusal));
    // Without the app's hooks an install could not stop or restart the node.
    if (!app.update_hooks) return std::unexpected(std::string(updates_unavailable_text));
    UpdateApp install{app.update, agent_control_update_agent(app.state->control_handle()), app.update_hooks};
    // A null reply means that the thread started, not that the update is installed; a later
    // failure shows up in the event log.
    if (!spawn_install_thread(install, app.update->updater))
        return std::unexpected(std::string(update_install_not_started_text));
    return std::string("null");
}

}  // namespace tolvek::app
