// Canonical encoding and hashing of a market snapshot of 15,000 candles next
// to raw SHA-256 over the same number of bytes (the goal: the canonical hash
// runs at 0.8 of raw SHA-256 or better), canonical JSON, and the full
// verification of one snapshot document.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "canonical.hpp"
#include "crypto.hpp"
#include "json.hpp"
#include "snapshot.hpp"

namespace {

using namespace tolvek;

// Sizes every fixture below, and the number is repeated in several benchmark names, so the two
// must change together. It must stay above zero, because document() takes front() and back() of
// the list.
constexpr std::size_t candle_count = 15000;

// Walks a price from 42000, each candle opening at the close before it. The fixed seed gives a
// build the same list on every run. The draws are taken in the order step, high wick, low wick,
// volume, so adding or reordering one changes every later candle, and with them the bytes and the
// hash.
std::vector<Candle> make_candles() {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> step(-0.01, 0.01);
    std::uniform_real_distribution<double> wick(0.0, 0.004);
    std::uniform_real_distribution<double> volume(1.0, 5000.0);
    std::vector<Candle> out;
    double price = 42000.0;
    for (std::size_t i = 0; i < candle_count; ++i) {
        Candle c;
        c.ts = 1700000000000 + static_cast<std::int64_t>(i) * 60000;
        c.open = std::round(price * 100.0) / 100.0;
        c.close = std::round(c.open * (1.0 + step(rng)) * 100.0) / 100.0;
        // The wick factor is never below 1 here and never above 1 for the low, and rounding to
        // cents keeps order, so low <= open, close <= high always holds. With open 42000, close
        // 42100 and both wicks 0.002, high is 42184.20 and low is 41916.00.
        c.high = std::round(std::max(c.open, c.close) * (1.0 + wick(rng)) * 100.0) / 100.0;
        c.low = std::round(std::min(c.open, c.close) * (1.0 - wick(rng)) * 100.0) / 100.0;
        c.volume = std::round(volume(rng) * 10000.0) / 10000.0;
        out.push_back(c);
        price = c.close;
    }
    return out;
}

// Built on the first call and kept for the rest of the program, so the references and spans taken
// from it stay valid and all the benchmarks work on one list.
const std::vector<Candle>& candles() {
    static const std::vector<Candle> list = make_candles();
    return list;
}

// The candle set as snapshot_candle_hash hashes it.
CanonValue candle_set() {
    CanonValue rows = CanonValue::array();
    for (const Candle& c : candles()) {
        // The columns are positional: ts, open, high, low, close, volume. document() writes its
        // rows in the same order, and a swap here would change the hash without any type error.
        rows.push(CanonValue::array({CanonValue::integer(c.ts), CanonValue::real(c.open), CanonValue::real(c.high),
                                     CanonValue::real(c.low), CanonValue::real(c.close),
                                     CanonValue::real(c.volume)}));
    }
    // These values repeat the arguments that the benchmarks below pass to snapshot_candle_hash:
    // the same market, style, funding rate and open interest change. Change one side alone and the
    // equality check in BM_SnapshotCandleHashVsRawSha256 stops that benchmark.
    CanonValue object = CanonValue::object();
    object.add("market", CanonValue::string("BTC-USD"))
        .add("style", CanonValue::string("swing"))
        .add("positioning", positioning_value(Positioning{0.0001, -0.0325}))
        .add("candles", std::move(rows));
    return object;
}

const CanonValue& tree() {
    static const CanonValue value = candle_set();
    return value;
}

// The canonical encoding of tree(), made once. It is the input for the raw SHA-256 runs, and its
// size is the byte count behind the throughput figures of the candle hash benchmarks, which is
// what makes those figures comparable.
const std::string& encoded() {
    static const std::string bytes = [] {
        std::string out;
        canonical_bytes(tree(), out);
        return out;
    }();
    return bytes;
}

void BM_CanonicalHash_15000Candles(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(canonical_hash(tree()));
    // Counts encoded bytes, not the memory the tree takes up, so the rate can be set directly
    // against BM_RawSha256_SameByteCount.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded().size()));
    state.counters["bytes"] = static_cast<double>(encoded().size());
}
BENCHMARK(BM_CanonicalHash_15000Candles)->Unit(benchmark::kMicrosecond);

void BM_RawSha256_SameByteCount(benchmark::State& state) {
    // Fetched ahead of the loop so that building the tree and encoding it stay out of the measured
    // time.
    const std::string& bytes = encoded();
    for (auto _ : state) benchmark::DoNotOptimize(sha256(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_RawSha256_SameByteCount)->Unit(benchmark::kMicrosecond);

void BM_CanonicalBytesOnly_15000Candles(benchmark::State& state) {
    // Lives outside the loop so that later iterations reuse the capacity grown by the first,
    // leaving the encoding itself to be measured rather than repeated allocation.
    std::string out;
    for (auto _ : state) {
        out.clear();
        canonical_bytes(tree(), out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded().size()));
}
BENCHMARK(BM_CanonicalBytesOnly_15000Candles)->Unit(benchmark::kMicrosecond);

// Both in one loop, alternating, so the ratio is read off one line.
void BM_CanonicalHashVsRawSha256(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    // This call also builds tree() and candles(), so none of that one-time work lands between t0
    // and t1 in the first iteration.
    const std::string& bytes = encoded();
    clock::duration canonical{}, raw{};
    for (auto _ : state) {
        // The two intervals share t1 and follow each other directly, so a change in processor
        // speed or load during the run weighs on both sides about equally.
        const auto t0 = clock::now();
        benchmark::DoNotOptimize(canonical_hash(tree()));
        const auto t1 = clock::now();
        benchmark::DoNotOptimize(sha256(bytes));
        const auto t2 = clock::now();
        canonical += t1 - t0;
        raw += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations()) * static_cast<double>(bytes.size());
    const double canonical_s = std::chrono::duration<double>(canonical).count();
    const double raw_s = std::chrono::duration<double>(raw).count();
    state.counters["canonical_MBps"] = n / canonical_s / 1e6;
    state.counters["raw_sha_MBps"] = n / raw_s / 1e6;
    // Both sides handle the same n bytes, so the inverse ratio of times is the ratio of
    // throughputs. With 1.0 s for canonical and 0.8 s for raw, the result is 0.8.
    state.counters["ratio"] = raw_s / canonical_s;
}
BENCHMARK(BM_CanonicalHashVsRawSha256)->Unit(benchmark::kMicrosecond);

// Building the tree from the candles as well (what verification does).
void BM_SnapshotCandleHash_15000Candles(benchmark::State& state) {
    const std::optional<Positioning> positioning = Positioning{0.0001, -0.0325};
    for (auto _ : state)
        benchmark::DoNotOptimize(snapshot_candle_hash("BTC-USD", TradeStyle::Swing, positioning, candles()));
    // The function is given structs, but the rate is still stated in canonical bytes, to match the
    // other hash benchmarks.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded().size()));
}
BENCHMARK(BM_SnapshotCandleHash_15000Candles)->Unit(benchmark::kMicrosecond);

// The candle hash straight from the candle structs, alternating with raw
// SHA-256 over the same canonical bytes, so the ratio is read off one line
// (goal: ratio >= 0.8).
void BM_SnapshotCandleHashVsRawSha256(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    const std::optional<Positioning> positioning = Positioning{0.0001, -0.0325};
    const std::string& bytes = encoded();
    // Runs once, before any timing. The ratio only means something if both sides hash the same
    // bytes, so a mismatch ends the benchmark with an error instead of reporting a figure.
    if (sha256_hex(bytes) != snapshot_candle_hash("BTC-USD", TradeStyle::Swing, positioning, candles())) {
        state.SkipWithError("the candle hash is not the hash of the canonical bytes");
        return;
    }
    clock::duration canonical{}, raw{};
    for (auto _ : state) {
        const auto t0 = clock::now();
        benchmark::DoNotOptimize(snapshot_candle_hash("BTC-USD", TradeStyle::Swing, positioning, candles()));
        const auto t1 = clock::now();
        benchmark::DoNotOptimize(sha256(bytes));
        const auto t2 = clock::now();
        canonical += t1 - t0;
        raw += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations()) * static_cast<double>(bytes.size());
    const double canonical_s = std::chrono::duration<double>(canonical).count();
    const double raw_s = std::chrono::duration<double>(raw).count();
    state.counters["candle_hash_MBps"] = n / canonical_s / 1e6;
    state.counters["raw_sha_MBps"] = n / raw_s / 1e6;
    state.counters["ratio"] = raw_s / canonical_s;
}
BENCHMARK(BM_SnapshotCandleHashVsRawSha256)->Unit(benchmark::kMicrosecond);

// ---- a whole snapshot document ---------------------------------------------------------------

const Ed25519Seed bench_seed{9, 8, 7, 6, 5, 4, 3, 2, 1};

// A snapshot as JSON text, with the hex public key of the seed that signed it. The readers below
// pin key_hex, so both must come from the same seed.
struct Document {
    std::string key_hex;
    std::string text;
};

const Document& document() {
    static const Document doc = [] {
        SnapshotPayload p;
        p.format = "tolvek-snapshot-v1";
        p.market = "BTC-USD";
        p.style = TradeStyle::Swing;
        p.as_of = candles().back().ts;
        p.source = "bench";
        p.candle_count = static_cast<std::int64_t>(candles().size());
        p.first_ts = candles().front().ts;
        p.last_ts = candles().back().ts;
        p.positioning = Positioning{0.0001, -0.0325};
        // The order matters from here on: the candle hash goes into p first, then the identity is
        // computed from p, and the header to sign is taken last. A payload field changed after
        // these calls would not be reflected in them.
        p.candle_hash = snapshot_candle_hash(p.market, p.style, p.positioning, candles());
        p.snapshot_id = snapshot_identity(p);
        const auto signature = ed25519_sign(bench_seed, as_bytes(signed_snapshot_header(p)));
        const auto public_key = ed25519_public_key(bench_seed);

        json::Writer w;
        w.begin_object();
        w.key("payload");
        w.begin_object();
        w.key("format"); w.string(p.format);
        w.key("snapshot_id"); w.string(p.snapshot_id);
        w.key("market"); w.string(p.market);
        // Written as a literal, so it has to agree with the TradeStyle::Swing set in p.style,
        // which went into the candle hash.
        w.key("style"); w.string("swing");
        w.key("as_of"); w.signed_number(p.as_of);
        w.key("source"); w.string(p.source);
        w.key("candle_count"); w.signed_number(p.candle_count);
        w.key("first_ts"); w.signed_number(p.first_ts);
        w.key("last_ts"); w.signed_number(p.last_ts);
        w.key("candle_hash"); w.string(p.candle_hash);
        w.key("positioning");
        w.begin_object();
        w.key("funding_rate"); w.float_number(p.positioning->funding_rate);
        w.key("oi_change_pct"); w.float_number(p.positioning->oi_change_pct);
        w.end_object();
        w.end_object();
        w.key("signer_public_key"); w.string(to_hex(*public_key));
        w.key("signature"); w.string(to_hex(*signature));
        w.key("candles");
        w.begin_array();
        for (const Candle& c : candles()) {
            w.begin_array();
            w.signed_number(c.ts);
            w.float_number(c.open);
            w.float_number(c.high);
            w.float_number(c.low);
            w.float_number(c.close);
            w.float_number(c.volume);
            w.end_array();
        }
        w.end_array();
        w.end_object();
        return Document{to_hex(*public_key), w.take()};
    }();
    return doc;
}

// Verification of an already parsed document.
void BM_ReadSnapshot_15000Candles(benchmark::State& state) {
    // Parsed once outside the loop, which also builds the document, so only read_snapshot and the
    // release of its result are timed.
    const auto parsed = json::read_document<nlohmann::json>(document().text);
    if (!parsed) {
        state.SkipWithError("the benchmark document does not parse");
        return;
    }
    // Holds a view into the static document's string, which outlives the loop.
    const std::string_view pinned[] = {document().key_hex};
    for (auto _ : state) {
        auto snapshot = read_snapshot(*parsed, pinned);
        if (!snapshot) {
            state.SkipWithError("the benchmark document does not verify");
            return;
        }
        benchmark::DoNotOptimize(snapshot->candles.data());
    }
    state.counters["document_bytes"] = static_cast<double>(document().text.size());
}
BENCHMARK(BM_ReadSnapshot_15000Candles)->Unit(benchmark::kMillisecond);

// Parsing the text with the node's reader, then verifying.
void BM_ParseAndReadSnapshot_15000Candles(benchmark::State& state) {
    const std::string_view pinned[] = {document().key_hex};
    for (auto _ : state) {
        // Parsing happens inside the loop here, so the gap between this time and
        // BM_ReadSnapshot_15000Candles is roughly the cost of parsing and of freeing the parsed
        // tree.
        const auto parsed = json::read_document<nlohmann::json>(document().text);
        if (!parsed) {
            state.SkipWithError("the benchmark document does not parse");
            return;
        }
        auto snapshot = read_snapshot(*parsed, pinned);
        if (!snapshot) {
            state.SkipWithError("the benchmark document does not verify");
            return;
        }
        benchmark::DoNotOptimize(snapshot->candles.data());
    }
    // Counts bytes of JSON text, so this rate is not on the same scale as the hash benchmarks,
    // which count canonical bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().text.size()));
}
BENCHMARK(BM_ParseAndReadSnapshot_15000Candles)->Unit(benchmark::kMillisecond);

// Canonical JSON of the parsed document (the benchmark workload's form).
void BM_CanonicalJson_SnapshotDocument(benchmark::State& state) {
    const auto parsed = json::read_document<nlohmann::json>(document().text);
    if (!parsed) {
        state.SkipWithError("the benchmark document does not parse");
        return;
    }
    // Keeps the output length for use after the loop. Each iteration encodes the same parsed
    // document, so the last length stands for them all, and the rate is in bytes produced, not
    // bytes parsed.
    std::size_t size = 0;
    for (auto _ : state) {
        const std::string text = canonical_json(*parsed);
        size = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_CanonicalJson_SnapshotDocument)->Unit(benchmark::kMicrosecond);

}  // namespace
