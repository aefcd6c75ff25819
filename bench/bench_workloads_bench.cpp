// The CPU benchmark's three workloads, each next to the same workload in the
// independent Python reference (core/tests/reference/bench_ref.py), in one
// run. The reference's time is measured inside the interpreter (no start-up)
// and reported as manual time; a run whose reference cannot be started
// reports an error for that row only.
#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <string_view>

#include "bench_workloads.hpp"
#include "numbers.hpp"
#include "python_reference.hpp"

namespace {

void run_native(benchmark::State& state, std::string (*workload)()) {
    for (auto _ : state) {
        std::string hash = workload();
        benchmark::DoNotOptimize(hash);
    }
}

// Runs `bench_ref.py time <id>` and gives the seconds it reports, or a
// negative number when it fails.
double python_seconds(std::string_view id) {
    const auto output = tolvek::bench::python_reference_output("bench_ref.py", {"time", std::string(id)});
    if (!output) return -1;
    double seconds = -1;
    const auto result = tolvek::parse_double(*output, seconds);
    if (result.ec != std::errc()) return -1;
    return seconds;
}

void run_reference(benchmark::State& state, std::string_view id) {
    for (auto _ : state) {
        const double seconds = python_seconds(id);
        if (seconds < 0) {
            state.SkipWithError("the Python reference could not be run");
            break;
        }
        state.SetIterationTime(seconds);
    }
}

void register_all() {
    struct Workload {
        std::string_view id;
        std::string (*run)();
    };
    const Workload workloads[] = {
        {tolvek::bench_id_indicators, tolvek::bench_indicators},
        {tolvek::bench_id_signal_hash, tolvek::bench_signal_hash},
        {tolvek::bench_id_canonical_json, tolvek::bench_canonical_json},
    };
    for (const Workload& w : workloads) {
        benchmark::RegisterBenchmark((std::string(w.id) + "/native").c_str(),
                                     [run = w.run](benchmark::State& s) { run_native(s, run); })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string(w.id) + "/python_reference").c_str(),
                                     [id = w.id](benchmark::State& s) { run_reference(s, id); })
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(3);
    }
}

const int registered = (register_all(), 0);

}  // namespace
