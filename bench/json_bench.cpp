// Reading a lease grant of about 1 MiB (many tickets with nested params):
// the node's one-pass record reader next to nlohmann::json parsing the same
// bytes into a tree. And reading a market snapshot document of at most
// 1 MiB straight into candle structs next to nlohmann::json parsing it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "json.hpp"
#include "snapshot.hpp"
#include "snapshot_fetch.hpp"
#include "tickets.hpp"

namespace {

// The document from make_grant also carries server_time and unused, which have no field here, so
// the reader must get past them without storing anything.
struct Grant {
    std::vector<tolvek::TaskTicket> tickets;
    std::vector<tolvek::VerificationTicket> verifications;
    std::vector<tolvek::LivenessChallenge> liveness;
};

}  // namespace

// A specialization has to be declared in a namespace that encloses the primary template, so this
// one stands outside the unnamed namespace although Grant itself is inside it. It must also come
// before the first use of read_document<Grant>.
template <> struct tolvek::json::record<Grant> {
    static constexpr std::string_view name = "Grant";
    static constexpr auto members = std::to_array<Member<Grant>>({
        field<&Grant::tickets>("tickets", Presence::Default),
        field<&Grant::verifications>("verifications", Presence::Default),
        field<&Grant::liveness>("liveness", Presence::Default),
    });
};

namespace {

// Appends whole tickets until the text reaches 1 MiB. The size is tested before each ticket, so
// the result passes 1 MiB by at most about one ticket and the closing text.
std::string make_grant() {
    std::string doc = R"({"server_time":"2026-12-17T03:18:28Z","unused":{"a":[1,2,3]},"tickets":[)";
    for (int i = 0; doc.size() < (1u << 20); ++i) {
        // The comma goes before each ticket but the first, since JSON allows none after the last
        // element.
        if (i) doc += ',';
        std::string n = std::to_string(i);
        doc += R"({"lease_id":"lease-)" + n + R"(","task_id":"task-)" + n +
               R"(","task":"T-CORE@1","package":{"name":"t-core","version":"1.0.0","sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},)"
               R"("input":{"url":"https://snapshots.example/s/)" + n +
               R"(.json","snapshot_hash":"2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae"},)"
               R"("params":{"symbol":"BTC-USD","interval":"1h","windows":[5,13,21,55],"thresholds":{"rsi_low":30.5,"rsi_high":70.25,"flags":[true,false,null]}},)"
               R"("deadline":"2026-12-17T03:28:28Z","check":"exact_hash","jobtime_unit_s":60})";
    }
    doc += R"(],"verifications":[],"liveness":[]})";
    return doc;
}

// Built on the first call and kept, so both grant benchmarks read the same bytes, and building
// them stays outside the timed loops.
const std::string& grant() {
    static const std::string doc = make_grant();
    return doc;
}

// The result is destroyed at the end of each iteration, so the time covers freeing the tickets as
// well as reading them. The tree benchmark below is timed the same way.
void BM_RecordReader(benchmark::State& state) {
    const std::string& doc = grant();
    for (auto _ : state) {
        auto g = tolvek::json::read_document<Grant>(doc);
        if (!g) state.SkipWithError(g.error().text().c_str());
        benchmark::DoNotOptimize(g);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_RecordReader)->Unit(benchmark::kMillisecond);

void BM_NlohmannTree(benchmark::State& state) {
    const std::string& doc = grant();
    for (auto _ : state) {
        auto j = nlohmann::json::parse(doc);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_NlohmannTree)->Unit(benchmark::kMillisecond);

// ---- a market snapshot document ---------------------------------------------------------------

// Candles of a random walk in cents, as many as fit in 1 MiB; the payload's
// hashes and signature are placeholders (reading does not check them).
const std::string& snapshot_document() {
    static const std::string doc = [] {
        std::string out =
            R"({"payload":{"format":"tolvek-snapshot-v1","snapshot_id":"00000000000000000000000000000000",)"
            R"("market":"BTC-USD","style":"swing","as_of":1700000000000,"source":"bench","candle_count":0,)"
            R"("first_ts":0,"last_ts":0,"candle_hash":"","positioning":{"funding_rate":0.0001,"oi_change_pct":-0.0325}},)"
            R"("signer_public_key":"","signature":"","candles":[)";
        // The fixed seed gives the same document in each run. It must not be zero, because these
        // shifts and xors would then yield zero forever.
        std::uint64_t x = 0x9E3779B97F4A7C15ULL;
        // Returns a value from 0 to m - 1; m must be positive.
        const auto below = [&x](std::int64_t m) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            return static_cast<std::int64_t>(x % static_cast<std::uint64_t>(m));
        };
        std::int64_t close = 4200000;
        for (int i = 0;; ++i) {
            const std::int64_t open = close;
            // The step is -400 to 400 cents. The floor of 1000 keeps prices positive: with open
            // and close at 1000, the low is at least 1000 - 299 = 701 cents.
            close = std::max<std::int64_t>(1000, close + below(801) - 400);
            const std::int64_t high = std::max(open, close) + below(300);
            const std::int64_t low = std::min(open, close) - below(300);
            // Each candle gets a writer of its own, so its length is known before it is added to
            // the document.
            tolvek::json::Writer w;
            w.begin_array();
            w.signed_number(1700000000000 + i * 60000LL);
            for (std::int64_t v : {open, high, low, close}) w.float_number(static_cast<double>(v) / 100.0);
            w.float_number(static_cast<double>(below(50000000)) / 10000.0);
            w.end_array();
            const std::string candle = (i ? "," : "") + w.take();
            // The 2 keeps room for the closing "]}". This is the loop's only exit, and the candle
            // that would pass the limit is dropped whole.
            if (out.size() + candle.size() + 2 > tolvek::SNAPSHOT_MAX_BYTES) break;
            out += candle;
        }
        out += "]}";
        return out;
    }();
    return doc;
}

void BM_SnapshotRecordReader_1MiB(benchmark::State& state) {
    const std::string& doc = snapshot_document();
    std::size_t candles = 0;
    for (auto _ : state) {
        auto parts = tolvek::read_snapshot_parts(doc);
        // Two things can be absent: the whole result when reading fails, or just its candles. Both
        // are tested before the size is taken.
        if (!parts || !parts->candles) {
            state.SkipWithError("the snapshot document does not read");
            return;
        }
        candles = parts->candles->size();
        benchmark::DoNotOptimize(parts);
    }
    state.counters["candles"] = static_cast<double>(candles);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_SnapshotRecordReader_1MiB)->Unit(benchmark::kMillisecond);

void BM_SnapshotNlohmannTree_1MiB(benchmark::State& state) {
    const std::string& doc = snapshot_document();
    for (auto _ : state) {
        auto j = nlohmann::json::parse(doc);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_SnapshotNlohmannTree_1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
