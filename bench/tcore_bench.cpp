// T-CORE@1 run time for 100, 1,000 and 15,000 candles (the snapshot comes
// from memory: no download, no signature check), and, in the same run, the
// independent Python reference's time for the same computation on the same
// candles. Goal: the node at least 50 times faster than the reference.
//
// Then a whole run from the bytes of a signed snapshot document of at most
// 1 MiB (reading, verification, computation, both result forms) next to the
// Python reference doing the same from the same bytes; goal: 100 times
// faster. The peak of heap memory during one such run is printed.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "crypto.hpp"
#include "loopback_bench.hpp"
#include "python_reference.hpp"
#include "json.hpp"
#include "snapshot_fetch.hpp"
#include "tcore.hpp"

// Heap bytes in use, counted on every allocation, and the peak since the
// last reset: the memory a run needs shows as the peak over what was in
// use when it started.
namespace {
// Both counters are constant-initialized, so they are ready even for allocations made while other
// static objects are being constructed.
std::atomic<long long> heap_now{0};
std::atomic<long long> heap_peak{0};

// Counts the usable size of the block, not the size asked for, because counted_delete has only the
// pointer and must subtract the same number. fetch_add returns the value before the addition, so
// the size is added once more to get the new total.
void count_allocation(void* p) {
    const long long now = heap_now.fetch_add(static_cast<long long>(malloc_usable_size(p)),
                                             std::memory_order_relaxed) +
                          static_cast<long long>(malloc_usable_size(p));
    long long peak = heap_peak.load(std::memory_order_relaxed);
    // Raises the peak without losing a higher one from another thread. A failed exchange reloads
    // peak: with now at 900 and peak read as 700, a thread that stores 950 first makes the
    // exchange fail, peak becomes 950 and the loop ends.
    while (now > peak && !heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

void* counted_new(std::size_t n) {
    // malloc(0) may return null, which would be taken for lack of memory, while operator new must
    // return a non-null pointer even for zero bytes.
    void* p = std::malloc(n == 0 ? 1 : n);
    if (!p) throw std::bad_alloc();
    count_allocation(p);
    return p;
}

void counted_delete(void* p) noexcept {
    if (!p) return;
    // The size has to be read before the block is freed.
    heap_now.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}
}  // namespace

// These replace the global operators for the whole program, libraries' C++ allocations included.
// All of them must go through the same pair, so that each block from malloc ends in free and is
// counted once each way. Memory taken with malloc directly is not counted.
void* operator new(std::size_t n) { return counted_new(n); }
void* operator new[](std::size_t n) { return counted_new(n); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
// The size passed in is ignored, since the count goes by usable size.
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }

namespace {

using namespace tolvek;

// Keep these equal to the Arg values of BM_TcoreRun: main looks up each size by benchmark name,
// and one that was not benchmarked gets no ratio.
constexpr int kSizes[] = {100, 1000, 15000};

// A deterministic random walk in cents: trending, ranging and falling
// stretches, so every indicator and rule does real work. With
// `full_precision` the prices are scaled off the cent grid, so they are
// written with up to 17 significant digits, as real market data is.
std::vector<Candle> candles(int n, bool full_precision = false) {
    // The seed depends only on n, so each call with the same n gives the same walk. That is what
    // lets cases_json hand the reference the very candles BM_TcoreRun used.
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
        // The drift changes every 250 candles and repeats after 750: candles 0 to 249 rise by 40
        // cents a step, 250 to 499 have no drift, 500 to 749 fall by 35, and 750 rises again. A
        // series of 100 candles therefore sees the rising stretch only.
        const std::int64_t drift = (i / 250) % 3 == 0 ? 40 : ((i / 250) % 3 == 1 ? 0 : -35);
        const std::int64_t open = close;
        // The random part is -400 to 400 cents around the drift, and the floor of 1000 keeps the
        // low at 701 cents or more.
        close = std::max<std::int64_t>(1000, close + drift + below(801) - 400);
        const std::int64_t high = std::max(open, close) + below(300);
        const std::int64_t low = std::min(open, close) - below(300);
        // One factor for all four prices keeps their order, so high stays on top and low at the
        // bottom. For example, 4200000 cents becomes about 42000.000519 instead of 42000.
        const double scale = full_precision ? 1.0000000123456789 : 1.0;
        auto price = [scale](std::int64_t cents) { return static_cast<double>(cents) / 100.0 * scale; };
        out.push_back(Candle{1700000000000 + i * 60000LL, price(open), price(high), price(low), price(close),
                             full_precision ? (1.0 + i) / 7.0 : 1.0 + i});
    }
    return out;
}

// n must be at least 1, because as_of is taken from the last candle. The hash covers market,
// style, positioning and candles, so it is computed after all of them are set.
MarketSnapshot snapshot(int n, bool full_precision = false) {
    MarketSnapshot s;
    s.payload.format = "tolvek-snapshot-v1";
    s.payload.market = "BTC-USD";
    s.payload.style = TradeStyle::Day;
    s.payload.positioning = Positioning{0.0001, -0.03};
    s.candles = candles(n, full_precision);
    s.payload.as_of = s.candles.back().ts;
    s.payload.candle_count = n;
    s.payload.candle_hash = snapshot_candle_hash(s.payload.market, s.payload.style, s.payload.positioning, s.candles);
    return s;
}

// Builds the ticket that fits a snapshot: the input hash is its candle hash and candle_ts is its
// as_of. The style is written out as "day" and must change together with the one set in
// snapshot().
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
    // The source returns a copy of s, so the time of a run includes copying the candles. It holds
    // s by reference, so s has to outlive the package.
    const TcorePackage package([&s](const TaskInput&) -> std::expected<MarketSnapshot, SnapshotError> { return s; });
    const TaskTicket t = ticket(s);
    for (auto _ : state) {
        auto out = package.run(t);
        if (!out) state.SkipWithError("run failed");
        benchmark::DoNotOptimize(out);
    }
}
// Each argument becomes part of the reported name, such as "BM_TcoreRun/1000", which main uses as
// its key.
BENCHMARK(BM_TcoreRun)->Arg(100)->Arg(1000)->Arg(15000)->Unit(benchmark::kMillisecond);

// ---- a whole run from the bytes of a 1 MiB snapshot ---------------------------------------------

const Ed25519Seed bench_seed{4, 2, 4, 2, 4, 2};

struct SignedDocument {
    std::string text;
    std::string key_hex;
    MarketSnapshot snapshot;  // what it holds
};

// `padding` more characters in the source name, to reach a size exactly.
SignedDocument signed_document(int n, std::size_t padding = 0) {
    // The order matters: the source name and the timestamps are filled in before the identity is
    // derived from the payload, the identity is stored before the header is signed, and the text
    // is written last. A payload field changed after signing would no longer be what the signature
    // was made for.
    SignedDocument d;
    d.snapshot = snapshot(n, true);
    SnapshotPayload& p = d.snapshot.payload;
    p.source = "bench" + std::string(padding, '-');
    p.first_ts = d.snapshot.candles.front().ts;
    p.last_ts = d.snapshot.candles.back().ts;
    p.snapshot_id = snapshot_identity(p);
    const auto signature = ed25519_sign(bench_seed, as_bytes(signed_snapshot_header(p)));
    d.key_hex = to_hex(*ed25519_public_key(bench_seed));
    json::Writer w;
    w.begin_object();
    w.key("payload");
    w.begin_object();
    w.key("format"); w.string(p.format);
    w.key("snapshot_id"); w.string(p.snapshot_id);
    w.key("market"); w.string(p.market);
    w.key("style"); w.string(trade_style_name(p.style));
    w.key("as_of"); w.signed_number(p.as_of);
    w.key("source"); w.string(p.source);
    w.key("candle_count"); w.signed_number(p.candle_count);
    w.key("first_ts"); w.signed_number(p.first_ts);
    w.key("last_ts"); w.signed_number(p.last_ts);
    w.key("candle_hash"); w.string(p.candle_hash);
    w.key("positioning");
    w.begin_object();
    // Positioning is read without a test because snapshot() always sets it.
    w.key("funding_rate"); w.float_number(p.positioning->funding_rate);
    w.key("oi_change_pct"); w.float_number(p.positioning->oi_change_pct);
    w.end_object();
    w.end_object();
    w.key("signer_public_key"); w.string(d.key_hex);
    w.key("signature"); w.string(to_hex(*signature));
    w.key("candles");
    w.begin_array();
    for (const Candle& c : d.snapshot.candles) {
        w.begin_array();
        // A candle is an array without names, so the order is the format: time, open, high, low,
        // close, volume. cases_json writes the same order.
        w.signed_number(c.ts);
        for (double v : {c.open, c.high, c.low, c.close, c.volume}) w.float_number(v);
        w.end_array();
    }
    w.end_array();
    w.end_object();
    d.text = w.take();
    return d;
}

// The largest document the fetch accepts, exactly 1 MiB: as many of the
// benchmark's full-precision candles as fit, the source name padded to the
// last byte.
const SignedDocument& mib_document() {
    static const SignedDocument doc = [] {
        // A starting guess only; the loops below shrink or grow it to the largest count that fits.
        int n = 12000;
        SignedDocument d = signed_document(n);
        while (d.text.size() > SNAPSHOT_MAX_BYTES) {
            // Estimates how many candles to drop from the average size of one. With a limit of
            // 1048576, a text of 1148576 bytes at 12000 candles is 100000 over; at 95 bytes each
            // that is 1052, plus 1, leaving 10947. The added 1 makes n shrink in each round, even
            // when the excess is less than one candle.
            const auto per_candle = d.text.size() / static_cast<std::size_t>(n);
            n -= static_cast<int>((d.text.size() - SNAPSHOT_MAX_BYTES) / per_candle) + 1;
            d = signed_document(n);
        }
        // Here d holds n candles and fits. Each round builds and signs a document with one candle
        // more and keeps it if it fits too, so at the break d is the largest that does.
        while (true) {
            SignedDocument more = signed_document(n + 1);
            if (more.text.size() > SNAPSHOT_MAX_BYTES) break;
            d = std::move(more);
            ++n;
        }
        // The signature and the hashes do not change in length with the name.
        return signed_document(n, SNAPSHOT_MAX_BYTES - d.text.size());
    }();
    return doc;
}

// The package reads and checks the text each time it asks for its input, which puts that work
// inside the measured run. The only pinned key is the document's own. The document is held by
// reference and must outlive the package; the one from mib_document lives until the program ends.
TcorePackage package_over_bytes(const SignedDocument& d) {
    return TcorePackage([&d](const TaskInput&) -> std::expected<MarketSnapshot, SnapshotError> {
        const std::string_view pinned[] = {d.key_hex};
        return parse_snapshot(d.text, pinned);
    });
}

void BM_TcoreRunFromBytes_1MiB(benchmark::State& state) {
    // The first call builds and signs several documents, so it has to stay ahead of the timed
    // loop.
    const SignedDocument& d = mib_document();
    const TcorePackage package = package_over_bytes(d);
    const TaskTicket t = ticket(d.snapshot);
    for (auto _ : state) {
        auto out = package.run(t);
        if (!out) {
            state.SkipWithError(task_error_text(out.error()).c_str());
            return;
        }
        benchmark::DoNotOptimize(out);
    }
    state.counters["document_bytes"] = static_cast<double>(d.text.size());
    state.counters["candles"] = static_cast<double>(d.snapshot.candles.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.text.size()));
}
BENCHMARK(BM_TcoreRunFromBytes_1MiB)->Unit(benchmark::kMillisecond);

std::string cases_json() {
    json::Writer w;
    w.begin_array();
    for (int n : kSizes) {
        const MarketSnapshot s = snapshot(n);
        w.begin_object();
        w.key("id");
        // The size in decimal is the id, and python_seconds and main find the reference's time
        // under that same text.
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
    // mkdtemp replaces the X characters in place, so dir holds the real folder name only after
    // this call.
    if (!::mkdtemp(dir.data())) return {};
    const std::string file = dir + "/cases.json";
    {
        // The inner block closes the stream, which writes out what it still buffers before the
        // reference opens the file.
        std::ofstream out(file, std::ios::binary);
        out << cases_json();
    }
    const std::string text =
        tolvek::bench::python_reference_output("tcore_ref.py", {"time", file, "5"}).value_or(std::string());
    std::filesystem::remove_all(dir);
    std::map<std::string, double> out;
    // When the reference fails the text is empty, and anything but a JSON object leaves the map
    // empty. main then prints "unavailable" instead of stopping.
    auto value = json::read_document<nlohmann::json>(text);
    if (!value || !value->is_object()) return out;
    for (const auto& [k, v] : value->items())
        if (v.is_number()) out[k] = v.get<double>();
    return out;
}

}  // namespace

// The benchmarks run first, because both comparisons below take the node's times from the
// recorder. A missed goal or an absent reference is only printed; the exit status is 1 just for
// unknown arguments.
int main(int argc, char** argv) {
    tolvek::bench::Recorder recorder;
    if (!tolvek::bench::run_benchmarks(argc, argv, recorder)) return 1;

    // One whole run from the bytes: its output and the heap it needed.
    const SignedDocument& big = mib_document();
    const TcorePackage big_package = package_over_bytes(big);
    const TaskTicket big_ticket = ticket(big.snapshot);
    // Taken once the document, package and ticket exist, so their memory belongs to the baseline
    // and not to the run.
    const long long heap_before = heap_now.load();
    // Without this reset the peak would still be the one left by the benchmarks and by building
    // the documents.
    heap_peak.store(heap_before);
    const auto big_out = big_package.run(big_ticket);
    // Read right after the run, before later allocations can raise the peak.
    const long long heap_run_peak = heap_peak.load() - heap_before;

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
        // The reference reports seconds, while the recorder holds milliseconds, the unit the
        // benchmark was registered with. For example, 0.25 s against 2 ms gives 250 / 2 = 125x.
        const double py_ms = ref->second * 1000.0;
        const double ratio = py_ms / node->second;
        std::printf("%8d %14.4f %14.4f %9.1fx%s\n", n, node->second, py_ms, ratio, ratio >= 50.0 ? "" : "  (below goal)");
    }

    // The Python reference over the same bytes, from parsing to the output.
    std::string dir = (std::filesystem::temp_directory_path() / "tolvek-bench-XXXXXX").string();
    // Stays at -1 if the folder, the script or its output fails, which the report below shows as
    // "unavailable".
    double py_seconds = -1;
    std::string py_hash;
    if (::mkdtemp(dir.data())) {
        const std::string file = dir + "/snapshot.json";
        {
            std::ofstream out(file, std::ios::binary);
            out << big.text;
        }
        const std::string text = tolvek::bench::python_reference_output(
                                     "snapshot_sign.py",
                                     {"run-time", file, big.key_hex, big.snapshot.payload.market,
                                      std::string(trade_style_name(big.snapshot.payload.style)),
                                      std::to_string(big.snapshot.payload.as_of), "2"})
                                     .value_or(std::string());
        std::filesystem::remove_all(dir);
        auto value = json::read_document<nlohmann::json>(text);
        // Indexing a missing key of this non-const object yields null, which is not a number, so
        // an answer without "seconds" is passed over.
        if (value && value->is_object() && (*value)["seconds"].is_number()) {
            py_seconds = (*value)["seconds"].get<double>();
            py_hash = (*value)["output_hash"].get<std::string>();
        }
    }
    std::printf("\nA whole T-CORE@1 run from the bytes of a %zu-byte snapshot (%zu candles): reading, verification,\n"
                "computation and both result forms, against the Python reference from the same bytes (goal >= 100x)\n",
                big.text.size(), big.snapshot.candles.size());
    // This benchmark has no argument, so its name carries no size suffix.
    const auto node = recorder.ms.find("BM_TcoreRunFromBytes_1MiB");
    if (node == recorder.ms.end() || py_seconds < 0) {
        std::printf("  node: %s, python: %s\n", node == recorder.ms.end() ? "not run" : "ok",
                    py_seconds < 0 ? "unavailable" : "ok");
    } else {
        const double ratio = py_seconds * 1000.0 / node->second;
        std::printf("  node %.3f ms, python %.1f ms: %.1fx%s\n", node->second, py_seconds * 1000.0, ratio,
                    ratio >= 100.0 ? "" : "  (below goal)");
    }
    // Comparing the hashes shows whether both sides computed the same output from the same bytes,
    // without which the ratio would mean little.
    if (big_out) {
        std::printf("  output hash %s (python: %s)\n", big_out->output_hash.c_str(),
                    py_hash.empty() ? "-" : py_hash == big_out->output_hash ? "the same" : "DIFFERENT");
    } else {
        std::printf("  the run failed: %s\n", task_error_text(big_out.error()).c_str());
    }
    std::printf("  peak heap during one run: %.1f KiB over the %.1f KiB in use before it (document %.1f KiB)\n",
                static_cast<double>(heap_run_peak) / 1024.0, static_cast<double>(heap_before) / 1024.0,
                static_cast<double>(big.text.size()) / 1024.0);
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in KiB, so one division yields MiB. It is the peak of the whole
    // process, benchmarks included, not of the single run above.
    std::printf("  peak resident size of this benchmark process: %.1f MiB\n",
                static_cast<double>(usage.ru_maxrss) / 1024.0);
    return 0;
}
