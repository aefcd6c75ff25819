// The benchmark commands over a real `BenchCtl`, real benchmark threads and
// real files: refusals, a stop before the next workload, a full run, a
// thread that cannot be started.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "bench_ctl.hpp"
#include "bench_submit.hpp"
#include "control.hpp"
#include "environment.hpp"
#include "support/scratch.hpp"
#include "support/waiting.hpp"

namespace tolvek::app {
namespace {

using namespace std::chrono_literals;
using tolvek::test::eventually;
using tolvek::test::Gate;

// Starts, stops and queries benchmark runs through `bench_start`, `bench_stop` and `bench_status`,
// all sharing one `BenchCtl` with the benchmark thread. `seams` supplies the battery state, agent
// status and workloads, and a gate can hold one workload so that a test can act in the middle of a
// run. Tests watch the `started_` flags and the `BenchCtl` snapshot with `eventually` instead of
// sleeping for a fixed time. The workloads use the fixture's members, so a test that starts a run
// waits for it to end before it returns. The ids below are in the order in which the workloads
// run.
const std::vector<std::string> kIds = {"cpu.indicators", "cpu.signal_hash", "cpu.canonical_json"};

class BenchCommands : public ::testing::Test {
protected:
    // `env_` takes its value from `scratch_`, which works because `scratch_` is declared first and
    // members are initialised in declaration order.
    BenchCommands() : env_{{"TOLVEK_NODE_CONFIG_DIR", (scratch_ / "config").string()}} {
        std::filesystem::create_directories(scratch_ / "config");
    }

    // The place where a finished run has to save its result: "benchmark.json" in the folder that
    // TOLVEK_NODE_CONFIG_DIR names.
    std::filesystem::path bench_file() const { return scratch_ / "config" / "benchmark.json"; }

    // Workloads that finish at once, except that workload `gated` waits for
    // the gate; each records that it started.
    BenchStartSeams seams(std::optional<std::size_t> gated = std::nullopt) {
        BenchStartSeams s;
        s.on_battery = [this] { return battery_.load(); };
        // Counts its calls, so a test can prove that a refusal came before the agent was asked.
        s.agent_status = [this] {
            ++status_asked_;
            return control_->status_snapshot();
        };
        s.thread.environment = &env_;
        // Log lines from the benchmark thread land in the same control that `log_has` searches.
        s.thread.log_event = [this](std::string line) { control_->log_event(line); };
        s.thread.load_profile = [] { return Profile{}; };  // not linked: nothing is sent
        s.thread.hardware_summary = [] {
            HardwareSummary h;
            h.cpu = "Test CPU";
            h.cores = 4;
            return h;
        };
        for (std::size_t i = 0; i < 3; ++i) {
            // `i` and `gated` are captured by value because the workload runs after `seams` has
            // returned.
            s.thread.run_parts.workloads[i].run = [this, i, gated] {
                // Set before the wait, so a test that sees the flag knows that the workload has
                // begun and, if gated, cannot finish until the gate opens.
                started_[i] = true;
                // An empty `gated` equals no index, so without an argument no workload waits.
                if (gated == i) gate_->wait();
                // Gives each workload its own 64-character output: all "a" for the first, "b" for
                // the second, "c" for the third.
                return std::string(64, static_cast<char>('a' + i));
            };
        }
        return s;
    }

    bool log_has(std::string_view text) const {
        for (const auto& line : control_->events_after(0))
            if (line.text.find(text) != std::string::npos) return true;
        return false;
    }

    tolvek::test::ScratchDir scratch_;
    FixedEnvironment env_;
    std::shared_ptr<AgentControl> control_ = new_agent_control();
    std::shared_ptr<BenchCtl> ctl_ = std::make_shared<BenchCtl>();
    // Three states: true refuses a start, while false and an unknown supply (nullopt) let it go
    // ahead.
    std::atomic<std::optional<bool>> battery_{false};
    std::atomic<int> status_asked_{0};
    std::array<std::atomic<bool>, 3> started_{};
    // Held by pointer so that a test can put in a new, closed gate. Do that only between runs,
    // because a gated workload reads this pointer.
    std::unique_ptr<Gate> gate_ = std::make_unique<Gate>();
    std::function<std::optional<SavedBench>()> load_saved_ = [this] { return load_saved_bench(env_); };
};

TEST_F(BenchCommands, StatusBeforeAnyRunShowsTheWorkloadsAndTheSavedFile) {
    BenchStatus status = bench_status(*ctl_, load_saved_);
    EXPECT_EQ(bench_status_json(status),
              R"({"running":false,"total":3,"ids":["cpu.indicators","cpu.signal_hash","cpu.canonical_json"],)"
              R"("items":[],"refused":null,"saved":null})");

    SavedBench saved;
    saved.report.version = "bench-cpu-1";
    saved.report.app_version = "2.1.0";
    saved.report.at_ms = 1700000000000;
    saved.report.cores = 8;
    saved.report.items = {{"cpu.indicators", 12, std::string(64, 'f')}};
    saved.server.value = ServerVerdict::Verified{"T2"};
    ASSERT_TRUE(save_bench_file(bench_file(), saved).has_value());
    // The same `ctl_` now shows a file written after the first query, so the saved result has to
    // be read anew and not remembered.
    status = bench_status(*ctl_, load_saved_);
    ASSERT_TRUE(status.saved.has_value());
    EXPECT_EQ(*status.saved, saved);
    // Fields that were left unset, such as the CPU name and the RAM size, appear as null and are
    // not dropped.
    EXPECT_EQ(bench_status_json(status),
              R"({"running":false,"total":3,"ids":["cpu.indicators","cpu.signal_hash","cpu.canonical_json"],)"
              R"("items":[],"refused":null,"saved":{"report":{"version":"bench-cpu-1","app_version":"2.1.0",)"
              R"("at_ms":1700000000000,"cpu":null,"cores":8,"ram_gb":null,"gpu_model":null,"vram_gb":null,)"
              R"("items":[{"id":"cpu.indicators","measured_ms":12,"output_hash":")" +
                  std::string(64, 'f') + R"("}]},"server":{"state":"verified","tier":"T2"}}})");

    // A damaged file reads as no saved result.
    tolvek::test::write_file(bench_file(), "{\"report\":");
    EXPECT_FALSE(bench_status(*ctl_, load_saved_).saved.has_value());
}

TEST_F(BenchCommands, OnBatteryRefusesWithoutAskingTheAgent) {
    battery_ = true;
    auto reply = bench_start(ctl_, seams());
    // A refusal is a normal reply with `refused` set. The error side is for a benchmark that could
    // not be started.
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_FALSE(reply->running);
    EXPECT_EQ(reply->refused, "on_battery");
    EXPECT_EQ(reply->total, 3u);
    EXPECT_EQ(reply->ids, kIds);
    EXPECT_TRUE(reply->items.empty());
    // Zero calls show that the battery is checked before the agent's status.
    EXPECT_EQ(status_asked_, 0);
    EXPECT_FALSE(started_[0]);

    // A power supply that cannot be read does not refuse.
    battery_ = std::nullopt;
    reply = bench_start(ctl_, seams());
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->running);
    EXPECT_FALSE(reply->refused.has_value());
    EXPECT_TRUE(eventually([&] { return !ctl_->snapshot().running; }));
}

// An agent entry that reports a running task until `done` is set, then
// reports none and waits for the stop.
AgentEntry busy_agent(std::shared_ptr<std::atomic<bool>> done) {
    // `done` is captured by value, so the flag lives as long as the entry does. Both loops also
    // watch for a stop, so the agent can be ended even if `done` is never set.
    return [done](const AgentHooks& hooks) -> AgentOutcome {
        LiveStatus live;
        live.heartbeats = 1;
        live.heartbeat_ok = true;
        live.running = RunningTask{"t-1", "T-ECHO@1"};
        hooks.publish_status(live);
        while (!done->load() && !hooks.stop_requested()) std::this_thread::sleep_for(5ms);
        live.running.reset();
        // Published a second time, because clearing the local copy alone would leave the task
        // visible in the control's snapshot.
        hooks.publish_status(live);
        while (!hooks.stop_requested()) std::this_thread::sleep_for(5ms);
        return RunSummary{};
    };
}

TEST_F(BenchCommands, BusyWhileATaskRunsAndStartsOnceItEnded) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(control_->start_agent(busy_agent(done)).has_value());
    // The task shows up only once the agent has published it. Without this wait `bench_start`
    // could see an idle agent and begin a run.
    ASSERT_TRUE(eventually([&] { return control_->status_snapshot().live.running.has_value(); }));

    auto reply = bench_start(ctl_, seams());
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(reply->running);
    EXPECT_EQ(reply->refused, "busy");
    EXPECT_FALSE(started_[0]);

    // A running agent with no task in hand does not refuse.
    done->store(true);
    ASSERT_TRUE(eventually([&] { return !control_->status_snapshot().live.running.has_value(); }));
    reply = bench_start(ctl_, seams());
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->running);
    EXPECT_FALSE(reply->refused.has_value());
    EXPECT_TRUE(eventually([&] { return !ctl_->snapshot().running; }));
    // The earlier refusal must leave nothing behind: the run that follows completes all three
    // workloads.
    EXPECT_EQ(ctl_->snapshot().items.size(), 3u);

    control_->request_stop();
    EXPECT_TRUE(control_->stop_and_wait(20s));
}

TEST_F(BenchCommands, FullRunSavesTheResultAndTheStatusShowsIt) {
    // Workload 1 is gated, so the run halts with exactly one finished item, that of workload 0.
    auto reply = bench_start(ctl_, seams(1));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_TRUE(reply->running);
    EXPECT_FALSE(reply->saved.has_value());

    // While it runs: a second start changes nothing, and the status shows
    // no saved result.
    ASSERT_TRUE(eventually([&] { return started_[1].load(); }));
    // These seams have no gate. If the second call did start a run, it would not stay at the one
    // item expected below.
    auto again = bench_start(ctl_, seams());
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->running);
    // Requires that an item is recorded before the next workload starts, since `started_[1]` is
    // the only thing waited for.
    ASSERT_EQ(again->items.size(), 1u);
    EXPECT_EQ(again->items[0].id, "cpu.indicators");
    EXPECT_FALSE(bench_status(*ctl_, load_saved_).saved.has_value());

    gate_->open();
    // The saved file and the log line are checked right after this wait, so both have to be in
    // place before `running` turns false.
    ASSERT_TRUE(eventually([&] { return !ctl_->snapshot().running; }));
    BenchStatus status = bench_status(*ctl_, load_saved_);
    ASSERT_EQ(status.items.size(), 3u);
    ASSERT_TRUE(status.saved.has_value());
    EXPECT_EQ(status.saved->report.items, status.items);
    // The profile in the seams is empty, meaning not linked, so the saved verdict has to be the
    // fixed one for that case.
    EXPECT_EQ(status.saved->server, bench_not_linked_verdict());
    // What was parsed from the file has to serialise to the very same bytes.
    EXPECT_EQ(tolvek::test::read_file(bench_file()), saved_bench_json(*status.saved));
    EXPECT_TRUE(log_has("Benchmark finished · tier is confirmed by the network"));

    // A refusal after the run empties its items; the saved result stays.
    battery_ = true;
    auto refused = bench_start(ctl_, seams());
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(refused->items.empty());
    // The reply of `bench_start` leaves `saved` empty even though the file exists; `bench_status`
    // below does show it.
    EXPECT_FALSE(refused->saved.has_value());
    status = bench_status(*ctl_, load_saved_);
    EXPECT_EQ(status.refused, "on_battery");
    EXPECT_TRUE(status.saved.has_value());
}

TEST_F(BenchCommands, StopBeforeTheLastWorkloadKeepsTheSavedFileByteForByte) {
    // Deliberately uneven spacing: loading this text and writing it out again would most likely
    // change it, so equal bytes mean the file was left alone.
    const std::string previous = "{\n  \"kept\": \"as it was\" }\n";
    tolvek::test::write_file(bench_file(), previous);

    // Ends at 1 because the checks below look at workload `gated + 1`, and 2 is the last index.
    for (std::size_t gated : {0u, 1u}) {
        SCOPED_TRACE(gated);
        gate_ = std::make_unique<Gate>();
        // Workloads set these flags and never clear them, so each round has to start from false.
        for (auto& s : started_) s = false;
        auto reply = bench_start(ctl_, seams(gated));
        ASSERT_TRUE(reply.has_value());
        ASSERT_TRUE(eventually([&] { return started_[gated].load(); }));
        // Sent while the workload is held at the gate, so the stop is certain to arrive before the
        // next workload could begin.
        bench_stop(*ctl_);
        EXPECT_TRUE(ctl_->snapshot().running);  // the stop does not end the run by itself
        gate_->open();
        ASSERT_TRUE(eventually([&] { return !ctl_->snapshot().running; }));
        // The workload in progress still finishes and counts: one item for `gated` 0, two for
        // `gated` 1.
        EXPECT_EQ(ctl_->snapshot().items.size(), gated + 1);
        EXPECT_FALSE(started_[gated + 1]);
        EXPECT_EQ(tolvek::test::read_file(bench_file()), previous);
    }
    EXPECT_FALSE(log_has("Benchmark finished"));

    // A stop during the last workload comes too late: the run is saved.
    gate_ = std::make_unique<Gate>();
    ASSERT_TRUE(bench_start(ctl_, seams(2)).has_value());
    // The flags need no reset this time: neither round got as far as workload 2, so its flag is
    // still false.
    ASSERT_TRUE(eventually([&] { return started_[2].load(); }));
    bench_stop(*ctl_);
    gate_->open();
    ASSERT_TRUE(eventually([&] { return !ctl_->snapshot().running; }));
    EXPECT_NE(tolvek::test::read_file(bench_file()), previous);
    EXPECT_EQ(bench_status(*ctl_, load_saved_).saved->report.items.size(), 3u);
}

TEST_F(BenchCommands, StopSentWhileIdleDoesNotStopTheNextRun) {
    // With no run in progress this request has nothing to stop. `bench_start` must not carry it
    // over, or the run would end with fewer than three items.
    bench_stop(*ctl_);
    ASSERT_TRUE(bench_start(ctl_, seams()).has_value());
    ASSERT_TRUE(eventually([&] { return !ctl_->snapshot().running; }));
    EXPECT_EQ(ctl_->snapshot().items.size(), 3u);
}

TEST_F(BenchCommands, ThreadThatCannotStartLeavesTheBenchmarkStartable) {
    tolvek::test::write_file(bench_file(), "previous");
    BenchStartSeams failing = seams();
    bool body_destroyed_unrun = false;
    // Stands in for starting the thread and reports failure. It captures locals by reference,
    // which works because it is called before `bench_start` returns.
    failing.spawn = [&](std::move_only_function<void()> body) -> std::expected<void, std::string> {
        // Destroys the body and all it captured without running it, as happens when a thread
        // cannot be created.
        body = nullptr;
        body_destroyed_unrun = true;
        return std::unexpected(std::string("Resource temporarily unavailable"));
    };
    auto reply = bench_start(ctl_, failing);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), "cannot start the benchmark: Resource temporarily unavailable");
    EXPECT_TRUE(body_destroyed_unrun);
    // The running mark has to be taken back on failure; otherwise the next start would take the
    // benchmark for one already under way.
    EXPECT_FALSE(ctl_->snapshot().running);
    EXPECT_FALSE(bench_status(*ctl_, load_saved_).running);
    EXPECT_EQ(tolvek::test::read_file(bench_file()), "previous");

    // Fresh seams leave `spawn` at its default, so this start uses a real thread and proves that
    // the failure did not block later runs.
    reply = bench_start(ctl_, seams());
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->running);
    EXPECT_TRUE(eventually([&] { return !ctl_->snapshot().running; }));
    EXPECT_EQ(ctl_->snapshot().items.size(), 3u);
}

}  // namespace
}  // namespace tolvek::app
