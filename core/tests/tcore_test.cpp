// T-CORE@1: indicator thresholds and degenerate series, the input domain,
// the positioning filter, the result forms, and the package's params,
// validation and run over an injected snapshot source. (Bit-exactness of the
// numbers is shown against the Python reference in tcore_reference_test.)
#include "tcore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "canonical.hpp"
#include "json.hpp"
#include "runner.hpp"
#include "support/tcore_cases.hpp"
#include "tcore_indicators.hpp"
#include "tcore_result.hpp"
#include "tcore_rules.hpp"

namespace tolvek {
namespace {

// Volume is fixed at 1.0 and nothing is checked here, so a case can build a candle that breaks the
// price rules on purpose. The prices go in open, high, low, close order.
Candle bar(std::int64_t ts, double o, double h, double l, double c) { return Candle{ts, o, h, l, c, 1.0}; }

// Takes the length first and the seed second, the reverse of tcore_walk.
std::vector<Candle> walk(std::size_t n, std::uint64_t seed = 3) { return test::tcore_walk(seed, n, 100.0); }

// ---- indicators -------------------------------------------------------------------------

TEST(TcoreIndicators, OneCandle) {
    const auto rows = tcore_indicators(std::vector<Candle>{bar(5, 10.0, 12.0, 9.0, 11.0)});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ts, 5);
    // Both averages start from the first close, so they have a value from row 0, while the
    // windowed indicators below stay empty until their windows are full.
    EXPECT_EQ(rows[0].ema_fast, 11.0);
    EXPECT_EQ(rows[0].ema_slow, 11.0);
    EXPECT_FALSE(rows[0].atr);
    EXPECT_FALSE(rows[0].rsi);
    EXPECT_FALSE(rows[0].donchian_high);
    EXPECT_FALSE(rows[0].donchian_low);
    // With no atr there is nothing to measure a trend against, and the row falls back to Range
    // with direction 0.
    EXPECT_EQ(rows[0].regime, Regime::Range);
    EXPECT_EQ(rows[0].trend_dir, 0);
    // The true range of the first candle is its own span.
    EXPECT_EQ(*simple_moving_average(std::vector<double>{12.0 - 9.0}, 1)[0], 3.0);
}

// The averages need 14 candles including the current one, so they start at row 13. The channel
// needs 20 candles before the current one, so it starts at row 20, the 21st candle.
TEST(TcoreIndicators, AverageAndChannelThresholds) {
    struct Case {
        std::size_t n;
        // Setting this to n puts the threshold past the last row, so the loop then expects the
        // value to be absent throughout.
        std::size_t first_atr;       // first row with atr and rsi (n when none)
        std::size_t first_donchian;  // first row with the channel (n when none)
    };
    // The lengths come in pairs on either side of a threshold: 13 and 14 for atr and rsi, 20 and
    // 21 for the channel. An off-by-one in a window shows up in one of each pair.
    for (const Case c : {Case{13, 13, 13}, Case{14, 13, 14}, Case{20, 13, 20}, Case{21, 13, 20}}) {
        SCOPED_TRACE(c.n);
        const auto rows = tcore_indicators(walk(c.n));
        ASSERT_EQ(rows.size(), c.n);
        for (std::size_t i = 0; i < c.n; ++i) {
            EXPECT_EQ(rows[i].atr.has_value(), i >= c.first_atr) << i;
            EXPECT_EQ(rows[i].rsi.has_value(), i >= c.first_atr) << i;
            EXPECT_EQ(rows[i].donchian_high.has_value(), i >= c.first_donchian) << i;
            EXPECT_EQ(rows[i].donchian_low.has_value(), i >= c.first_donchian) << i;
            if (!rows[i].atr) {
                EXPECT_EQ(rows[i].regime, Regime::Range);
            }
        }
    }
}

TEST(TcoreIndicators, ChannelCoversThePreviousTwentyCandlesOnly) {
    std::vector<Candle> cs;
    // Apart from the outliers set below, highs stay under 101.03 and lows above 98.97, so a
    // channel value of 150, 50, 200 or 10 can only come from one known candle.
    for (int i = 0; i < 22; ++i) cs.push_back(bar(i, 100.0, 101.0 + i * 0.001, 99.0 - i * 0.001, 100.0));
    cs[0].high = 150.0;  // in the window of row 20, not of row 21
    cs[0].low = 50.0;
    cs[20].high = 200.0;  // the current candle of row 20 takes no part
    cs[20].low = 10.0;
    const auto rows = tcore_indicators(cs);
    // The window is rows 0 to 19. Reading 150 shows that row 0 is still inside and that row 20 is
    // left out, since its own high of 200 would otherwise win.
    EXPECT_EQ(*rows[20].donchian_high, 150.0);
    EXPECT_EQ(*rows[20].donchian_low, 50.0);
    // One row later the window is rows 1 to 20, so the extremes of row 20 now count: 200 and 10.
    EXPECT_EQ(*rows[21].donchian_high, 200.0);
    EXPECT_EQ(*rows[21].donchian_low, 10.0);
}

TEST(TcoreIndicators, FlatSeriesIsTrendWithoutDirection) {
    // The candles share ts 0 as well as their prices; tcore_indicators accepts the repeated
    // timestamp.
    const std::vector<Candle> cs(60, bar(0, 5.0, 5.0, 5.0, 5.0));
    const auto rows = tcore_indicators(cs);
    const IndicatorRow& last = rows.back();
    EXPECT_EQ(*last.atr, 0.0);
    EXPECT_EQ(*last.rsi, 100.0);  // no losses
    EXPECT_EQ(last.regime, Regime::Trend);  // 0/0 is not below 1
    // Equal averages give no direction, and both signal calls below depend on one: Trend alone is
    // not enough for a breakout or a pullback to fire.
    EXPECT_EQ(last.trend_dir, 0);
    EXPECT_FALSE(tcore_signal("m", TradeStyle::Swing, last, "h"));
    EXPECT_FALSE(tcore_signal("m", TradeStyle::Day, last, "h"));
}

// Covers the other division by a zero atr. A non-zero gap between the averages gives infinity
// instead of 0/0, and that is not below 1 either, so the regime is Trend, this time with a
// direction.
TEST(TcoreIndicators, NonZeroDifferenceOverZeroRangeIsTrend) {
    std::vector<Candle> cs;
    for (int i = 0; i < 30; ++i) cs.push_back(bar(i, 10.0 + i, 11.0 + i, 9.5 + i, 10.5 + i));
    // The jump from a close of 39.5 to 80 is one large true range at row 30. It leaves the
    // 14-candle window by row 44, so at row 59 the window holds only zeros. The fast average is by
    // then closer to 80 than the slow one, which makes the direction 1.
    for (int i = 30; i < 60; ++i) cs.push_back(bar(i, 80.0, 80.0, 80.0, 80.0));
    const auto last = tcore_indicators(cs).back();
    // An exact zero is required: a residue left in the running sum after the large range drops out
    // would make atr a tiny non-zero number.
    EXPECT_EQ(*last.atr, 0.0);
    EXPECT_EQ(last.regime, Regime::Trend);
    EXPECT_EQ(last.trend_dir, 1);
}

TEST(TcoreIndicators, EmaAndAverageForms) {
    EXPECT_TRUE(ema_series(std::vector<double>{}, 20).empty());
    // A period of 1 gives alpha 2/(1+1) = 1, so the previous value has no weight and the output is
    // the input itself.
    const auto e = ema_series(std::vector<double>{1.0, 2.0}, 1);  // alpha 1
    EXPECT_EQ(e[1], 2.0);
    const auto a = simple_moving_average(std::vector<double>{1.0, 2.0, 3.0, 4.0}, 2);
    // Rows before the window is full hold no value rather than a partial average; for a window of
    // 2 that is row 0 only.
    EXPECT_FALSE(a[0]);
    EXPECT_EQ(*a[1], 1.5);
    EXPECT_EQ(*a[2], 2.5);
    EXPECT_EQ(*a[3], 3.5);
    // The compensated sum gives the exact window sum where a plain running
    // sum drifts: 1e16 leaves, 1.0 values remain.
    const auto c = simple_moving_average(std::vector<double>{1e16, 1.0, 1.0, 1.0, 1.0}, 2);
    // Doubles near 1e16 are 2 apart, so 1e16 + 1.0 rounds back to 1e16. A plain running sum would
    // lose that 1.0, reach 0 once 1e16 is subtracted, and give 0.0 here.
    EXPECT_EQ(*c[4], 1.0);
}

// ---- the input domain ------------------------------------------------------------------------

TEST(TcoreDomain, FirstFaultDecides) {
    // The upper limit is inclusive: 1e12 itself passes and the next double above it fails.
    const double big = 1000000000000.0;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<Candle> candles;
        // nullopt means the series is expected to pass, and the reason is then not compared.
        std::optional<std::size_t> index;
        DomainViolation reason;
    };
    // Within one candle the tests run in a fixed order: range, then sign, then price order. A low
    // of -2e12 breaks the first two and is reported as OutOfRange. NaN and infinity count as out
    // of range, and -0.0 compares equal to zero, so it is NonPositive. In the last case candle 2
    // has a zero open, yet candle 1 is reported, so the scan goes candle by candle and not test by
    // test.
    const std::vector<Case> cases = {
        {"1e12 passes", {bar(0, 1.0, big, 1.0, big)}, std::nullopt, {}},
        {"just above 1e12", {bar(0, 1.0, std::nextafter(big, 2 * big), 1.0, 1.0)}, 0, DomainViolation::OutOfRange},
        {"nan", {bar(0, 1.0, 2.0, 1.0, 1.0), bar(1, nan, 2.0, 1.0, 1.0)}, 1, DomainViolation::OutOfRange},
        {"infinite low", {bar(0, 1.0, 2.0, -inf, 1.0)}, 0, DomainViolation::OutOfRange},
        {"zero low", {bar(0, 1.0, 2.0, 0.0, 1.0)}, 0, DomainViolation::NonPositive},
        {"negative zero", {bar(0, 1.0, 2.0, -0.0, 1.0)}, 0, DomainViolation::NonPositive},
        {"high below close", {bar(0, 1.0, 1.5, 0.5, 2.0)}, 0, DomainViolation::OhlcOrder},
        {"low above open", {bar(0, 1.0, 3.0, 1.5, 2.0)}, 0, DomainViolation::OhlcOrder},
        {"out of range and non-positive", {bar(0, 1.0, 2.0, -2e12, 1.0)}, 0, DomainViolation::OutOfRange},
        {"volume and ts not tested", {Candle{-5, 1.0, 2.0, 1.0, 1.0, nan}}, std::nullopt, {}},
        {"lower index wins",
         {bar(0, 1.0, 2.0, 1.0, 1.0), bar(1, 1.0, 0.5, 1.0, 1.0), bar(2, 0.0, 2.0, 1.0, 1.0)},
         1,
         DomainViolation::OhlcOrder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fault = tcore_domain_fault(c.candles);
        // Must stop the case on a mismatch, because the block below reads both optionals.
        ASSERT_EQ(fault.has_value(), c.index.has_value());
        if (fault) {
            EXPECT_EQ(fault->index, *c.index);
            EXPECT_EQ(fault->reason, c.reason);
        }
    }
}

// An empty series is an error of the call itself, unlike a bad price, which yields a
// TcoreInvalidInput value.
TEST(TcoreCompute, EmptyCandlesFail) {
    auto out = tcore_compute("m", TradeStyle::Day, std::nullopt, {});
    ASSERT_FALSE(out);
    EXPECT_EQ(task_error_text(out.error()), "invalid task: snapshot has no candles");
    EXPECT_EQ(task_error_code(out.error()), "TN-3001");
}

TEST(TcoreCompute, FiftyOneCandlesNeverGiveACandidate) {
    // The 52-candle case of the table gives a breakout; its first 51 candles
    // with the same last shape do not.
    for (const auto& c : test::tcore_cases()) {
        // The cases are picked by id from the shared table, so both ids have to stay there for the
        // checks below to run.
        if (c.id != "n51_breakout_shape" && c.id != "n52_breakout") continue;
        auto out = tcore_compute(c.market, c.style, c.positioning, c.candles);
        ASSERT_TRUE(out);
        const auto& done = std::get<TcoreComputed>(*out);
        // The minimum of 52 candles is held by tcore_compute. tcore_signal sees a single row and
        // cannot know the length, which is why it fires for both cases further down.
        EXPECT_EQ(done.candidate.has_value(), c.candles.size() == 52) << c.id;
        // The last row does show a breakout in both.
        const auto rows = tcore_indicators(c.candles);
        EXPECT_TRUE(tcore_signal(c.market, c.style, rows.back(), done.snapshot_hash)) << c.id;
    }
}

// ---- rules and the positioning filter -----------------------------------------------------------

IndicatorRow trend_row(int dir) {
    // Builds a row that meets the pullback rule and no breakout. Long: low 99 <= fast average 100
    // < close 102. Short: high 103 >= 100 > close 98. Both closes lie inside the 80 to 120
    // channel. With atr 2.0 the stop and target distances come out as whole numbers.
    IndicatorRow row;
    row.ts = 77;
    row.regime = Regime::Trend;
    row.trend_dir = dir;
    row.atr = 2.0;
    row.ema_fast = 100.0;
    row.ema_slow = dir > 0 ? 90.0 : 110.0;
    row.high = 103.0;
    row.low = 99.0;
    row.close = dir > 0 ? 102.0 : 98.0;
    row.donchian_high = 120.0;
    row.donchian_low = 80.0;
    return row;
}

TEST(TcoreRules, CandidateArithmeticAndOrder) {
    // Pullback long: low <= ema_fast < close.
    auto c = tcore_signal("BTC", TradeStyle::Day, trend_row(1), "hash");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->rule_id, "trend_pullback");
    EXPECT_EQ(c->direction, Direction::Long);
    EXPECT_EQ(c->entry, 102.0);
    // For day style the stop is 1.5 atr from the entry, 1.5 * 2.0 = 3, and the target is twice as
    // far, 6, which gives the rr of 2.
    EXPECT_EQ(c->sl, 102.0 - 3.0);
    EXPECT_EQ(c->tp, 6.0 + 102.0);
    EXPECT_EQ(c->rr, 2.0);
    EXPECT_EQ(c->candle_ts, 77);
    EXPECT_EQ(c->style, TradeStyle::Day);

    // A breakout beats the pullback for swing.
    IndicatorRow row = trend_row(1);
    // 121 is above the channel high of 120, while low 99 and fast average 100 still form a
    // pullback. Both shapes hold, so the rule_id shows which one is taken first.
    row.close = 121.0;
    row.low = 99.0;
    c = tcore_signal("BTC", TradeStyle::Swing, row, "hash");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->rule_id, "trend_breakout");
    // Swing uses a wider stop than day: 2 atr = 4, with the target at 8.
    EXPECT_EQ(c->sl, 121.0 - 4.0);
    EXPECT_EQ(c->tp, 8.0 + 121.0);

    // Short side of the pullback.
    c = tcore_signal("BTC", TradeStyle::Day, trend_row(-1), "hash");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->direction, Direction::Short);
    // For a short the signs swap: the stop sits above the entry at 101 and the target below it at
    // 92.
    EXPECT_EQ(c->sl, 98.0 + 3.0);
    EXPECT_EQ(c->tp, 98.0 - 6.0);

    // No channel, no breakout: position style has nothing else.
    row.donchian_high.reset();
    row.donchian_low.reset();
    EXPECT_FALSE(tcore_signal("BTC", TradeStyle::Position, row, "hash"));
    // Scalp takes no part in the trend regime.
    EXPECT_FALSE(tcore_signal("BTC", TradeStyle::Scalp, trend_row(1), "hash"));

    // Range: rsi at the bounds fires, the trend rules' bounds do not matter.
    IndicatorRow range;
    // The averages and the channel are left unset, so a signal in this regime can come only from
    // rsi, atr and close.
    range.regime = Regime::Range;
    range.atr = 1.0;
    range.close = 50.0;
    // Both bounds are inclusive: exactly 30 opens a long and exactly 70 a short.
    for (auto [rsi, dir] : {std::pair{30.0, "long"}, {70.0, "short"}}) {
        range.rsi = rsi;
        c = tcore_signal("X", TradeStyle::Scalp, range, "h");
        ASSERT_TRUE(c);
        EXPECT_EQ(direction_name(c->direction), dir);
        EXPECT_EQ(c->rr, 1.5);
    }
    // An rsi between the bounds gives no candidate, and neither does an absent one, so a row too
    // early to have rsi cannot fire.
    range.rsi = 50.0;
    EXPECT_FALSE(tcore_signal("X", TradeStyle::Scalp, range, "h"));
    range.rsi.reset();
    EXPECT_FALSE(tcore_signal("X", TradeStyle::Scalp, range, "h"));
}

// The second number is tested first and by size alone: beyond 0.15 either way it blocks both
// directions. The first number blocks only the crowded side, a long above 0.001 or a short below
// -0.001.
TEST(TcoreRules, PositioningFilter) {
    TcoreCandidate long_c;
    long_c.direction = Direction::Long;
    TcoreCandidate short_c;
    short_c.direction = Direction::Short;
    struct Case {
        // Points at the two locals above, which outlive the table.
        const TcoreCandidate* candidate;
        std::optional<Positioning> positioning;
        std::string expected;
    };
    // Both limits are strict, so exactly 0.001 with 0.15 passes. The first case breaks both limits
    // for a long and still reports oi_spike, which fixes the order. With no positioning data
    // nothing is blocked.
    const std::vector<Case> cases = {
        {&long_c, Positioning{0.5, -0.2}, "oi_spike"},
        {&short_c, Positioning{-0.5, 0.2}, "oi_spike"},
        {&long_c, Positioning{0.001, 0.15}, ""},
        {&long_c, Positioning{0.0011, 0.0}, "funding_crowded_long"},
        {&short_c, Positioning{0.0011, 0.0}, ""},
        {&short_c, Positioning{-0.0011, 0.0}, "funding_crowded_short"},
        {&short_c, Positioning{-0.001, -0.15}, ""},
        {&long_c, Positioning{-0.5, 0.0}, ""},
        {&long_c, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        const auto r = tcore_blocked_reason(*c.candidate, c.positioning);
        EXPECT_EQ(r ? std::string(blocked_reason_name(*r)) : "", c.expected);
    }
}

// ---- result forms -----------------------------------------------------------------------------

TEST(TcoreResult, TenCandlesLastRowHasNoAverages) {
    // Ten candles are fewer than either window needs, so every optional field of the last row is
    // empty.
    auto out = tcore_compute("BTC", TradeStyle::Day, std::nullopt, walk(10));
    ASSERT_TRUE(out);
    CanonValue hashed = tcore_hashed_result(*out);
    std::string bytes;
    // The member is read by position because the order of members is part of the hashed bytes; the
    // next line confirms that position 9 is the expected key.
    canonical_bytes(hashed.as_object()[9].value, bytes);  // "last"
    EXPECT_EQ(hashed.as_object()[9].key, "last");
    // In the canonical bytes a string is written as s, its length and its text, so "atr" becomes
    // s:3:atr. Absent values stay in as null: dropping the key would change the hash.
    for (const char* absent : {"s:3:atr:null", "s:13:donchian_high:null", "s:12:donchian_low:null", "s:3:rsi:null",
                               "s:6:regime:s:5:range", "s:9:trend_dir:i:0"})
        EXPECT_NE(bytes.find(absent), std::string::npos) << absent;

    const nlohmann::json doc = tcore_output_document(*out);
    EXPECT_EQ(doc.size(), 8u);
    EXPECT_TRUE(doc["candidate"].is_null());
    EXPECT_TRUE(doc["candidate_hash"].is_null());
    EXPECT_TRUE(doc["blocked_reason"].is_null());
    EXPECT_EQ(doc["regime"], "range");
    EXPECT_EQ(doc["package"], "tcore@1.0.1");
    // These members are kept out of the document. Market, for one, still reaches the output hash.
    for (const char* never : {"market", "style", "snapshot_hash", "candle_count"}) EXPECT_FALSE(doc.contains(never));
}

TEST(TcoreResult, BlockedCandidateStaysInBothForms) {
    for (const auto& c : test::tcore_cases()) {
        if (c.id != "blocked_oi_spike") continue;
        auto out = tcore_compute(c.market, c.style, c.positioning, c.candles);
        ASSERT_TRUE(out);
        const auto& done = std::get<TcoreComputed>(*out);
        const nlohmann::json doc = tcore_output_document(*out);
        EXPECT_EQ(doc["blocked_reason"], "oi_spike");
        ASSERT_TRUE(doc["candidate"].is_object());
        // The document shows a short form of the candidate with 6 members, while candidate_hash is
        // taken over the full 12-member signal object. The hash therefore cannot be recomputed
        // from the document's candidate alone.
        EXPECT_EQ(doc["candidate"].size(), 6u);
        EXPECT_EQ(doc["candidate_hash"], canonical_hash(tcore_signal_object(*done.candidate)));
        EXPECT_EQ(tcore_signal_object(*done.candidate).as_object().size(), 12u);
    }
}

TEST(TcoreResult, InvalidInputForms) {
    std::vector<Candle> cs = walk(30);
    // -1.0 is inside the permitted size, so the sign test is the one that reports it.
    cs[0].low = -1.0;
    auto out = tcore_compute("BTC", TradeStyle::Day, std::nullopt, cs);
    // The call succeeds: bad prices are a normal outcome with their own document and hash.
    ASSERT_TRUE(out);
    const auto& bad = std::get<TcoreInvalidInput>(*out);
    EXPECT_EQ(bad.candle_index, 0u);
    EXPECT_EQ(tcore_hashed_result(*out).as_object().size(), 10u);
    // nlohmann::json keeps object keys sorted, so the whole text can be compared. The hashed form
    // has 10 members where this document has 5.
    EXPECT_EQ(json::to_compact(tcore_output_document(*out)),
              R"({"candle_index":0,"format":"tolvek-tcore-result-v1","package":"tcore@1.0.1",)"
              R"("reason":"non_positive","status":"invalid_input"})");
}

TEST(TcoreResult, FeaturesHashCoversEveryRow) {
    // Over a long series a change in the first close has died out of the
    // averages by the last row, yet the features hash still sees it.
    std::vector<Candle> a = walk(3000, 9);
    std::vector<Candle> b = a;
    b[0].close = b[0].close + 0.01;
    // Keeps the high at or above the raised close; otherwise series b would fail the price order
    // test and tcore_compute would return invalid input instead of a computed result.
    b[0].high = std::max(b[0].high, b[0].close);
    const auto ra = tcore_indicators(a);
    const auto rb = tcore_indicators(b);
    // The last rows must match bit for bit, or the next check would not prove that earlier rows
    // are hashed.
    EXPECT_EQ(canonical_hash(tcore_feature_object(ra.back())), canonical_hash(tcore_feature_object(rb.back())));
    EXPECT_NE(tcore_features_hash(ra), tcore_features_hash(rb));
    auto oa = tcore_compute("BTC", TradeStyle::Day, std::nullopt, a);
    auto ob = tcore_compute("BTC", TradeStyle::Day, std::nullopt, b);
    // The difference has to carry through to the output hash, although the visible last row is the
    // same.
    EXPECT_NE(tcore_output_hash(*oa), tcore_output_hash(*ob));
}

// Two markets with equal candles give the same document, so the output hash is what tells them
// apart.
TEST(TcoreResult, OtherMarketSameDocumentOtherHash) {
    const std::vector<Candle> cs = walk(40);
    auto a = tcore_compute("BTC-USD", TradeStyle::Day, std::nullopt, cs);
    auto b = tcore_compute("ETH-USD", TradeStyle::Day, std::nullopt, cs);
    EXPECT_EQ(json::to_compact(tcore_output_document(*a)), json::to_compact(tcore_output_document(*b)));
    EXPECT_NE(tcore_output_hash(*a), tcore_output_hash(*b));
}

// ---- params, validation and run --------------------------------------------------------------------

const std::string kHash = "9f2c1d5e7a3b4c6d8e0f1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c2d";

// Values are pasted in without JSON escaping, so they must not contain quotes or backslashes.
std::string package_json(const Package& p) {
    return R"({"name":")" + p.name + R"(","version":")" + p.version + R"(","sha256":")" + p.sha256 + R"("})";
}

// A ticket read from JSON text, so that params carry the reader's number kinds.
TaskTicket ticket(const std::string& params, const std::string& task = "T-CORE@1",
                  const Package& package = tcore_package_identity(), const std::string& check = "exact_hash",
                  const std::string& snapshot_hash = kHash) {
    // Empty params leave the key out altogether, while the text "null" writes an explicit null;
    // validation has to refuse both. The other strings go in unescaped.
    const std::string text = R"({"lease_id":"l-1","task_id":"t-1","task":")" + task + R"(","package":)" +
                             package_json(package) + R"(,"input":{"url":"https://snapshots.example/s1","snapshot_hash":")" +
                             snapshot_hash + R"("},)" + (params.empty() ? "" : R"("params":)" + params + ",") +
                             R"("deadline":"2030-01-01T00:00:00Z","check":")" + check + R"("})";
    auto t = json::read_document<TaskTicket>(text);
    EXPECT_TRUE(t.has_value()) << text;
    // A function that returns a value cannot use ASSERT, so a parse failure is recorded above and
    // an empty ticket keeps the caller running.
    return t ? *t : TaskTicket{};
}

// Market, style and candle_ts match the snapshots that the run cases below build as their good
// case.
const std::string kParams = R"({"market":"BTC-USD","style":"swing","candle_ts":1700000000000})";

TEST(TcorePackage, ValidationTable) {
    Package other_version = tcore_package_identity();
    other_version.version = "1.0.2";
    Package other_sha = tcore_package_identity();
    // Changes one digit and picks 'b' when it already is 'a', so the digest differs whatever the
    // installed one is.
    other_sha.sha256[0] = other_sha.sha256[0] == 'a' ? 'b' : 'a';
    Package upper_sha = tcore_package_identity();
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    // The digest is compared case-sensitively, so this package is refused.
    for (char& ch : upper_sha.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    Package other_name = tcore_package_identity();
    other_name.name = "tcore2";

    struct Case {
        const char* name;
        TaskTicket ticket;
        std::string error;  // "" = valid
    };
    const std::vector<Case> cases = {
        {"valid", ticket(kParams), ""},
        {"extra params", ticket(R"({"market":"m","style":"day","candle_ts":-5,"x":[1],"y":null})"), ""},
        {"empty market, day, 0", ticket(R"({"market":"","style":"day","candle_ts":0})"), ""},
        {"largest candle_ts", ticket(R"({"market":"m","style":"day","candle_ts":9223372036854775807})"), ""},
        {"smallest candle_ts", ticket(R"({"market":"m","style":"day","candle_ts":-9223372036854775808})"), ""},
        {"other task", ticket(kParams, "T-ECHO@1"), "task T-ECHO@1 is not T-CORE@1"},
        {"task case", ticket(kParams, "t-core@1"), "task t-core@1 is not T-CORE@1"},
        {"other version", ticket(kParams, "T-CORE@1", other_version),
         "package tcore@1.0.2 is not the installed tcore@1.0.1"},
        {"other sha256", ticket(kParams, "T-CORE@1", other_sha), "package tcore@1.0.1 is not the installed tcore@1.0.1"},
        {"upper-case sha256", ticket(kParams, "T-CORE@1", upper_sha),
         "package tcore@1.0.1 is not the installed tcore@1.0.1"},
        {"other name", ticket(kParams, "T-CORE@1", other_name), "package tcore2@1.0.1 is not the installed tcore@1.0.1"},
        {"check", ticket(kParams, "T-CORE@1", tcore_package_identity(), "rounded"), "check rounded is not exact_hash"},
        {"empty snapshot_hash", ticket(kParams, "T-CORE@1", tcore_package_identity(), "exact_hash", ""),
         "missing snapshot_hash"},
        {"params missing", ticket(""), "T-CORE params: must be an object"},
        {"params null", ticket("null"), "T-CORE params: must be an object"},
        {"params array", ticket(R"(["BTC","swing",1])"), "T-CORE params: must be an object"},
        {"market missing", ticket(R"({"style":"day","candle_ts":1})"), "T-CORE params: market"},
        {"market number", ticket(R"({"market":5,"style":"day","candle_ts":1})"), "T-CORE params: market"},
        {"style case", ticket(R"({"market":"m","style":"Day","candle_ts":1})"), "T-CORE params: style"},
        {"style number", ticket(R"({"market":"m","style":1,"candle_ts":1})"), "T-CORE params: style"},
        {"style unknown", ticket(R"({"market":"m","style":"weekly","candle_ts":1})"), "T-CORE params: style"},
        {"candle_ts fraction", ticket(R"({"market":"m","style":"day","candle_ts":5.0})"), "T-CORE params: candle_ts"},
        {"candle_ts exponent", ticket(R"({"market":"m","style":"day","candle_ts":1e3})"), "T-CORE params: candle_ts"},
        {"candle_ts 2^63", ticket(R"({"market":"m","style":"day","candle_ts":9223372036854775808})"),
         "T-CORE params: candle_ts"},
        {"candle_ts text", ticket(R"({"market":"m","style":"day","candle_ts":"5"})"), "T-CORE params: candle_ts"},
        {"candle_ts missing", ticket(R"({"market":"m","style":"day"})"), "T-CORE params: candle_ts"},
        // The first failure in order is reported.
        {"task before params", ticket("null", "T-X@1"), "task T-X@1 is not T-CORE@1"},
        {"check before hash", ticket(kParams, "T-CORE@1", tcore_package_identity(), "x", ""),
         "check x is not exact_hash"},
    };
    // This source fails the test as soon as it is called, which proves for validate and for a
    // refused run that nothing is fetched.
    const TcorePackage package([](const TaskInput&) -> std::expected<MarketSnapshot, SnapshotError> {
        ADD_FAILURE() << "validation never downloads";
        return std::unexpected(SnapshotError{SnapshotError::Other{"no"}});
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = package.validate(c.ticket);
        if (c.error.empty()) {
            EXPECT_TRUE(v.has_value()) << (v ? "" : task_error_text(v.error()));
            // Valid tickets stop here, since running them would call the source.
            continue;
        }
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(task_error_text(v.error()), "invalid task: " + c.error);
        EXPECT_EQ(task_error_code(v.error()), "TN-3001");
        // A run refuses the same way, before any download.
        auto r = package.run(c.ticket);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(task_error_text(r.error()), "invalid task: " + c.error);
    }
}

TEST(TcorePackage, ParamsRead) {
    // Member order plays no part, the unknown z is ignored, and the non-ASCII market name comes
    // back byte for byte.
    auto p = tcore_params(ticket(R"({"candle_ts":-5,"style":"position","market":"ÉTH","z":1})"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->market, "ÉTH");
    EXPECT_EQ(p->style, TradeStyle::Position);
    EXPECT_EQ(p->candle_ts, -5);
}

// Builds a snapshot whose count and candle hash agree with its content. Its positioning lies
// inside both filter limits, so it never blocks a candidate.
MarketSnapshot snapshot_of(std::string market, TradeStyle style, std::int64_t as_of, std::vector<Candle> candles) {
    MarketSnapshot s;
    s.payload.format = "tolvek-snapshot-v1";
    s.payload.market = std::move(market);
    s.payload.style = style;
    s.payload.as_of = as_of;
    s.payload.positioning = Positioning{0.0001, -0.0325};
    // Has to come before the move on the next line, which empties the argument.
    s.payload.candle_count = static_cast<std::int64_t>(candles.size());
    s.candles = std::move(candles);
    // Taken last because it covers market, style, positioning and candles, which must already be
    // in place.
    s.payload.candle_hash =
        snapshot_candle_hash(s.payload.market, s.payload.style, s.payload.positioning, s.candles);
    return s;
}

TEST(TcorePackage, RunChecksSnapshotAgainstParams) {
    const auto candles = walk(60);
    struct Case {
        const char* name;
        MarketSnapshot snapshot;
        bool ok;
    };
    // Each failing case differs from the ticket in one respect: letter case, a trailing blank, the
    // style, or as_of by 1. The comparison is therefore exact, with no trimming or tolerance.
    const std::vector<Case> cases = {
        {"matches", snapshot_of("BTC-USD", TradeStyle::Swing, 1700000000000, candles), true},
        {"market case", snapshot_of("btc-usd", TradeStyle::Swing, 1700000000000, candles), false},
        {"market trailing blank", snapshot_of("BTC-USD ", TradeStyle::Swing, 1700000000000, candles), false},
        {"style", snapshot_of("BTC-USD", TradeStyle::Day, 1700000000000, candles), false},
        {"as_of", snapshot_of("BTC-USD", TradeStyle::Swing, 1700000000001, candles), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> calls{0};
        // The stub returns its snapshot without comparing it to the requested hash. It only
        // confirms that run hands over the ticket's url and snapshot_hash unchanged.
        const TcorePackage package([&](const TaskInput& input) -> std::expected<MarketSnapshot, SnapshotError> {
            ++calls;
            EXPECT_EQ(input.url, "https://snapshots.example/s1");
            EXPECT_EQ(input.snapshot_hash, kHash);
            return c.snapshot;
        });
        auto r = package.run(ticket(kParams));
        // One call in the failing cases too: the market, style and as_of can only be compared once
        // the snapshot has been fetched.
        EXPECT_EQ(calls.load(), 1);
        if (c.ok) {
            ASSERT_TRUE(r.has_value()) << task_error_text(r.error());
            // Positioning comes from the snapshot, not from the ticket's params. Computing
            // directly with it must give the same hash and document as the run.
            auto direct = tcore_compute("BTC-USD", TradeStyle::Swing, c.snapshot.payload.positioning, candles);
            EXPECT_EQ(r->output_hash, tcore_output_hash(*direct));
            EXPECT_EQ(r->output, tcore_output_document(*direct));
            EXPECT_FALSE(r->rounded_hash);
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(task_error_text(r.error()),
                  "snapshot: not the snapshot the task asked for: snapshot market, style or as_of differs from the task");
        EXPECT_EQ(task_error_code(r.error()), "TN-5008");
    }
}

TEST(TcorePackage, RunPassesSourceErrorsAndEmptySnapshots) {
    const TcorePackage failing([](const TaskInput&) -> std::expected<MarketSnapshot, SnapshotError> {
        // An error from the source is passed on with its own code, TN-5004, distinct from the
        // TN-5008 of a snapshot that does not match the task.
        return std::unexpected(SnapshotError{SnapshotError::BadSignature{}});
    });
    auto r = failing.run(ticket(kParams));
    ASSERT_FALSE(r);
    EXPECT_EQ(task_error_text(r.error()), "snapshot: invalid snapshot signature");
    EXPECT_EQ(task_error_code(r.error()), "TN-5004");

    const TcorePackage empty([](const TaskInput&) -> std::expected<MarketSnapshot, SnapshotError> {
        // Matches the ticket in market, style and as_of, so the run gets past that comparison and
        // fails on the empty series.
        return snapshot_of("BTC-USD", TradeStyle::Swing, 1700000000000, {});
    });
    r = empty.run(ticket(kParams));
    ASSERT_FALSE(r);
    EXPECT_EQ(task_error_text(r.error()), "invalid task: snapshot has no candles");

    // Candles outside the domain are a result, not a failure.
    auto bad = walk(60);
    // A zero low is non-positive, and candle 10 is the first at fault, so that index is what the
    // document reports.
    bad[10].low = 0.0;
    const TcorePackage invalid([&](const TaskInput&) -> std::expected<MarketSnapshot, SnapshotError> {
        return snapshot_of("BTC-USD", TradeStyle::Swing, 1700000000000, bad);
    });
    r = invalid.run(ticket(kParams));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->output["status"], "invalid_input");
    EXPECT_EQ(r->output["candle_index"], 10);
}

}  // namespace
}  // namespace tolvek
