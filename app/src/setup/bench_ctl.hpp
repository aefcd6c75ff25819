// The benchmark as the window drives it: `BenchCtl`, which the benchmark
// commands share with the benchmark thread, and the bodies of bench_start,
// bench_status and bench_stop.
//
// `BenchCtl` holds the run's progress under one lock and a stop flag beside
// it that is read without the lock. bench_start marks a run as running under
// the lock before it starts the thread, so a second bench_start never starts
// a second run; the thread appends each finished workload and clears
// running as its last act. The saved result is not kept here: bench_status
// reads "benchmark.json" whenever no run is going on, and only the thread
// writes that file.
//
// Failures: refusals ("on_battery", "busy") are answers, not errors. The one
// error is a benchmark thread that cannot be created: running is reset
// before the reply, so the benchmark can be started again, and the reply
// says why it did not start.
//
// Locks: bench_start holds the `BenchCtl` lock while it asks for the agent's
// status (the agent's shared-state lock); nothing takes them the other way
// round. The lock is held only to copy or change a few members.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_records.hpp"
#include "bench_submit.hpp"
#include "control.hpp"

namespace tolvek::app {

// What a bench_start did not start a run for.
inline constexpr std::string_view bench_refused_on_battery = "on_battery";
inline constexpr std::string_view bench_refused_busy = "busy";

// The benchmark's progress, and the reply of bench_start and bench_status.
struct BenchStatus {
    bool running = false;
    std::uint64_t total = 0;          // 3 once a run was asked for
    std::vector<std::string> ids;     // the workload ids in run order
    std::vector<BenchItem> items;     // finished workloads, in the order they finished
    std::optional<std::string> refused;
    std::optional<SavedBench> saved;  // filled only in bench_status's reply

    bool operator==(const BenchStatus&) const = default;
};
using BenchState = BenchStatus;

struct BenchStartSeams;

// {"running","total","ids","items","refused","saved"}, compact; absent
// members as null.
std::string bench_status_json(const BenchStatus& status);

struct BenchCtl {
public:
    BenchCtl() = default;
    BenchCtl(const BenchCtl&) = delete;
    BenchCtl& operator=(const BenchCtl&) = delete;

    // A copy of the state, taken under the lock.
    BenchState snapshot() const;
    // The progress receiver of the benchmark thread: appends one item.
    void record_result(const BenchItem& item);
    // The benchmark thread's last act: the run is over.
    void clear_running();

    // The stop flag; the benchmark thread holds its own handle on it.
    const std::shared_ptr<std::atomic<bool>>& stop_flag() const noexcept { return stop_; }
    void request_stop() noexcept { stop_->store(true); }

private:
    friend std::expected<BenchStatus, std::string> bench_start(const std::shared_ptr<BenchCtl>& ctl,
                                                               const BenchStartSeams& seams);

    mutable std::mutex mutex_;
    BenchState state_;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
};

// Starts a detached thread running the body; the operating system's text
// when it cannot be created (the body is then destroyed unrun).
using DetachedSpawner = std::function<std::expected<void, std::string>(std::move_only_function<void()> body)>;
std::expected<void, std::string> spawn_detached(std::move_only_function<void()> body);

// What bench_start reaches beyond `BenchCtl`.
struct BenchStartSeams {
    // Whether the machine runs on battery (none: it cannot tell, which does
    // not refuse). Empty: "/sys/class/power_supply".
    std::function<std::optional<bool>()> on_battery;
    // The agent's status; empty: no agent, which never refuses.
    std::function<AgentStatus()> agent_status;
    // The benchmark thread's reach into the app (profile, key, event log,
    // hardware, gateway). bench_start fills in the stop check, the progress
    // receiver and the end of the run.
    BenchThreadSeams thread;
    // Starts the benchmark thread; empty: `spawn_detached`.
    DetachedSpawner spawn;
};

// The text of a bench_start whose thread could not be created.
inline constexpr std::string_view bench_spawn_failed_prefix = "cannot start the benchmark: ";

// bench_start: while a run goes on, the state unchanged; otherwise the state
// reset for a new run, refused on battery or while a task runs, else running
// with its thread started. The reply's saved is always none.
std::expected<BenchStatus, std::string> bench_start(const std::shared_ptr<BenchCtl>& ctl, const BenchStartSeams& seams);

// bench_status: the state, with the saved result (`load_saved`) when no run
// goes on, and always total 3 and the three workload ids.
BenchStatus bench_status(const BenchCtl& ctl, const std::function<std::optional<SavedBench>()>& load_saved);

// bench_stop: asks a run to stop before its next workload.
void bench_stop(BenchCtl& ctl);

// "benchmark.json" in the configuration folder; none when there is no
// folder, no file or no readable result in it.
std::optional<SavedBench> load_saved_bench(const Environment& env = process_environment());

}  // namespace tolvek::app
