// The CPU benchmark: runs the three workloads (bench_workloads.hpp) with a
// stop check before each and a progress report after each, builds the
// `BenchReport`, and turns a report into the five score texts the signed
// submission carries (bench_submit.hpp).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bench_records.hpp"
#include "bench_workloads.hpp"
#include "hardware.hpp"
#include "json.hpp"

namespace tolvek {

// The report's format tag and the program version it carries.
inline constexpr std::string_view bench_report_version = "bench-cpu-1";
inline constexpr std::string_view bench_app_version = TOLVEK_VERSION;

// Answers whether a stop was asked for.
using BenchStopCheck = std::function<bool()>;
// Receives each finished workload with its index (0, 1, 2).
using BenchProgress = std::function<void(std::size_t index, const BenchItem& item)>;

// What a run is made of. The defaults are the real workloads and clocks;
// tests put in their own.
struct BenchWorkload {
    std::string_view id;
    std::function<std::string()> run;  // gives the output hash
};
struct BenchRunParts {
    std::array<BenchWorkload, 3> workloads{{
        {bench_id_indicators, bench_indicators},
        {bench_id_signal_hash, bench_signal_hash},
        {bench_id_canonical_json, bench_canonical_json},
    }};
    std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
    // Unix milliseconds; 0 before 1970.
    std::function<u128()> wall_ms;
};

// Runs the workloads in order on the calling thread. Before each one the stop
// check is asked; when it answers yes the run ends at once without a report
// (items already passed to the progress sink are dropped). There is no check
// after the last workload.
std::optional<BenchReport> run_cpu_bench(const HardwareSummary& hardware, const BenchStopCheck& stop_requested,
                                         const BenchProgress& progress, const BenchRunParts& parts = {});

// Whole milliseconds from `start` to `end`, truncated; 0 when `end` is earlier.
std::uint64_t bench_elapsed_ms(std::chrono::steady_clock::time_point start,
                               std::chrono::steady_clock::time_point end) noexcept;

// The report built from the hardware summary, the measured items and the
// time of the run.
BenchReport make_bench_report(const HardwareSummary& hardware, std::vector<BenchItem> items, u128 at_ms);

// Memory in GiB (truncated), vram in GiB from MiB (truncated), free disk in
// GiB (truncated); none when the fact is absent.
std::optional<std::uint32_t> bench_ram_gb(const HardwareSummary& hardware) noexcept;
std::optional<std::uint32_t> bench_vram_gb(const HardwareSummary& hardware) noexcept;
std::optional<std::uint64_t> bench_disk_free_gb(const HardwareSummary& hardware) noexcept;

// The five score texts A, B, C, D, E: "0"; the sum of 1000 / max(ms, 1) over
// the items with six digits after the point; the memory in GiB ("0" when
// absent); the free disk space in GiB ("0" when absent); "0".
using BenchScores = std::array<std::string, 5>;
BenchScores bench_scores(const BenchReport& report, std::optional<std::uint64_t> disk_free_gb);

}  // namespace tolvek
