// T-CORE@1: the input domain, the rule table, the positioning filter and the
// computation that ties them to the indicators (`tcore_compute`).
//
// Same exactness rules as the indicators: one IEEE double operation per
// written step, in the written order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "errors.hpp"
#include "snapshot.hpp"
#include "tcore_indicators.hpp"

namespace tolvek {

// The version of the rule and indicator constants, named in every result.
inline constexpr std::string_view TCORE_PARAMS_VERSION = "1.0.0";
// Prices whose magnitude is above this are outside the input domain.
inline constexpr double TCORE_MAX_ABS_PRICE = 1000000000000.0;
// Positioning filter bounds (strict comparisons).
inline constexpr double TCORE_OI_CHANGE_ABS_MAX = 0.15;
inline constexpr double TCORE_FUNDING_ABS_MAX = 0.001;
// Fewer candles than this never give a candidate.
inline constexpr std::size_t TCORE_MIN_CANDLES_FOR_SIGNAL = 52;

enum class RuleKind : std::uint8_t { TrendBreakout, TrendPullback, RangeMeanReversion };

struct TcoreRule {
    RuleKind kind;
    std::string_view rule_id;
    std::array<TradeStyle, 2> styles;
    double sl_atr;
    double rr;
    double rsi_low;
    double rsi_high;
    Regime regime;

    bool serves(TradeStyle style) const noexcept { return styles[0] == style || styles[1] == style; }
};

// The rule table, in the order the rules are tried.
inline constexpr std::array<TcoreRule, 3> TCORE_RULES{{
    {RuleKind::TrendBreakout, "trend_breakout", {TradeStyle::Swing, TradeStyle::Position}, 2.0, 2.0, 30.0, 70.0,
     Regime::Trend},
    {RuleKind::TrendPullback, "trend_pullback", {TradeStyle::Day, TradeStyle::Swing}, 1.5, 2.0, 30.0, 70.0,
     Regime::Trend},
    {RuleKind::RangeMeanReversion, "range_mean_reversion", {TradeStyle::Scalp, TradeStyle::Day}, 1.0, 1.5, 30.0,
     70.0, Regime::Range},
}};

enum class Direction : std::uint8_t { Long, Short };
// "long" or "short".
std::string_view direction_name(Direction direction) noexcept;

struct TcoreCandidate {
    std::string market;
    std::string snapshot_hash;
    std::string_view rule_id;  // one of TCORE_RULES' ids (static text)
    Direction direction = Direction::Long;
    std::int64_t candle_ts = 0;
    double entry = 0.0;
    double sl = 0.0;
    double tp = 0.0;
    double rr = 0.0;
    Regime regime = Regime::Range;
    TradeStyle style = TradeStyle::Scalp;
};

enum class BlockedReason : std::uint8_t { OiSpike, FundingCrowdedLong, FundingCrowdedShort };
// "oi_spike", "funding_crowded_long", "funding_crowded_short".
std::string_view blocked_reason_name(BlockedReason reason) noexcept;

enum class DomainViolation : std::uint8_t { OutOfRange, NonPositive, OhlcOrder };
// "out_of_range", "non_positive", "ohlc_order".
std::string_view domain_violation_name(DomainViolation reason) noexcept;

struct TcoreComputed {
    IndicatorRow last;
    std::string market;
    std::string snapshot_hash;
    std::string features_hash;
    std::optional<TcoreCandidate> candidate;
    std::size_t candle_count = 0;
    std::optional<BlockedReason> blocked_reason;
    TradeStyle style = TradeStyle::Scalp;
};

struct TcoreInvalidInput {
    std::string market;
    std::string snapshot_hash;
    std::size_t candle_count = 0;
    std::size_t candle_index = 0;  // the first candle that broke the domain
    DomainViolation reason = DomainViolation::OutOfRange;
    TradeStyle style = TradeStyle::Scalp;
};

using TcoreOutcome = std::variant<TcoreComputed, TcoreInvalidInput>;

// The first candle outside the input domain and the first test it fails:
// out_of_range (a price not finite or above TCORE_MAX_ABS_PRICE in
// magnitude), then non_positive, then ohlc_order. Only open, high, low and
// close are tested.
struct DomainFault {
    std::size_t index = 0;
    DomainViolation reason = DomainViolation::OutOfRange;
};
std::optional<DomainFault> tcore_domain_fault(std::span<const Candle> candles) noexcept;

// The candidate the rule table proposes for a row, if any.
std::optional<TcoreCandidate> tcore_signal(std::string_view market, TradeStyle style, const IndicatorRow& row,
                                           std::string_view snapshot_hash);

// The positioning filter; none without positioning.
std::optional<BlockedReason> tcore_blocked_reason(const TcoreCandidate& candidate,
                                                  const std::optional<Positioning>& positioning) noexcept;

// The whole computation. Fails only on an empty candle list (TaskError
// Invalid "snapshot has no candles"); candles outside the input domain give
// the InvalidInput outcome.
std::expected<TcoreOutcome, TaskError> tcore_compute(std::string_view market, TradeStyle style,
                                                     const std::optional<Positioning>& positioning,
                                                     std::span<const Candle> candles);

// The same computation over candles whose candle hash is already known: a
// verified snapshot's candle_hash, which verification computed from these
// very candles. The outcome is tcore_compute's as long as `snapshot_hash`
// is snapshot_candle_hash of the other arguments; it is not recomputed.
std::expected<TcoreOutcome, TaskError> tcore_compute_hashed(std::string_view market, TradeStyle style,
                                                            const std::optional<Positioning>& positioning,
                                                            std::span<const Candle> candles,
                                                            std::string snapshot_hash);

}  // namespace tolvek
