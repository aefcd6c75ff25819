/*
 * Builds repeatable candle series and the table of cases that pairs them with the outcome a test
 * should expect, then writes the inputs of those cases as JSON. A case starts as integer bars from
 * a seeded random walk or a flat run, may have its last bar reshaped to provoke a rule, and is
 * turned into floating-point candles as the last step. Every walk owns its generator, so equal
 * seeds and segments give equal bars wherever they are used. Changing a seed, a segment or the
 * order of random draws changes the series and can invalidate the expected rule beside it.
 */
#include "support/tcore_cases.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "json.hpp"

namespace tolvek::test {

namespace {

// A 64-bit xorshift generator using integer arithmetic only, so a seed gives the same sequence
// with every standard library. The seed must not be zero: shifts and xors of zero stay zero, and
// each draw would be 0.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : x_(seed) {}
    // Advances the state, then reduces it to 0..n-1. n must be positive, since it is the divisor.
    // Seed 1 first yields 1082269761, so below(41) returns 18.
    std::int64_t below(std::int64_t n) {
        x_ ^= x_ << 13;
        x_ ^= x_ >> 7;
        x_ ^= x_ << 17;
        return static_cast<std::int64_t>(x_ % static_cast<std::uint64_t>(n));
    }

private:
    std::uint64_t x_;
};

// One candle in integer price units: open, high, low, close.
using Bar = std::array<std::int64_t, 4>;

// A run of bars sharing one behaviour: each close moves by drift plus or minus up to noise, and
// wick bounds how far high and low reach past the body. {1, 0, 0, 0} gives a single bar with four
// equal prices, because below(1) is 0.
struct Segment {
    int count;
    std::int64_t drift;
    std::int64_t noise;
    std::int64_t wick;
};

// One generator and one running close span all segments, so a later segment continues from where
// the previous one ended.
std::vector<Bar> walk(std::uint64_t seed, std::int64_t start, std::initializer_list<Segment> segments) {
    Rng rng(seed);
    std::int64_t close = start;
    std::vector<Bar> out;
    for (const Segment& s : segments) {
        for (int i = 0; i < s.count; ++i) {
            const std::int64_t open = close;
            // The draw covers 0..2*noise and is then centred on zero. Case n1 draws 18 from 0..40,
            // so its close is 10000 + 5 + 18 - 20 = 10003.
            close = close + s.drift + rng.below(2 * s.noise + 1) - s.noise;
            // This floor protects closes only. A low can still fall up to wick units under the
            // body, so segments with wide wicks need a price level well above their wick.
            if (close < 100) close = 100;
            // The three draws per bar come in the order close, high, low; swapping them would
            // alter this bar and every later one.
            const std::int64_t high = std::max(open, close) + rng.below(s.wick + 1);
            const std::int64_t low = std::min(open, close) - rng.below(s.wick + 1);
            out.push_back({open, high, low, close});
        }
    }
    return out;
}

// The last bar closes above the previous 20 highs.
std::vector<Bar> jump_up(std::vector<Bar> bars) {
    // The bar before last supplies the new open, keeping the series continuous. At least 21 bars
    // are required, or the unsigned index below wraps around.
    const std::int64_t c = bars[bars.size() - 2][3];
    std::int64_t top = bars[bars.size() - 21][1];
    // Stops before the last bar, which is about to be replaced. With 52 bars it scans indices 31
    // to 50, exactly 20 highs.
    for (std::size_t j = bars.size() - 21; j + 1 < bars.size(); ++j) top = std::max(top, bars[j][1]);
    bars.back() = {c, top + 500, c - 5, top + 400};
    return bars;
}

// The last bar closes below the previous 20 lows.
std::vector<Bar> jump_down(std::vector<Bar> bars) {
    const std::int64_t c = bars[bars.size() - 2][3];
    std::int64_t bottom = bars[bars.size() - 21][2];
    for (std::size_t j = bars.size() - 21; j + 1 < bars.size(); ++j) bottom = std::min(bottom, bars[j][2]);
    // The low lands 500 units under the lowest earlier low, so the series must run well above 500
    // to keep prices positive.
    bars.back() = {c, c + 5, bottom - 500, bottom - 400};
    return bars;
}

// The last bar dips through the fast average and closes above it.
std::vector<Bar> dip_up(std::vector<Bar> bars) {
    const std::int64_t c = bars[bars.size() - 2][3];
    bars.back() = {c, c + 10, c - 600, c + 5};
    return bars;
}

// The last bar spikes through the fast average and closes below it.
std::vector<Bar> dip_down(std::vector<Bar> bars) {
    const std::int64_t c = bars[bars.size() - 2][3];
    bars.back() = {c, c + 600, c - 10, c - 5};
    return bars;
}

std::vector<Bar> flat(std::size_t n, std::int64_t price) { return std::vector<Bar>(n, Bar{price, price, price, price}); }

std::vector<Bar> concat(std::vector<Bar> a, const std::vector<Bar>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Divides integer units by the divisor, so 10000 becomes 100.0. Sharing one divisor keeps the
// order of low, open, close and high. Timestamps and volumes follow the index, so joined series
// must be concatenated before this call to keep time increasing.
std::vector<Candle> candles(const std::vector<Bar>& bars, double divisor = 100.0) {
    std::vector<Candle> out;
    out.reserve(bars.size());
    for (std::size_t i = 0; i < bars.size(); ++i) {
        const Bar& b = bars[i];
        out.push_back(Candle{1700000000000 + static_cast<std::int64_t>(i) * 60000, static_cast<double>(b[0]) / divisor,
                             static_cast<double>(b[1]) / divisor, static_cast<double>(b[2]) / divisor,
                             static_cast<double>(b[3]) / divisor, static_cast<double>(1000 + i)});
    }
    return out;
}

// Noise is smaller than drift, so every close rises by 10 to 50 units; the falling twin mirrors
// this.
constexpr Segment up{80, 30, 20, 10};
constexpr Segment down{80, -30, 20, 10};

}  // namespace

// Three quarters rise, move sideways and fall, and the last segment takes the remainder: a count
// of 10 splits into 2, 2, 2 and 4. The start price is cut, not rounded, to whole hundredths.
std::vector<Candle> tcore_walk(std::uint64_t seed, std::size_t count, double start_price) {
    const auto start = static_cast<std::int64_t>(start_price * 100.0);
    const auto n = static_cast<int>(count);
    return candles(walk(seed, start, {{n / 4, 30, 400, 200}, {n / 4, 0, 600, 600}, {n / 4, -25, 400, 200},
                                      {n - 3 * (n / 4), 0, 300, 100}}));
}

std::vector<TcoreCase> tcore_cases() {
    using S = TradeStyle;
    std::vector<TcoreCase> t;
    // Returns a pointer into the vector so a caller can adjust the case just added. Use it at
    // once: the next add may reallocate the vector and leave it dangling.
    auto add = [&](std::string id, S style, std::optional<Positioning> pos, std::vector<Candle> cs, std::string rule = "",
                   std::string direction = "", std::string blocked = "") {
        TcoreCase c;
        c.id = std::move(id);
        c.market = "BTC-USD";
        c.style = style;
        c.positioning = pos;
        c.candles = std::move(cs);
        c.expect_rule = std::move(rule);
        c.expect_direction = std::move(direction);
        c.expect_blocked = std::move(blocked);
        t.push_back(std::move(c));
        return &t.back();
    };
    // After 65 sideways bars, the last 15 fall by 10 to 30 units each, while wicks of up to 200
    // keep the range wide compared with that drift.
    const auto range_down = [] { return walk(15, 10000, {{65, 0, 20, 200}, {15, -20, 10, 200}}); };
    const auto range_up = [] { return walk(16, 10000, {{65, 0, 20, 200}, {15, 20, 10, 200}}); };

    // Sizes around the indicator thresholds.
    add("n1", S::Day, std::nullopt, candles(walk(1, 10000, {{1, 5, 20, 10}})));
    add("n13", S::Day, std::nullopt, candles(walk(2, 10000, {{13, 5, 20, 10}})));
    add("n14", S::Day, std::nullopt, candles(walk(3, 10000, {{14, 5, 20, 10}})));
    add("n20", S::Swing, std::nullopt, candles(walk(4, 10000, {{20, 5, 20, 10}})));
    add("n21", S::Swing, std::nullopt, candles(walk(5, 10000, {{21, 5, 20, 10}})));
    add("n51_breakout_shape", S::Swing, std::nullopt, candles(jump_up(walk(6, 10000, {{51, 30, 20, 10}}))));
    // Shares its seed with the 51-bar case, so the first 50 bars are identical. One more bar is
    // what turns the same shape into an expected breakout.
    add("n52_breakout", S::Swing, std::nullopt, candles(jump_up(walk(6, 10000, {{52, 30, 20, 10}}))), "trend_breakout",
        "long");

    // Every rule and direction.
    add("breakout_long", S::Swing, std::nullopt, candles(jump_up(walk(11, 10000, {up}))), "trend_breakout", "long");
    add("breakout_short", S::Position, std::nullopt, candles(jump_down(walk(12, 50000, {down}))), "trend_breakout",
        "short");
    add("pullback_long", S::Day, std::nullopt, candles(dip_up(walk(13, 10000, {up}))), "trend_pullback", "long");
    add("pullback_short", S::Day, std::nullopt, candles(dip_down(walk(14, 50000, {down}))), "trend_pullback", "short");
    add("pullback_long_swing", S::Swing, std::nullopt, candles(dip_up(walk(13, 10000, {up}))), "trend_pullback", "long");
    // Swing tries the breakout first; it fires on this series.
    add("breakout_before_pullback", S::Swing, std::nullopt, candles(dip_down(walk(14, 50000, {down}))),
        "trend_breakout", "short");
    // The bars of pullback_long again; under this style they are expected to give no candidate.
    add("scalp_in_trend", S::Scalp, std::nullopt, candles(dip_up(walk(13, 10000, {up}))));
    add("range_long", S::Scalp, std::nullopt, candles(range_down()), "range_mean_reversion", "long");
    add("range_short", S::Day, std::nullopt, candles(range_up()), "range_mean_reversion", "short");
    add("position_in_range", S::Position, std::nullopt, candles(range_up()));

    // The positioning filter.
    add("blocked_oi_spike", S::Swing, Positioning{0.5, -0.2}, candles(jump_up(walk(11, 10000, {up}))), "trend_breakout",
        "long", "oi_spike");
    // Both values sit exactly on their limits and must pass, while 0.0011 and 0.1500001 in the
    // cases below must block. The limits are therefore exclusive.
    add("bounds_not_blocked", S::Day, Positioning{0.001, 0.15}, candles(dip_up(walk(13, 10000, {up}))),
        "trend_pullback", "long");
    add("crowded_long", S::Day, Positioning{0.0011, 0.0}, candles(dip_up(walk(13, 10000, {up}))), "trend_pullback",
        "long", "funding_crowded_long");
    add("crowded_short", S::Day, Positioning{-0.0011, -0.1}, candles(dip_down(walk(14, 50000, {down}))),
        "trend_pullback", "short", "funding_crowded_short");
    // High positive funding blocks longs only, and an open interest change of 0.1 stays under its
    // limit, so this short goes through.
    add("short_with_positive_funding", S::Day, Positioning{0.5, 0.1}, candles(dip_down(walk(14, 50000, {down}))),
        "trend_pullback", "short");
    add("oi_spike_range", S::Scalp, Positioning{0.0, 0.1500001}, candles(range_down()), "range_mean_reversion", "long",
        "oi_spike");
    add("positioning_no_candidate", S::Scalp, Positioning{0.9, 0.9}, candles(dip_up(walk(13, 10000, {up}))));
    add("negative_zero_positioning", S::Day, Positioning{-0.0, -0.0}, candles(dip_up(walk(13, 10000, {up}))),
        "trend_pullback", "long");

    // Flat runs: zero true range (0/0 ratio, rsi 100), and a trend running
    // into a flat stretch (a non-zero difference over a zero ATR).
    add("flat_swing", S::Swing, std::nullopt, candles(flat(60, 10000)));
    add("flat_day", S::Day, std::nullopt, candles(flat(60, 10000)));
    add("flat_scalp", S::Scalp, std::nullopt, candles(flat(60, 10000)));
    add("flat_position", S::Position, std::nullopt, candles(flat(60, 10000)));
    // The walk ends at 13000 units at most, so the flat part opens with a jump to 20000, followed
    // by 39 bars without any range.
    add("trend_then_flat", S::Day, std::nullopt, candles(concat(walk(17, 10000, {{60, 30, 20, 10}}), flat(40, 20000))));
    add("flat_then_drop", S::Scalp, std::nullopt,
        candles(concat(flat(50, 10000), walk(21, 10000, {{15, -40, 10, 200}}))), "range_mean_reversion", "long");

    // Scales that give exponent and long plain forms in the output document.
    add("tiny_prices", S::Scalp, std::nullopt, candles(walk(18, 1234, {{65, 0, 20, 200}, {15, -20, 10, 200}}), 1e9),
        "range_mean_reversion", "long");
    // Segment steps are those of range_up times 10,000,000. Prices start near 9e10, still inside
    // the 1e12 limit.
    add("large_prices", S::Day, std::nullopt,
        candles(walk(19, 9000000000000, {{65, 0, 200000000, 2000000000}, {15, 200000000, 100000000, 2000000000}})),
        "range_mean_reversion", "short");

    // Markets are hashed by characters, not bytes.
    add("unicode_market", S::Day, std::nullopt, candles(dip_up(walk(13, 10000, {up}))), "trend_pullback", "long")
        ->market = "\xC3\x89TH-\xE2\x82\xAC";
    add("empty_market", S::Scalp, std::nullopt, candles(range_down()), "range_mean_reversion", "long")->market = "";

    // A long series through trends and ranges.
    add("long_15000", S::Day, std::nullopt,
        candles(walk(20, 10000000,
                     {{3000, 300, 2000, 500}, {3000, 0, 3000, 3000}, {3000, -250, 2000, 800}, {3000, 0, 500, 100},
                      {2999, 100, 1000, 300}, {1, 0, 0, 0}})),
        "range_mean_reversion", "short");

    // The input domain.
    auto invalid = [&](std::string id, std::string expect, auto edit) {
        // Starts from 30 well-formed candles and edits them after conversion, so the edit alone
        // causes the rejection. The expected text is the reason and the index of the offending
        // candle.
        std::vector<Candle> cs = candles(walk(30, 10000, {{30, 5, 20, 10}}));
        edit(cs);
        add(std::move(id), S::Day, std::nullopt, std::move(cs))->expect_invalid = std::move(expect);
    };
    invalid("out_of_range", "out_of_range:7", [](auto& cs) { cs[7].high = 1000000000000.5; });
    invalid("non_positive", "non_positive:3", [](auto& cs) { cs[3].low = 0.0; });
    // The low moves below the new open as well, so the sign is wrong but the price order is not.
    invalid("negative_open", "non_positive:4", [](auto& cs) { cs[4].open = -1.0; cs[4].low = -2.0; });
    invalid("ohlc_high_below_close", "ohlc_order:5", [](auto& cs) { cs[5].high = cs[5].close - 0.01; });
    invalid("ohlc_low_above_open", "ohlc_order:6", [](auto& cs) { cs[6].low = std::min(cs[6].open, cs[6].close) + 0.01; });
    // This low breaks both the magnitude limit and the sign rule; the magnitude is expected to be
    // reported first.
    invalid("out_of_range_before_non_positive", "out_of_range:4", [](auto& cs) { cs[4].low = -2000000000000.0; });
    // The later candle is edited first, yet index 2 must be reported: the position in the series
    // decides.
    invalid("first_of_two_faults", "non_positive:2", [](auto& cs) {
        cs[9].high = cs[9].close - 1.0;
        cs[2].close = 0.0;
    });
    invalid("first_candle", "ohlc_order:0", [](auto& cs) { cs[0].low = cs[0].high + 1.0; });
    // A price of exactly 1e12 is inside the domain.
    add("max_price_passes", S::Day, std::nullopt, [] {
        // Starts at 999999999900.0 and can gain only about 9 over 30 bars, so the other candles
        // stay under the limit. Raising high and close together keeps candle 12 in valid price
        // order.
        std::vector<Candle> cs = candles(walk(31, 99999999990000, {{30, 10, 20, 10}}));
        cs[12].high = 1000000000000.0;
        cs[12].close = 1000000000000.0;
        return cs;
    }());
    return t;
}

// Writes inputs only; the expected rule, direction, block and rejection are left out. The
// positioning key is present even without a value, as null.
std::string tcore_cases_json(const std::vector<TcoreCase>& cases) {
    json::Writer w;
    w.begin_array();
    for (const TcoreCase& c : cases) {
        w.begin_object();
        w.key("id");
        w.string(c.id);
        w.key("market");
        w.string(c.market);
        w.key("style");
        w.string(trade_style_name(c.style));
        w.key("positioning");
        if (c.positioning) {
            w.begin_object();
            w.key("funding_rate");
            w.float_number(c.positioning->funding_rate);
            w.key("oi_change_pct");
            w.float_number(c.positioning->oi_change_pct);
            w.end_object();
        } else {
            w.null();
        }
        w.key("candles");
        w.begin_array();
        for (const Candle& k : c.candles) {
            // Each candle is a positional array of timestamp, open, high, low, close and volume,
            // so a reader depends on this order.
            w.begin_array();
            w.signed_number(k.ts);
            w.float_number(k.open);
            w.float_number(k.high);
            w.float_number(k.low);
            w.float_number(k.close);
            w.float_number(k.volume);
            w.end_array();
        }
        w.end_array();
        w.end_object();
    }
    w.end_array();
    return w.take();
}

}  // namespace tolvek::test
