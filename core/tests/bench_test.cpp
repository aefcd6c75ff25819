// The benchmark run: stop rules, measured times, the report built from the
// hardware summary, and the five score texts (score B also against the
// Python reference).
#include "bench.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/python_reference.hpp"

namespace tolvek {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Workloads that record when they run, and a clock that advances by a
// scripted step at each reading.
struct FakeRun {
    // One shared log for workloads and clock readings, so a test can compare their interleaving as
    // a single list.
    std::vector<std::string> events;
    std::vector<Clock::duration> steps;  // added at each reading, in turn
    // Keeps counting past the end of steps, where the clock stands still; with no steps scripted,
    // each workload therefore measures 0 ms.
    std::size_t readings = 0;
    Clock::time_point now{1h};

    // The returned callables hold a pointer to this object, so the FakeRun must stay in place for
    // as long as the parts are used.
    BenchRunParts parts() {
        BenchRunParts p;
        const char* hashes[] = {"h0", "h1", "h2"};
        for (std::size_t i = 0; i < 3; ++i) {
            // The index and the hash pointer are captured by value because the loop variables are
            // gone when the workload runs; the pointer refers to a string literal, so it outlives
            // the local array.
            p.workloads[i].run = [this, i, h = hashes[i]] {
                events.push_back("run " + std::to_string(i));
                return std::string(h);
            };
        }
        p.monotonic = [this] {
            events.push_back("clock");
            // The step is added before the time is returned, so steps[0] already shifts the first
            // reading and steps[1] is what the first workload appears to take.
            if (readings < steps.size()) now += steps[readings];
            ++readings;
            return now;
        };
        // Reading the wall clock leaves no event, so the expected event lists say nothing about
        // when it is read.
        p.wall_ms = [] { return u128{1'700'000'000'123}; };
        return p;
    }
};

struct Progress {
    std::vector<std::pair<std::size_t, BenchItem>> seen;
    BenchProgress sink() {
        // Stores its own copy of the item, since the reference is only known to be valid during
        // the call. The callback points at this Progress, which must outlive the run.
        return [this](std::size_t index, const BenchItem& item) { seen.emplace_back(index, item); };
    }
};

// ---- stop rules -------------------------------------------------------------------------------

TEST(RunCpuBench, StopBeforeTheFirstWorkload) {
    FakeRun run;
    Progress progress;
    int asked = 0;
    // The stop callback says yes the first time it is asked, so asked == 1 below also shows that
    // the run does not ask again after a yes.
    auto report = run_cpu_bench({}, [&] { return ++asked > 0; }, progress.sink(), run.parts());
    EXPECT_FALSE(report.has_value());
    EXPECT_TRUE(progress.seen.empty());
    EXPECT_TRUE(run.events.empty()) << "nothing ran, the clock was not read";
    EXPECT_EQ(asked, 1);
}

TEST(RunCpuBench, StopAfterTheFirstItem) {
    FakeRun run;
    Progress progress;
    int asked = 0;
    // The first question is answered no, which lets workload 0 run, and the second yes, before
    // workload 1. The finished item has reached the progress callback by then, yet no report comes
    // back.
    auto report = run_cpu_bench({}, [&] { return ++asked == 2; }, progress.sink(), run.parts());
    EXPECT_FALSE(report.has_value());
    ASSERT_EQ(progress.seen.size(), 1u);
    EXPECT_EQ(progress.seen[0].first, 0u);
    EXPECT_EQ(progress.seen[0].second.id, "cpu.indicators");
    // Two readings around workload 0 and none after the stop, so the check comes before the next
    // workload's start time is taken.
    EXPECT_EQ(run.events, (std::vector<std::string>{"clock", "run 0", "clock"}));
}

TEST(RunCpuBench, StopDuringTheLastWorkloadComesTooLate) {
    FakeRun run;
    Progress progress;
    bool stop = false;
    int asked = 0;
    auto parts = run.parts();
    // The original callable is copied out first and captured by value. Calling through
    // parts.workloads[2].run inside the replacement would call the replacement itself without end.
    auto last = parts.workloads[2].run;
    parts.workloads[2].run = [&, last] {
        // The flag turns true only inside the third workload, after the third and final check has
        // been answered no, so the report is still complete.
        stop = true;
        return last();
    };
    auto report = run_cpu_bench({}, [&] { ++asked; return stop; }, progress.sink(), parts);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(asked, 3) << "one check before each workload, none after the last";
    EXPECT_EQ(report->items.size(), 3u);
}

// ---- measured times and the order of work ------------------------------------------------------------

TEST(RunCpuBench, MeasuresOnlyTheWorkloadInWholeMilliseconds) {
    FakeRun run;
    // Workload 0: 999,999 ns (0 ms). Workload 1: 1 s + 999,999 ns. Workload 2:
    // the second reading is earlier than the first.
    run.steps = {0ns, 999'999ns, 5ms, 1s + 999'999ns, 1ms, -3ms};
    Progress progress;
    // An empty stop callback is allowed and means that the run goes to its end.
    auto report = run_cpu_bench({}, {}, progress.sink(), run.parts());
    ASSERT_TRUE(report.has_value());
    // Each workload has its own pair of readings. The 5 ms and 1 ms steps fall between one
    // workload's end and the next one's start, so they must not show up in any item's time.
    EXPECT_EQ(run.events, (std::vector<std::string>{"clock", "run 0", "clock", "clock", "run 1", "clock", "clock",
                                                    "run 2", "clock"}));
    // The steps pair up as start and end: 999,999 ns is cut to 0 ms, 1 s + 999,999 ns is
    // 1000.999999 ms and is cut to 1000, and the step of -3 ms gives 0.
    const std::vector<BenchItem> expected = {
        {"cpu.indicators", 0, "h0"}, {"cpu.signal_hash", 1000, "h1"}, {"cpu.canonical_json", 0, "h2"}};
    EXPECT_EQ(report->items, expected);
    ASSERT_EQ(progress.seen.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(progress.seen[i].first, i);
        EXPECT_EQ(progress.seen[i].second, expected[i]);
    }
    EXPECT_TRUE(report->at_ms == u128{1'700'000'000'123});
}

TEST(BenchElapsed, Truncates) {
    const Clock::time_point t{10s};
    EXPECT_EQ(bench_elapsed_ms(t, t), 0u);
    EXPECT_EQ(bench_elapsed_ms(t, t + 999us), 0u);
    EXPECT_EQ(bench_elapsed_ms(t, t + 1ms), 1u);
    // 2 s + 345,678,901 ns is 2345.678901 ms, which rounding would turn into 2346.
    EXPECT_EQ(bench_elapsed_ms(t, t + 2s + 345'678'901ns), 2345u);
    // An end before the start gives 0 instead of wrapping round to a huge unsigned number.
    EXPECT_EQ(bench_elapsed_ms(t, t - 1ns), 0u);
}

// The real workloads, once, in their order.
TEST(RunCpuBench, RealRun) {
    Progress progress;
    // Taken before the run and cut to whole milliseconds, so it serves as a lower bound for the
    // report's timestamp.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // No parts are passed, so the default workloads and clocks are used.
    auto report = run_cpu_bench(HardwareSummary{.cpu = "Test CPU", .cores = 8}, {}, progress.sink());
    ASSERT_TRUE(report.has_value());
    ASSERT_EQ(report->items.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(report->items[i].id, bench_workload_ids[i]);
        EXPECT_EQ(report->items[i].output_hash.size(), 64u);
        // Together with the length check this demands exactly 64 lowercase hex digits, which is
        // 256 bits.
        EXPECT_EQ(report->items[i].output_hash.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    // Runs the workload a second time: its output has to be the same on each run, and it has to
    // land in the item that carries its id.
    EXPECT_EQ(report->items[1].output_hash, bench_signal_hash());
    EXPECT_TRUE(report->at_ms >= static_cast<u128>(before));
    // Both versions are spelled out as literals, so changing either one means changing the
    // expectation here too.
    EXPECT_EQ(report->version, "bench-cpu-1");
    EXPECT_EQ(report->app_version, "2.1.0");
}

// ---- the report's machine facts ------------------------------------------------------------------

TEST(BenchReportFacts, FromTheHardwareSummary) {
    struct Case {
        const char* name;
        HardwareSummary hardware;
        // In the three optional fields nullopt means unknown, while 0 means known but less than
        // one whole unit; the cases keep the two apart.
        std::optional<std::uint32_t> ram_gb;
        std::optional<std::string> gpu_model;
        std::optional<std::uint32_t> vram_gb;
    };
    const std::uint64_t gib = std::uint64_t{1} << 30;
    // Sizes are cut to whole GiB. 16,777,216 * 1024 bytes is 16 GiB; the largest 64-bit byte count
    // is 17,179,869,183 GiB, too big for the field, and is held at 4,294,967,295. For GPUs 8192
    // MiB gives 8 and 1023 MiB gives 0; a missing size leaves the model name in place, and of two
    // GPUs the first listed counts, not the larger.
    const Case cases[] = {
        {"nothing known", {}, std::nullopt, std::nullopt, std::nullopt},
        {"16 GiB of memory", {.ram_bytes = 16'777'216ull * 1024}, 16, std::nullopt, std::nullopt},
        {"just under 1 GiB", {.ram_bytes = gib - 1}, 0, std::nullopt, std::nullopt},
        {"memory beyond 32 bits of GiB", {.ram_bytes = std::numeric_limits<std::uint64_t>::max()},
         std::numeric_limits<std::uint32_t>::max(), std::nullopt, std::nullopt},
        {"GPU with 8192 MiB", {.gpus = {{.name = "RTX A", .vram_mb = 8192}}}, std::nullopt, "RTX A", 8},
        {"GPU with 1023 MiB", {.gpus = {{.name = "Small", .vram_mb = 1023}}}, std::nullopt, "Small", 0},
        {"GPU without memory size", {.gpus = {{.name = "Odd"}}}, std::nullopt, "Odd", std::nullopt},
        {"first of two GPUs", {.gpus = {{.name = "First", .vram_mb = 4096}, {.name = "Second", .vram_mb = 24576}}},
         std::nullopt, "First", 4},
    };
    for (const Case& c : cases) {
        const BenchReport report = make_bench_report(c.hardware, {}, 42);
        EXPECT_EQ(report.ram_gb, c.ram_gb) << c.name;
        EXPECT_EQ(report.gpu_model, c.gpu_model) << c.name;
        EXPECT_EQ(report.vram_gb, c.vram_gb) << c.name;
    }
}

TEST(BenchReportFacts, ProcessorAndCores) {
    auto report = make_bench_report({.cpu = "AMD Ryzen 9 7950X 16-Core Processor", .cores = 32}, {}, 7);
    EXPECT_EQ(report.cpu, "AMD Ryzen 9 7950X 16-Core Processor");
    EXPECT_EQ(report.cores, 32u);
    EXPECT_TRUE(report.at_ms == 7);
    // Without a processor name the field is nullopt, not an empty text.
    EXPECT_EQ(make_bench_report({.cores = 1}, {}, 0).cpu, std::nullopt);
    // The 123 bytes above 5 GiB are dropped, and an unknown disk size stays nullopt.
    EXPECT_EQ(bench_disk_free_gb({.disk_free_bytes = (std::uint64_t{5} << 30) + 123}), 5u);
    EXPECT_EQ(bench_disk_free_gb({}), std::nullopt);
}

// ---- scores ------------------------------------------------------------------------------------------------

BenchReport report_with(std::vector<std::uint64_t> ms, std::optional<std::uint32_t> ram_gb = std::nullopt) {
    BenchReport report;
    report.ram_gb = ram_gb;
    // All items share one id and one hash; the expected scores follow from the times alone.
    for (std::uint64_t m : ms) report.items.push_back({"x", m, "h"});
    return report;
}

TEST(BenchScores, Table) {
    struct Case {
        const char* name;
        BenchReport report;
        std::optional<std::uint64_t> disk_gb;
        BenchScores expected;
    };
    // Score B, the second text, is the sum of 1000 / ms, with 0 ms taken as 1: 1000, 500 and 250
    // ms give 1 + 2 + 4 = 7. The sum is rounded once at the end: 3000, 7000 and 11000 ms give
    // 0.5670995..., so 0.567100, whereas rounding each term first would give 0.567099. The third
    // and fourth texts are memory and disk in full digits, with "0" also standing for unknown.
    const Case cases[] = {
        {"1000, 500 and 250 ms", report_with({1000, 500, 250}), std::nullopt,
         {"0", "7.000000", "0", "0", "0"}},
        {"a zero-millisecond item counts as one", report_with({0, 1000, 1000}), std::nullopt,
         {"0", "1002.000000", "0", "0", "0"}},
        {"one millisecond and zero are the same", report_with({1, 0}), std::nullopt,
         {"0", "2000.000000", "0", "0", "0"}},
        {"memory and disk", report_with({3000, 7000, 11000}, 16), 412,
         {"0", "0.567100", "16", "412", "0"}},
        {"zero memory and disk are written", report_with({2}, 0), 0, {"0", "500.000000", "0", "0", "0"}},
        {"large values", report_with({1}, 4294967295u), std::numeric_limits<std::uint64_t>::max(),
         {"0", "1000.000000", "4294967295", "18446744073709551615", "0"}},
    };
    for (const Case& c : cases) EXPECT_EQ(bench_scores(c.report, c.disk_gb), c.expected) << c.name;
}

// Score B's sum and rounding against the reference on many reports.
TEST(BenchScores, ScoreBMatchesTheReference) {
    // The fixed seed yields the same reports on each run, so a failing report number can be
    // reproduced.
    std::mt19937_64 rng(77);
    std::vector<std::vector<std::uint64_t>> reports;
    for (int k = 0; k < 500; ++k) {
        std::vector<std::uint64_t> ms;
        // One to four items, so no report becomes a blank input line.
        const int n = static_cast<int>(rng() % 4) + 1;
        for (int i = 0; i < n; ++i) {
            // The ranges mix times around the 0-to-1 rule, short times with large terms, longer
            // ones where the rounding matters, and full 64-bit values whose terms mostly vanish
            // within six decimals.
            switch (rng() % 4) {
                case 0: ms.push_back(rng() % 3); break;
                case 1: ms.push_back(rng() % 100); break;
                case 2: ms.push_back(rng() % 100'000); break;
                default: ms.push_back(rng()); break;
            }
        }
        reports.push_back(ms);
    }
    test::ScratchDir scratch;
    {
        // The inner block closes the stream, which flushes the file before the Python process
        // reads it.
        std::ofstream in(scratch / "in.txt");
        for (const auto& ms : reports) {
            for (std::size_t i = 0; i < ms.size(); ++i) in << (i ? " " : "") << ms[i];
            in << '\n';
        }
    }
    ASSERT_EQ(test::run_python_reference("bench_ref.py", {"score-b", (scratch / "in.txt").string(),
                                                           (scratch / "out.txt").string()}),
              0);
    std::istringstream lines(test::read_file(scratch / "out.txt"));
    std::string line;
    std::size_t i = 0;
    while (std::getline(lines, line)) {
        // Stops before a surplus output line could index past the reports; the count after the
        // loop catches missing lines.
        ASSERT_LT(i, reports.size());
        EXPECT_EQ(bench_scores(report_with(reports[i]), std::nullopt)[1], line) << "report " << i;
        ++i;
    }
    EXPECT_EQ(i, reports.size());
}

}  // namespace
}  // namespace tolvek
