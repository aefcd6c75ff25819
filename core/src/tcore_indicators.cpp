/*
 * Turns a candle series into one `IndicatorRow` per candle, in the same order. Closes, true
 * ranges, gains and losses are built first, then averaged, and a last loop joins the values at the
 * same index. A row depends on no later candle, and an average whose window is not yet full is
 * left unset. Regrouping the arithmetic can change the last bits of a result.
 */
#include "tcore_indicators.hpp"

#include <algorithm>
#include <cmath>

namespace tolvek {

std::string_view regime_name(Regime regime) noexcept { return regime == Regime::Trend ? "trend" : "range"; }

std::vector<double> ema_series(std::span<const double> values, std::uint32_t period) {
    std::vector<double> out;
    if (values.empty()) return out;
    out.reserve(values.size());
    const double alpha = 2.0 / (static_cast<double>(period) + 1.0);
    // The first value seeds the average, so there is an entry from index 0 on. With period 3 alpha
    // is 0.5, and 10, 20 gives 10, 15.
    out.push_back(values[0]);
    for (std::size_t i = 1; i < values.size(); ++i) {
        const double prev = out[i - 1];
        const double diff = values[i] - prev;
        const double step = diff * alpha;
        out.push_back(prev + step);
    }
    return out;
}

// Keeps a running sum with Kahan compensation, one correction term for entering values and one for
// leaving values, to limit the rounding error a long series builds up. `window` must be at least
// 1. For 1, 2, 3, 4 and window 3 the first entry is 2.0 at index 2; index 3 drops the 1, adds the
// 4 and gives 3.0.
std::vector<std::optional<double>> simple_moving_average(std::span<const double> values, std::size_t window) {
    std::vector<std::optional<double>> out(values.size());
    const double w = static_cast<double>(window);
    double sum = 0.0;
    double c_add = 0.0;
    double c_sub = 0.0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i >= window) {
            // The leaving value, negated as 0.0 - v so that a leaving +0.0
            // enters the sum as +0.0.
            const double y = (0.0 - values[i - window]) - c_sub;
            const double t = sum + y;
            c_sub = (t - sum) - y;
            sum = t;
        }
        const double y = values[i] - c_add;
        const double t = y + sum;
        c_add = (t - sum) - y;
        sum = t;
        if (i + 1 >= window) out[i] = sum / w;
    }
    return out;
}

std::vector<IndicatorRow> tcore_indicators(std::span<const Candle> candles, const IndicatorConfig& config) {
    const std::size_t n = candles.size();
    std::vector<IndicatorRow> rows;
    if (n == 0) return rows;

    std::vector<double> closes(n);
    std::vector<double> true_range(n);
    std::vector<double> gain(n);
    std::vector<double> loss(n);
    for (std::size_t i = 0; i < n; ++i) closes[i] = candles[i].close;

    true_range[0] = candles[0].high - candles[0].low;
    // There is no earlier close, so the first change counts as zero but still fills a window slot:
    // with `rsi_period` 14 the first RSI is at index 13, from 13 real changes.
    gain[0] = 0.0;
    loss[0] = 0.0;
    for (std::size_t i = 1; i < n; ++i) {
        const Candle& c = candles[i];
        const double pc = closes[i - 1];
        const double from_low = std::abs(c.low - pc);
        const double from_high = std::abs(c.high - pc);
        const double span = c.high - c.low;
        // Takes in a gap from the previous close: close 100, then low 105 and high 110 give 10,
        // not the span of 5.
        true_range[i] = std::max(from_low, std::max(from_high, span));
        const double d = closes[i] - closes[i - 1];
        gain[i] = d > 0.0 ? d : 0.0;
        loss[i] = d < 0.0 ? -d : 0.0;
    }

    const std::vector<double> ema_fast = ema_series(closes, config.ema_fast);
    const std::vector<double> ema_slow = ema_series(closes, config.ema_slow);
    const std::vector<std::optional<double>> atr = simple_moving_average(true_range, config.atr_period);
    const std::vector<std::optional<double>> avg_gain = simple_moving_average(gain, config.rsi_period);
    const std::vector<std::optional<double>> avg_loss = simple_moving_average(loss, config.rsi_period);

    const std::size_t dp = config.donchian_period;
    rows.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        IndicatorRow& row = rows[i];
        const Candle& c = candles[i];
        row.ts = c.ts;
        row.high = c.high;
        row.low = c.low;
        row.close = c.close;
        row.ema_fast = ema_fast[i];
        row.ema_slow = ema_slow[i];
        row.atr = atr[i];

        if (avg_gain[i] && avg_loss[i]) {
            // No loss in the window gives 100, also when there was no gain either; this keeps a
            // zero divisor out of the division below.
            if (*avg_loss[i] == 0.0) {
                row.rsi = 100.0;
            } else {
                const double q = *avg_gain[i] / *avg_loss[i];
                const double s = q + 1.0;
                const double t = 100.0 / s;
                row.rsi = 100.0 - t;
            }
        }

        if (atr[i]) {
            // A zero difference over a zero ATR is NaN and compares false:
            // trend. A non-zero difference over a zero ATR is infinite: trend.
            const double ratio = std::abs(ema_fast[i] - ema_slow[i]) / *atr[i];
            row.regime = ratio < config.trend_atr_ratio ? Regime::Range : Regime::Trend;
        } else {
            row.regime = Regime::Range;
        }

        // Equal averages in a trend regime, as in the zero over zero case above, fall through to
        // 0.
        if (row.regime == Regime::Range) row.trend_dir = 0;
        else if (ema_fast[i] > ema_slow[i]) row.trend_dir = 1;
        else if (ema_fast[i] < ema_slow[i]) row.trend_dir = -1;
        else row.trend_dir = 0;

        // The channel of the previous candles; the current one takes no part.
        if (dp > 0 && i >= dp) {
            // With a period of 3, row 3 is the first to have a channel, from candles 0 to 2.
            double hi = candles[i - dp].high;
            double lo = candles[i - dp].low;
            for (std::size_t j = i - dp + 1; j < i; ++j) {
                if (candles[j].high > hi) hi = candles[j].high;
                if (candles[j].low < lo) lo = candles[j].low;
            }
            row.donchian_high = hi;
            row.donchian_low = lo;
        }
    }
    return rows;
}

}  // namespace tolvek
