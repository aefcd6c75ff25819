/*
 * Times a fixed list of CPU workloads, packs the results with a few hardware facts into a report,
 * and reduces a report to score texts. A run goes through stop check, workload between two clock
 * readings, and progress call for each entry, and builds the report only when all have finished.
 * Scoring is a separate step on a finished report, with the free disk space passed in beside it.
 */
#include "bench.hpp"

#include <charconv>
#include <limits>
#include <utility>

#include "numbers.hpp"

namespace tolvek {

namespace {

u128 system_unix_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // Cast to the unsigned type, a negative count would become a huge one.
    return ms > 0 ? static_cast<u128>(ms) : 0;
}

// A count that cannot fit the report's 32-bit member keeps the largest value
// rather than wrapping around.
std::uint32_t saturate_u32(std::uint64_t value) noexcept {
    return value > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                             : static_cast<std::uint32_t>(value);
}

}  // namespace

std::uint64_t bench_elapsed_ms(std::chrono::steady_clock::time_point start,
                               std::chrono::steady_clock::time_point end) noexcept {
    if (end < start) return 0;
    // A workload that takes less than 1 ms comes out as 0, which `bench_scores` allows for.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

std::optional<std::uint32_t> bench_ram_gb(const HardwareSummary& hardware) noexcept {
    if (!hardware.ram_bytes) return std::nullopt;
    // The shift drops any remainder: one byte short of 8 GiB gives 7.
    return saturate_u32(*hardware.ram_bytes >> 30);
}

std::optional<std::uint32_t> bench_vram_gb(const HardwareSummary& hardware) noexcept {
    // Only the first GPU counts, the one whose name the report carries, even if a later one has a
    // known memory size.
    if (hardware.gpus.empty() || !hardware.gpus.front().vram_mb) return std::nullopt;
    return saturate_u32(*hardware.gpus.front().vram_mb / 1024);
}

std::optional<std::uint64_t> bench_disk_free_gb(const HardwareSummary& hardware) noexcept {
    if (!hardware.disk_free_bytes) return std::nullopt;
    return *hardware.disk_free_bytes >> 30;
}

BenchReport make_bench_report(const HardwareSummary& hardware, std::vector<BenchItem> items, u128 at_ms) {
    BenchReport report;
    report.version = std::string(bench_report_version);
    report.app_version = std::string(bench_app_version);
    report.at_ms = at_ms;
    report.cpu = hardware.cpu;
    report.cores = hardware.cores;
    report.ram_gb = bench_ram_gb(hardware);
    if (!hardware.gpus.empty()) report.gpu_model = hardware.gpus.front().name;
    report.vram_gb = bench_vram_gb(hardware);
    report.items = std::move(items);
    return report;
}

std::optional<BenchReport> run_cpu_bench(const HardwareSummary& hardware, const BenchStopCheck& stop_requested,
                                         const BenchProgress& progress, const BenchRunParts& parts) {
    std::vector<BenchItem> items;
    items.reserve(parts.workloads.size());
    for (std::size_t index = 0; index < parts.workloads.size(); ++index) {
        // Both callbacks may be empty, and calling an empty `std::function` would throw.
        // `monotonic` and each `run` are called untested and must be set.
        if (stop_requested && stop_requested()) return std::nullopt;
        const BenchWorkload& workload = parts.workloads[index];
        // Only the workload lies between the two clock readings.
        const auto start = parts.monotonic();
        std::string hash = workload.run();
        const auto end = parts.monotonic();
        BenchItem item{std::string(workload.id), bench_elapsed_ms(start, end), std::move(hash)};
        // The item is moved into the list right after this call, so the sink must copy what it
        // wants to keep.
        if (progress) progress(index, item);
        items.push_back(std::move(item));
    }
    // The report's time is taken after the last workload, so it marks the end of the run.
    const u128 at_ms = parts.wall_ms ? parts.wall_ms() : system_unix_ms();
    return make_bench_report(hardware, std::move(items), at_ms);
}

BenchScores bench_scores(const BenchReport& report, std::optional<std::uint64_t> disk_free_gb) {
    double b = -0.0;
    for (const BenchItem& item : report.items) {
        // Counting 0 ms as 1 avoids a division by zero. Times of 250, 0 and 400 ms add up to 4 +
        // 1000 + 2.5 = 1006.5.
        const double d = item.measured_ms == 0 ? 1.0 : static_cast<double>(item.measured_ms);
        b = b + 1000.0 / d;
    }
    return BenchScores{
        "0",
        fixed6(b),
        report.ram_gb ? decimal(*report.ram_gb) : "0",
        disk_free_gb ? decimal(*disk_free_gb) : "0",
        "0",
    };
}

}  // namespace tolvek
