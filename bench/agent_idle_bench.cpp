// An idle linked node: what its agent costs while nothing is offered, and
// how soon it stops while it waits.
//
// The node is started the way the app starts it (linked configuration
// folder, run lock, node key file, context, agent thread) against the
// scripted loopback gateway, which answers heartbeats every 30 s and holds
// each empty lease poll for up to 25 s, as the network does when it has no
// work. The network probe is off (it would measure the network, not the
// agent).
//
// BM_IdleAgent (one 60 s run). Counters:
//   cpu_percent       CPU time of the process (the agent's threads and the
//                     in-process gateway, less the measuring thread) over the
//                     minute, in percent of one core; goal at most 0.2
//   wakeups_per_s     context switches per second of the agent's own threads
//                     ("tolvek-*"); goal at most 5
//   agent_wakeups_per_s  the same for "tolvek-agent" alone
//   heartbeats, polls what the gateway saw in the minute
// BM_IdleStopLatency: request_stop while the agent sits in the long poll, at
// a random point of a 200 ms slice, until the run has ended; goal at most
// 100 ms at the worst of 20 runs (the stop wakes the poll's wait; before it
// did, the wait ran out its slice: median 132 ms, worst 202 ms). Counters
// median_ms, worst_ms.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <time.h>

#include "agent.hpp"
#include "control.hpp"
#include "gateway.hpp"
#include "support/gateway_test_helpers.hpp"
#include "support/headless_node.hpp"
#include "support/scripted_gateway.hpp"

namespace tolvek {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Context switches so far of each thread of the process whose name starts
// with `prefix`, by thread id (a thread that has ended keeps its last count).
void sample_switches(std::map<std::string, std::uint64_t>& by_thread, std::string_view prefix = "tolvek-") {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (!name.starts_with(prefix)) continue;
        std::ifstream status(task.path() / "status");
        std::uint64_t total = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
                total += std::stoull(line.substr(line.find(':') + 1));
        }
        auto& kept = by_thread[task.path().filename().string()];
        kept = std::max(kept, total);
    }
}

std::uint64_t total_switches(const std::map<std::string, std::uint64_t>& by_thread) {
    std::uint64_t sum = 0;
    for (const auto& [tid, n] : by_thread) sum += n;
    return sum;
}

struct IdleNode {
    Ed25519Seed seed = test::random_seed();
    std::shared_ptr<const NodeSigningKey> key = std::make_shared<const NodeSigningKey>(seed);
    test::ScriptedGateway gw{{.node_key = key->public_key(), .node_id = "node-1", .empty_poll_hold = 25s}};
    test::LinkedFolder folder{seed, "node-1", gw.base_url()};
    std::unique_ptr<test::HeadlessNode> node;

    bool start() {
        auto started =
            test::HeadlessNode::start(folder.env(), [](AgentContext& ctx) { ctx.settings.net_probe = false; });
        if (!started) return false;
        node = std::move(*started);
        return node->wait_status([](const AgentStatus& s) { return s.phase == AgentPhase::Running; }, 10s);
    }
};

void BM_IdleAgent(benchmark::State& state) {
    for (auto _ : state) {
        IdleNode idle;
        if (!idle.start()) {
            state.SkipWithError("the node did not start");
            return;
        }
        std::this_thread::sleep_for(2s);  // past the start-up requests
        std::map<std::string, std::uint64_t> before, after, agent_before, agent_after;
        sample_switches(before);
        sample_switches(agent_before, "tolvek-agent");
        after = before;
        const std::size_t beats = idle.gw.count(test::Endpoint::Heartbeat);
        const std::size_t polls = idle.gw.count(test::Endpoint::Leases);
        const double cpu0 = cpu_seconds();
        const double own0 = thread_cpu_seconds();
        const auto t0 = Clock::now();
        while (Clock::now() - t0 < 60s) {
            // Often enough to see every poll thread (each lives up to 25 s).
            std::this_thread::sleep_for(5s);
            sample_switches(after);
        }
        sample_switches(agent_after, "tolvek-agent");
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        const double cpu = (cpu_seconds() - cpu0) - (thread_cpu_seconds() - own0);
        state.SetIterationTime(wall);
        state.counters["cpu_percent"] = 100.0 * cpu / wall;
        state.counters["wakeups_per_s"] =
            static_cast<double>(total_switches(after) - total_switches(before)) / wall;
        state.counters["agent_wakeups_per_s"] =
            static_cast<double>(total_switches(agent_after) - total_switches(agent_before)) / wall;
        state.counters["heartbeats"] = static_cast<double>(idle.gw.count(test::Endpoint::Heartbeat) - beats);
        state.counters["polls"] = static_cast<double>(idle.gw.count(test::Endpoint::Leases) - polls);
    }
}

void BM_IdleStopLatency(benchmark::State& state) {
    std::mt19937 rng(777);
    std::uniform_int_distribution<int> delay_us(0, 250'000);
    std::vector<double> latencies;
    for (auto _ : state) {
        IdleNode idle;
        if (!idle.start() || !idle.gw.wait_for(test::Endpoint::Leases, 1, 10s)) {
            state.SkipWithError("the node did not reach its long poll");
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        const auto requested = Clock::now();
        if (!idle.node->stop(60s)) {
            state.SkipWithError("the node did not stop");
            return;
        }
        const auto elapsed = std::chrono::duration<double>(Clock::now() - requested);
        state.SetIterationTime(elapsed.count());
        latencies.push_back(elapsed.count() * 1000.0);
    }
    if (latencies.empty()) return;
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_ms"] = latencies[latencies.size() / 2];
    state.counters["worst_ms"] = latencies.back();
    if (latencies.back() > 100.0) state.SetLabel("worst above 100 ms");
}

BENCHMARK(BM_IdleAgent)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleStopLatency)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolvek
