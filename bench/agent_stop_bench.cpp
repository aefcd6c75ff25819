// How soon the agent thread ends after a stop request while it waits.
//
// Each run starts an agent whose entry waits for the stop the way the main
// loop does (`sleep_until_or_stop` on the system clock, 10 minutes in slices
// of at most 200 ms). Once it is waiting, and after a random further delay
// of up to 250 ms (so the request lands anywhere within a slice), the
// benchmark calls `request_stop` and measures until `stop_and_wait` sees the
// thread's end. The goal is at most 200 ms in the worst case.
//
// Counters (milliseconds over the runs of one benchmark):
//   median_ms, worst_ms  latency from request_stop to the end
//
// "woken": the wait carries the stop signal, so the request ends the current
// slice at once (what the agent does). "slices": the wait only asks the stop
// hook between slices, the bound the slicing alone gives.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "control.hpp"

namespace tolvek {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void stop_latency(benchmark::State& state, bool woken) {
    AgentControl control;
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> delay_us(0, 250'000);
    std::vector<double> latencies;
    for (auto _ : state) {
        auto waiting = std::make_shared<std::atomic<bool>>(false);
        auto entry = [waiting, woken](const AgentHooks& hooks) -> AgentOutcome {
            StopCondition stop = stop_condition(hooks);
            if (!woken) stop.wake = nullptr;
            waiting->store(true);
            sleep_until_or_stop(*system_agent_clock(), 10min, stop);
            return RunSummary{};
        };
        if (!control.start_agent(entry)) {
            state.SkipWithError("the agent did not start");
            return;
        }
        while (!waiting->load()) std::this_thread::sleep_for(100us);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        const auto requested = Clock::now();
        control.request_stop();
        if (!control.stop_and_wait(60s)) {
            state.SkipWithError("the agent did not stop");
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
}

void BM_StopLatencyWoken(benchmark::State& state) { stop_latency(state, true); }
void BM_StopLatencySlices(benchmark::State& state) { stop_latency(state, false); }

BENCHMARK(BM_StopLatencyWoken)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopLatencySlices)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolvek
