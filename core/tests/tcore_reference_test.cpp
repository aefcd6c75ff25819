// T-CORE@1 against its independent Python reference: over the case table
// (size thresholds, every rule branch, positioning blocks, flat runs, input
// faults, 15,000 candles) the snapshot hash, features hash, output hash and
// output document bytes must be identical.
//
// TcoreDigest also writes the hashes to the file named by
// TOLVEK_TCORE_DIGEST_FILE, so that scripts/test.sh can compare an
// unoptimised build with an optimised one.
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <limits>
#include <optional>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "canonical.hpp"
#include "crypto.hpp"
#include "json.hpp"
#include "support/python_reference.hpp"
#include "support/scratch.hpp"
#include "support/tcore_cases.hpp"
#include "tcore_result.hpp"
#include "tcore_indicators.hpp"
#include "tcore_rules.hpp"
#include "snapshot.hpp"

namespace tolvek {
namespace {

// Runs the same input through the C++ computation and its Python reference and compares hashes,
// bytes and chosen rules as text. The input goes out as a JSON file in a scratch folder, and the
// script's answer comes back with one JSON document per line. The table test and the digest test
// both use compute(), which flattens either kind of outcome into these strings, with "" for
// whatever does not apply. The number-form test skips the computation and gives made-up candles
// and rows straight to the two hash functions. The digest test repeats the table on several
// threads and expects the same text each time.
struct Computed {
    std::string snapshot_hash;
    std::string features_hash;  // "" for invalid input
    std::string output_hash;
    std::string output;  // compact JSON bytes of the output document
    std::string rule;
    std::string direction;
    std::string blocked;
    std::string invalid;  // "reason:index"
};

// Turns the outcome into plain strings that can be compared with the reference and with the case
// table. An input fault is a regular outcome here, not an error, and has an output hash and
// document like any other.
Computed compute(const test::TcoreCase& c) {
    auto outcome = tcore_compute(c.market, c.style, c.positioning, c.candles);
    // The ASSERT macros return without a value and cannot stand in a function that returns one, so
    // a failure is recorded here and an empty result handed back.
    EXPECT_TRUE(outcome.has_value()) << c.id;
    if (!outcome) return {};
    Computed out;
    out.output_hash = tcore_output_hash(*outcome);
    out.output = json::to_compact(tcore_output_document(*outcome));
    if (const auto* done = std::get_if<TcoreComputed>(&*outcome)) {
        out.snapshot_hash = done->snapshot_hash;
        out.features_hash = done->features_hash;
        // The candidate and the blocking reason are looked at separately, so a result may fill
        // either, both or neither of them.
        if (done->candidate) {
            out.rule = std::string(done->candidate->rule_id);
            out.direction = std::string(direction_name(done->candidate->direction));
        }
        if (done->blocked_reason) out.blocked = std::string(blocked_reason_name(*done->blocked_reason));
    } else {
        const auto& bad = std::get<TcoreInvalidInput>(*outcome);
        out.snapshot_hash = bad.snapshot_hash;
        // Joins the fault and the position of the candle with a colon, the form that
        // expect_invalid has in the case table.
        out.invalid = std::string(domain_violation_name(bad.reason)) + ":" + std::to_string(bad.candle_index);
    }
    return out;
}

// The reference writes null where Computed has "", so both must come out as the same text.
std::string text_or_empty(const nlohmann::json& value) { return value.is_string() ? value.get<std::string>() : ""; }

TEST(TcoreReference, MatchesPythonOverCaseTable) {
    const std::vector<test::TcoreCase> cases = test::tcore_cases();
    test::ScratchDir dir;
    test::write_file(dir / "cases.json", test::tcore_cases_json(cases));
    ASSERT_EQ(test::run_python_reference(
                  "tcore_ref.py", {"run", (dir / "cases.json").string(), (dir / "reference.jsonl").string()}),
              0);

    // Keyed by id, so the order of the reference's lines does not matter in this test.
    std::map<std::string, nlohmann::json> reference;
    std::istringstream lines(test::read_file(dir / "reference.jsonl"));
    for (std::string line; std::getline(lines, line);) {
        auto record = json::read_document<nlohmann::json>(line);
        ASSERT_TRUE(record.has_value()) << line;
        // The id is copied out first because the record it lies in is moved away on the next line.
        const std::string id = (*record)["id"].get<std::string>();
        reference[id] = std::move(*record);
    }
    // A missing line and a repeated id both make the map smaller than the table, so neither goes
    // unnoticed.
    ASSERT_EQ(reference.size(), cases.size());

    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const Computed got = compute(c);
        const nlohmann::json& want = reference.at(c.id);
        EXPECT_EQ(got.snapshot_hash, want["snapshot_hash"].get<std::string>());
        EXPECT_EQ(got.features_hash, text_or_empty(want["features_hash"]));
        EXPECT_EQ(got.output_hash, want["output_hash"].get<std::string>());
        EXPECT_EQ(got.output, want["output"].get<std::string>());
        // The bytes sent are the canonical JSON of the document.
        auto outcome = tcore_compute(c.market, c.style, c.positioning, c.candles);
        // got.output was written by json::to_compact. The canonical writer must give the same
        // bytes, or a hash over the canonical form would not fit the document as sent.
        EXPECT_EQ(canonical_json(tcore_output_document(*outcome)), got.output);

        // The case reaches what it was built to reach.
        EXPECT_EQ(got.rule, c.expect_rule);
        EXPECT_EQ(got.direction, c.expect_direction);
        EXPECT_EQ(got.blocked, c.expect_blocked);
        EXPECT_EQ(got.invalid, c.expect_invalid);
        EXPECT_EQ(got.rule, text_or_empty(want["rule_id"]));
        EXPECT_EQ(got.blocked, text_or_empty(want["blocked_reason"]));
    }
}

// ---- the hashes over every form of number ---------------------------------------------------

struct HashCase {
    std::string id;
    std::string market;
    TradeStyle style = TradeStyle::Scalp;
    // An absent positioning is written to the reference as null, a present one as an array of two
    // numbers.
    std::optional<Positioning> positioning;
    std::vector<Candle> candles;
    // Filled independently of the candles and not computed from them, so that each field can take
    // any form of number.
    std::vector<IndicatorRow> rows;
};

// Doubles travel to the reference as the hexadecimal form of their bits. JSON has no NaN or
// infinity, and decimal text would lose the payload of a NaN.
std::string bits(double v) { return hex_u64(std::bit_cast<std::uint64_t>(v)); }

// The candle hash and the features hash are written straight from the
// structs; every form a double or a timestamp can take must come out as the
// reference's canonical encoding writes it: NaN with any payload,
// infinities, both zeros, subnormals, the extremes, and timestamps across
// the digit boundaries (the writer reuses the leading digits of rising
// timestamps) and the whole 64-bit range.
TEST(TcoreReference, HashesOfEveryNumberForm) {
    // The values made with bit_cast have no literal of their own: the largest subnormal, two NaNs
    // with other payloads and the first double above 1.0.
    const double specials[] = {0.0,
                               -0.0,
                               1.0,
                               -2.5,
                               0.1,
                               42123.45,
                               std::numeric_limits<double>::min(),
                               -std::numeric_limits<double>::min(),
                               std::numeric_limits<double>::denorm_min(),
                               -std::numeric_limits<double>::denorm_min(),
                               std::bit_cast<double>(std::uint64_t{0x000fffffffffffff}),
                               std::numeric_limits<double>::max(),
                               -std::numeric_limits<double>::max(),
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN(),
                               std::bit_cast<double>(std::uint64_t{0xfff0000000000001}),
                               std::bit_cast<double>(std::uint64_t{0x7ff4000000000000}),
                               1e300,
                               1e-300,
                               std::bit_cast<double>(std::uint64_t{0x3ff0000000000001})};
    // The stamps rise, with one value twice in a row. After the 20 entries the index wraps, so the
    // next stamp falls from the greatest value to the least, and the hash writer must cope with
    // rising, equal and falling neighbours.
    const std::int64_t stamps[] = {std::numeric_limits<std::int64_t>::min(),
                                   -1700000000000,
                                   -100000000,
                                   -1,
                                   0,
                                   9,
                                   99999999,
                                   100000000,
                                   100000001,
                                   199999999,
                                   200000000,
                                   1699999999999,
                                   1700000000000,
                                   1700000000001,
                                   1700099999999,
                                   1700100000000,
                                   1700100000000,
                                   9999999999999999,
                                   10000000000000000,
                                   std::numeric_limits<std::int64_t>::max()};
    const std::size_t n_specials = std::size(specials);

    std::vector<HashCase> cases;
    // Fixed and not zero, so that each run builds the same cases. Every value comes from this one
    // sequence, so an added or removed draw changes all that follow it.
    std::uint64_t x = 0x2545F4914F6CDD1DULL;
    const auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    for (int k = 0; k < 12; ++k) {
        HashCase c;
        c.id = "forms-" + std::to_string(k);
        // The market takes turns between a plain name, an empty one and one with a two-byte UTF-8
        // letter and the punctuation of JSON, which must not upset the encoding.
        c.market = k % 3 == 0 ? "BTC-USD" : (k % 3 == 1 ? "" : "ETH-EUR \xc3\xa9:,{}");
        c.style = static_cast<TradeStyle>(k % 4);
        if (k % 2 == 0) c.positioning = Positioning{specials[next() % n_specials], specials[next() % n_specials]};
        // One row for the first case, then 57 for k = 1 up to 227 for k = 11, enough to pass
        // through the 20 stamps several times.
        const std::size_t count = k == 0 ? 1 : 40 + 17 * static_cast<std::size_t>(k);
        for (std::size_t i = 0; i < count; ++i) {
            // Mostly one special value among ordinary prices, now and then all five.
            const auto pick = [&](double ordinary) {
                return next() % 4 == 0 ? specials[next() % n_specials] : ordinary;
            };
            const double price = 100.0 + static_cast<double>(next() % 100000) / 100.0;
            // Every fourth case takes the special stamps. The others step by 600000 from
            // 1699999990000, so the second stamp is 1700000590000 and the leading digits change
            // right after the first row.
            const std::int64_t ts =
                k % 4 == 3 ? stamps[i % std::size(stamps)] : 1699999990000 + static_cast<std::int64_t>(i) * 600000;
            // The values in braces are evaluated from left to right, so the draws fall to the same
            // fields with every compiler. Function arguments would not promise that.
            c.candles.push_back(Candle{ts, pick(price), pick(price + 1.0), pick(price - 1.0), pick(price), pick(3.0)});
            IndicatorRow row;
            row.ts = ts;
            row.ema_fast = pick(price);
            row.ema_slow = pick(price - 0.5);
            // One draw in five leaves the field empty, and the others go through pick, so a field
            // can be absent, special or ordinary.
            const auto maybe = [&](double ordinary) -> std::optional<double> {
                if (next() % 5 == 0) return std::nullopt;
                return pick(ordinary);
            };
            row.atr = maybe(2.0);
            row.donchian_high = maybe(price + 5.0);
            row.donchian_low = maybe(price - 5.0);
            row.rsi = maybe(55.5);
            row.regime = next() % 2 == 0 ? Regime::Trend : Regime::Range;
            const int dirs[] = {-1, 0, 1};
            row.trend_dir = dirs[next() % 3];
            c.rows.push_back(row);
        }
        cases.push_back(std::move(c));
    }
    // No rows at all, and no candles: the empty Arrays.
    cases.push_back(HashCase{"empty", "M", TradeStyle::Day, std::nullopt, {}, {}});

    json::Writer w;
    w.begin_array();
    for (const HashCase& c : cases) {
        w.begin_object();
        w.key("id");
        w.string(c.id);
        w.key("market");
        w.string(c.market);
        w.key("style");
        w.string(trade_style_name(c.style));
        w.key("positioning");
        if (c.positioning) {
            w.begin_array();
            w.string(bits(c.positioning->funding_rate));
            w.string(bits(c.positioning->oi_change_pct));
            w.end_array();
        } else {
            w.null();
        }
        w.key("candles");
        w.begin_array();
        for (const Candle& k : c.candles) {
            w.begin_array();
            // Timestamps go as JSON integers and not as text, since Python reads integers of any
            // size exactly.
            w.signed_number(k.ts);
            for (double v : {k.open, k.high, k.low, k.close, k.volume}) w.string(bits(v));
            w.end_array();
        }
        w.end_array();
        w.key("rows");
        w.begin_array();
        for (const IndicatorRow& r : c.rows) {
            w.begin_array();
            w.signed_number(r.ts);
            w.string(bits(r.ema_fast));
            w.string(bits(r.ema_slow));
            // The order of these four must be the one in which the reference reads a row. The
            // pointers let one loop handle them without copying the optionals.
            for (const auto* v : {&r.atr, &r.donchian_high, &r.donchian_low, &r.rsi}) {
                if (*v) w.string(bits(**v));
                else w.null();
            }
            w.string(regime_name(r.regime));
            w.signed_number(r.trend_dir);
            w.end_array();
        }
        w.end_array();
        w.end_object();
    }
    w.end_array();

    test::ScratchDir dir;
    test::write_file(dir / "hashes.json", w.take());
    ASSERT_EQ(test::run_python_reference(
                  "tcore_ref.py", {"hashes", (dir / "hashes.json").string(), (dir / "reference.jsonl").string()}),
              0);
    std::istringstream lines(test::read_file(dir / "reference.jsonl"));
    std::size_t seen = 0;
    // Lines are matched to cases by position, so the counter moves on with each line read.
    for (std::string line; std::getline(lines, line); ++seen) {
        auto want = json::read_document<nlohmann::json>(line);
        ASSERT_TRUE(want.has_value()) << line;
        ASSERT_LT(seen, cases.size());
        const HashCase& c = cases[seen];
        SCOPED_TRACE(c.id);
        // Stops at the first line out of step; going on would compare the hashes of different
        // cases.
        ASSERT_EQ((*want)["id"].get<std::string>(), c.id);
        EXPECT_EQ(snapshot_candle_hash(c.market, c.style, c.positioning, c.candles),
                  (*want)["candle_hash"].get<std::string>());
        EXPECT_EQ(tcore_features_hash(c.rows), (*want)["features_hash"].get<std::string>());
    }
    // Catches an answer that ends early, which the loop alone would accept.
    EXPECT_EQ(seen, cases.size());
}

// One line per case: id, features hash, output hash, SHA-256 of the output
// document's bytes.
std::string digest(const std::vector<test::TcoreCase>& cases) {
    std::string out;
    for (const auto& c : cases) {
        const Computed got = compute(c);
        // Invalid input has no features hash, so its line shows two spaces in a row. The last hash
        // covers the document's bytes directly and so does not rest on tcore_output_hash.
        out += c.id + " " + got.features_hash + " " + got.output_hash + " " + sha256_hex(got.output) + "\n";
    }
    return out;
}

TEST(TcoreDigest, SameOnEveryThreadAndRun) {
    const std::vector<test::TcoreCase> cases = test::tcore_cases();
    // Made on this thread before the others start, as the text they all must repeat.
    const std::string first = digest(cases);
    // Has its full size before the first thread starts. Each thread writes to its own element
    // through a reference, which a growing vector would break.
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    for (auto& r : results) threads.emplace_back([&r, &cases] { r = digest(cases); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, first);

    // An unset variable and an empty one both mean that no file is wanted.
    if (const char* file = std::getenv("TOLVEK_TCORE_DIGEST_FILE"); file && *file) {
        // Binary mode keeps the line feeds as they are, and an older file is replaced, so two
        // digests can be compared byte for byte.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << first;
        ASSERT_TRUE(out.good()) << file;
    }
}

}  // namespace
}  // namespace tolvek
