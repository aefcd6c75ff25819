/*
 * Starts, reports on and stops a benchmark run, with one mutex-guarded state shared between the
 * callers and the run's thread. bench_start resets that state and gives bench_thread_main
 * callbacks that read the stop flag, append a finished item and end the run. Callers receive
 * copies, so a reply stays as it was while the thread goes on appending. The progress and end
 * callbacks share ownership of the BenchCtl, so it outlives a detached run even if its creator
 * lets go of it.
 */
#include "bench_ctl.hpp"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "bench_workloads.hpp"
#include "json.hpp"

template <>
struct tolvek::json::record<tolvek::app::BenchStatus> {
    static constexpr std::string_view name = "BenchStatus";
    static constexpr auto members = std::to_array<Member<app::BenchStatus>>({
        field<&app::BenchStatus::running>("running"),
        field<&app::BenchStatus::total>("total"),
        field<&app::BenchStatus::ids>("ids"),
        field<&app::BenchStatus::items>("items"),
        field<&app::BenchStatus::refused>("refused"),
        field<&app::BenchStatus::saved>("saved"),
    });
};

namespace tolvek::app {

namespace {

std::vector<std::string> workload_ids() {
    std::vector<std::string> ids;
    ids.reserve(bench_workload_ids.size());
    for (std::string_view id : bench_workload_ids) ids.emplace_back(id);
    return ids;
}

}  // namespace

std::string bench_status_json(const BenchStatus& status) { return json::to_compact(status); }

BenchState BenchCtl::snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void BenchCtl::record_result(const BenchItem& item) {
    std::lock_guard lock(mutex_);
    state_.items.push_back(item);
}

void BenchCtl::clear_running() {
    std::lock_guard lock(mutex_);
    state_.running = false;
}

std::expected<void, std::string> spawn_detached(std::move_only_function<void()> body) {
    try {
        // The body travels as a thread argument, so the new thread owns it and needs nothing from
        // this frame after the detach. The inner catch matters because an exception leaving a
        // thread's function would end the whole process.
        std::thread thread(
            [](std::move_only_function<void()> run) noexcept {
                try {
                    run();
                } catch (...) {
                }
            },
            std::move(body));
        thread.detach();
        return {};
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.code().message()));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<BenchStatus, std::string> bench_start(const std::shared_ptr<BenchCtl>& ctl,
                                                    const BenchStartSeams& seams) {
    BenchCtl& c = *ctl;
    std::unique_lock lock(c.mutex_);
    // Going further during a run would clear the items under the thread that is still appending to
    // them.
    if (c.state_.running) return c.state_;

    // The battery comes first; the agent is asked only on mains power.
    std::optional<std::string> reason;
    const std::optional<bool> battery = seams.on_battery ? seams.on_battery() : on_battery();
    if (battery.value_or(false)) {
        reason = std::string(bench_refused_on_battery);
    } else if (seams.agent_status && seams.agent_status().live.running) {
        reason = std::string(bench_refused_busy);
    }

    // A refused start passes through here too and wipes the previous run's items. After a finished
    // run of 3 workloads, a start on battery leaves items empty, total 3, running false and
    // refused "on_battery".
    c.state_.saved.reset();
    c.state_.ids = workload_ids();
    c.state_.items.clear();
    c.state_.total = bench_workload_ids.size();
    c.state_.refused = reason;
    c.state_.running = !reason;
    if (reason) return c.state_;

    // Cleared while the new run is already visible, so a bench_stop sent
    // after this reply reaches the new run.
    c.stop_->store(false);
    // The lock is released before spawning because a spawner may run the body at once on this very
    // thread, and record_result and clear_running take the same non-recursive mutex.
    lock.unlock();

    BenchThreadSeams thread = seams.thread;
    std::shared_ptr<std::atomic<bool>> stop = c.stop_;
    // This callback holds only the flag, which is enough to see a later request_stop.
    thread.stop_requested = [stop] { return stop->load(); };
    thread.progress = [ctl](std::size_t, const BenchItem& item) { ctl->record_result(item); };
    thread.clear_running = [ctl] { ctl->clear_running(); };
    std::move_only_function<void()> body = [seams = std::move(thread)]() mutable { bench_thread_main(seams); };
    auto started = seams.spawn ? seams.spawn(std::move(body)) : spawn_detached(std::move(body));

    lock.lock();
    if (!started) {
        // No thread will clear running: clear it here, so the benchmark can
        // be started again.
        c.state_.running = false;
        return std::unexpected(std::string(bench_spawn_failed_prefix) + started.error());
    }
    // The thread may have recorded items or even finished by now, so a successful start can reply
    // with running already false.
    return c.state_;
}

BenchStatus bench_status(const BenchCtl& ctl, const std::function<std::optional<SavedBench>()>& load_saved) {
    BenchStatus status = ctl.snapshot();
    // Outside the lock: the thread writes the file before it clears running.
    if (!status.running && load_saved) status.saved = load_saved();
    // Before the first start the state still holds total 0 and no ids, so both are filled into the
    // copy here.
    status.total = bench_workload_ids.size();
    status.ids = workload_ids();
    return status;
}

void bench_stop(BenchCtl& ctl) { ctl.request_stop(); }

std::optional<SavedBench> load_saved_bench(const Environment& env) {
    auto path = bench_file_path(env);
    if (!path) return std::nullopt;
    return load_bench_file(*path);
}

}  // namespace tolvek::app
