// T-CORE@1 run time for 100, 1,000 and 15,000 candles (the snapshot comes
// from memory: no download, no signature check), and, in the same run, the
// independent Python reference's time for the same computation on the same
// candles. Goal: the node at least 50 times faster than the reference.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "json.hpp"
#include "tcore.hpp"

namespace {

using namespace tolvek;

constexpr int kSizes[] = {100, 1000, 15000};

// A deterministic random walk in cents: trending, ranging and falling
// stretches, so every indicator and rule does real work.
std::vector<Candle> candles(int n) {
    std::uint64_t x = 0x9E3779B97F4A7C15ULL + static_cast<std::uint64_t>(n);
    auto below = [&x](std::int64_t m) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return static_cast<std::int64_t>(x % static_cast<std::uint64_t>(m));
    };
    std::vector<Candle> out;
    std::int64_t close = 4200000;
    for (int i = 0; i < n; ++i) {
        const std::int64_t drift = (i / 250) % 3 == 0 ? 40 : ((i / 250) % 3 == 1 ? 0 : -35);
        const std::int64_t open = close;
        close = std::max<std::int64_t>(1000, close + drift + below(801) - 400);
        const std::int64_t high = std::max(open, close) + below(300);
        const std::int64_t low = std::min(open, close) - below(300);
        out.push_back(Candle{1700000000000 + i * 60000LL, static_cast<double>(open) / 100.0,
                             static_cast<double>(high) / 100.0, static_cast<double>(low) / 100.0,
                             static_cast<double>(close) / 100.0, 1.0 + i});
    }
    return out;
}

MarketSnapshot snapshot(int n) {
    MarketSnapshot s;
    s.payload.format = "tolvek-snapshot-v1";
    s.payload.market = "BTC-USD";
    s.payload.style = TradeStyle::Day;
    s.payload.positioning = Positioning{0.0001, -0.03};
    s.candles = candles(n);
    s.payload.as_of = s.candles.back().ts;
    s.payload.candle_count = n;
    s.payload.candle_hash = snapshot_candle_hash(s.payload.market, s.payload.style, s.payload.positioning, s.candles);
    return s;
}

TaskTicket ticket(const MarketSnapshot& s) {
    TaskTicket t;
    t.task = "T-CORE@1";
    t.package = tcore_package_identity();
    t.check = "exact_hash";
    t.input = TaskInput{"https://snapshots.example/s.json", s.payload.candle_hash};
    t.params = {{"market", s.payload.market}, {"style", "day"}, {"candle_ts", s.payload.as_of}};
    return t;
}

void BM_TcoreRun(benchmark::State& state) {
    const MarketSnapshot s = snapshot(static_cast<int>(state.range(0)));
    const TcorePackage package([&s](const TaskInput&) -> std::expected<MarketSnapshot, SnapshotError> { return s; });
    const TaskTicket t = ticket(s);
    for (auto _ : state) {
        auto out = package.run(t);
        if (!out) state.SkipWithError("run failed");
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_TcoreRun)->Arg(100)->Arg(1000)->Arg(15000)->Unit(benchmark::kMillisecond);

// Keeps the real time per run of every benchmark as it is reported.
class Recorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred) ms[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    std::map<std::string, double> ms;
};

std::string cases_json() {
    json::Writer w;
    w.begin_array();
    for (int n : kSizes) {
        const MarketSnapshot s = snapshot(n);
        w.begin_object();
        w.key("id");
        w.string(std::to_string(n));
        w.key("market");
        w.string(s.payload.market);
        w.key("style");
        w.string(trade_style_name(s.payload.style));
        w.key("positioning");
        w.begin_object();
        w.key("funding_rate");
        w.float_number(s.payload.positioning->funding_rate);
        w.key("oi_change_pct");
        w.float_number(s.payload.positioning->oi_change_pct);
        w.end_object();
        w.key("candles");
        w.begin_array();
        for (const Candle& c : s.candles) {
            w.begin_array();
            w.signed_number(c.ts);
            for (double v : {c.open, c.high, c.low, c.close, c.volume}) w.float_number(v);
            w.end_array();
        }
        w.end_array();
        w.end_object();
    }
    w.end_array();
    return w.take();
}

// Seconds per run of the reference for each size, keyed by size; empty when
// the reference cannot be run.
std::map<std::string, double> python_seconds() {
    std::string dir = (std::filesystem::temp_directory_path() / "tolvek-bench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) return {};
    const std::string file = dir + "/cases.json";
    {
        std::ofstream out(file, std::ios::binary);
        out << cases_json();
    }
    const std::string command = std::string("'") + TOLVEK_PYTHON + "' '" + TOLVEK_REFERENCE_DIR +
                                "/tcore_ref.py' time '" + file + "' 5";
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
        ::pclose(pipe);
    }
    std::filesystem::remove_all(dir);
    std::map<std::string, double> out;
    auto value = json::read_document<nlohmann::json>(text);
    if (!value || !value->is_object()) return out;
    for (const auto& [k, v] : value->items())
        if (v.is_number()) out[k] = v.get<double>();
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();

    const auto python = python_seconds();
    std::printf("\nT-CORE@1 against the Python reference (same candles, no download; goal >= 50x)\n");
    std::printf("%8s %14s %14s %10s\n", "candles", "node ms", "python ms", "speed-up");
    for (int n : kSizes) {
        const auto node = recorder.ms.find("BM_TcoreRun/" + std::to_string(n));
        const auto ref = python.find(std::to_string(n));
        if (node == recorder.ms.end() || ref == python.end()) {
            std::printf("%8d %14s %14s %10s\n", n, node == recorder.ms.end() ? "-" : "ok",
                        ref == python.end() ? "unavailable" : "ok", "-");
            continue;
        }
        const double py_ms = ref->second * 1000.0;
        const double ratio = py_ms / node->second;
        std::printf("%8d %14.4f %14.4f %9.1fx%s\n", n, node->second, py_ms, ratio, ratio >= 50.0 ? "" : "  (below goal)");
    }
    return 0;
}
