// T-CORE@1 indicators: one row of indicators per candle.
//
// Every value here is hashed into the task result and must come out the same
// on every machine, bit for bit. Each formula is written as one IEEE double
// operation per step, in the order the package defines: no fused
// multiply-add (the project builds with -ffp-contract=off), no reordering,
// no algebraic shortcuts, no library approximations. Keep it that way when
// editing: "simplifying" an expression changes results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "snapshot.hpp"

namespace tolvek {

enum class Regime : std::uint8_t { Trend, Range };

// "trend" or "range".
std::string_view regime_name(Regime regime) noexcept;

// The fixed periods of T-CORE@1.
struct IndicatorConfig {
    std::size_t atr_period = 14;
    std::size_t donchian_period = 20;
    std::size_t rsi_period = 14;
    double trend_atr_ratio = 1.0;
    std::uint32_t ema_fast = 20;
    std::uint32_t ema_slow = 50;
};

inline constexpr IndicatorConfig TCORE_INDICATOR_CONFIG{};

struct IndicatorRow {
    std::int64_t ts = 0;
    double high = 0.0;
    double low = 0.0;
    double close = 0.0;
    double ema_fast = 0.0;
    double ema_slow = 0.0;
    std::optional<double> atr;            // from row atr_period - 1 on
    std::optional<double> donchian_high;  // both from row donchian_period on
    std::optional<double> donchian_low;
    std::optional<double> rsi;  // from row rsi_period - 1 on
    int trend_dir = 0;          // +1, -1 or 0
    Regime regime = Regime::Range;
};

// Exponential average: out[0] = v[0], then out[i] = out[i-1] + (v[i] -
// out[i-1]) * (2 / (period + 1)). Same length as `values`.
std::vector<double> ema_series(std::span<const double> values, std::uint32_t period);

// Simple moving average over `window` values, kept as a running sum with
// separate compensation terms for entering and leaving values; absent before
// the first full window. Same length as `values`. `window` must be at least 1.
std::vector<std::optional<double>> simple_moving_average(std::span<const double> values, std::size_t window);

// One row per candle, in candle order.
std::vector<IndicatorRow> tcore_indicators(std::span<const Candle> candles,
                                           const IndicatorConfig& config = TCORE_INDICATOR_CONFIG);

}  // namespace tolvek
