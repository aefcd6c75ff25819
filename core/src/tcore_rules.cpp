/*
 * Checks candles against the input domain, proposes at most one trade candidate from the last
 * indicator row and applies the positioning filter to it. Control runs from the empty check
 * through the domain check to the indicators, then the rule table, the filter and the features
 * hash. A candle outside the domain ends the run early with a normal outcome that names the candle
 * and the reason; only an empty list is an error. The snapshot hash is passed along unchanged and
 * ends up in the outcome and in the candidate.
 */
#include "tcore_rules.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "tcore_result.hpp"

namespace tolvek {

// These names go into the hashed result, so changing a spelling changes output hashes.
std::string_view direction_name(Direction direction) noexcept {
    return direction == Direction::Long ? "long" : "short";
}

std::string_view blocked_reason_name(BlockedReason reason) noexcept {
    switch (reason) {
        case BlockedReason::OiSpike: return "oi_spike";
        case BlockedReason::FundingCrowdedLong: return "funding_crowded_long";
        case BlockedReason::FundingCrowdedShort: return "funding_crowded_short";
    }
    // Reached only by a value that is none of the enumerators; the switch has no default, so
    // compilers can warn when a new one is not handled.
    return "oi_spike";
}

std::string_view domain_violation_name(DomainViolation reason) noexcept {
    switch (reason) {
        case DomainViolation::OutOfRange: return "out_of_range";
        case DomainViolation::NonPositive: return "non_positive";
        case DomainViolation::OhlcOrder: return "ohlc_order";
    }
    return "out_of_range";
}

namespace {

// The finite test is needed for NaN, which compares false with the bound and would pass the second
// test alone. A price of exactly TCORE_MAX_ABS_PRICE is accepted.
bool out_of_range(double price) noexcept { return !std::isfinite(price) || std::abs(price) > TCORE_MAX_ABS_PRICE; }

}  // namespace

// The order of tests decides the reported reason: an open of -2e12 is OutOfRange, not NonPositive.
// Testing range first also keeps NaN away from the later comparisons, which would all be false for
// it. An empty span has no fault.
std::optional<DomainFault> tcore_domain_fault(std::span<const Candle> candles) noexcept {
    for (std::size_t i = 0; i < candles.size(); ++i) {
        const Candle& c = candles[i];
        if (out_of_range(c.open) || out_of_range(c.high) || out_of_range(c.low) || out_of_range(c.close))
            return DomainFault{i, DomainViolation::OutOfRange};
        if (c.open <= 0.0 || c.high <= 0.0 || c.low <= 0.0 || c.close <= 0.0)
            return DomainFault{i, DomainViolation::NonPositive};
        // Open 10, close 12, low 11 fails, since 11 is above the smaller of the two. Equal prices
        // pass.
        if (c.low > std::min(c.open, c.close) || std::max(c.open, c.close) > c.high)
            return DomainFault{i, DomainViolation::OhlcOrder};
    }
    return std::nullopt;
}

namespace {

// The direction a rule's test gives for a row; long is tested before short.
std::optional<Direction> rule_direction(const TcoreRule& rule, const IndicatorRow& row) noexcept {
    switch (rule.kind) {
        case RuleKind::TrendBreakout:
            if (!row.donchian_high || !row.donchian_low) return std::nullopt;
            // Strict: a close equal to the channel high is no breakout.
            if (row.trend_dir == 1 && row.close > *row.donchian_high) return Direction::Long;
            if (row.trend_dir == -1 && row.close < *row.donchian_low) return Direction::Short;
            return std::nullopt;
        case RuleKind::TrendPullback:
            // The candle must dip to the fast average and close back above it: low 99, average
            // 100, close 101 gives Long, while a close of exactly 100 gives nothing.
            if (row.trend_dir == 1 && row.low <= row.ema_fast && row.ema_fast < row.close) return Direction::Long;
            if (row.trend_dir == -1 && row.high >= row.ema_fast && row.ema_fast > row.close) return Direction::Short;
            return std::nullopt;
        case RuleKind::RangeMeanReversion:
            if (!row.rsi) return std::nullopt;
            // Both bounds are inclusive: with the table's values an rsi of 30 is Long and one of
            // 70 is Short.
            if (*row.rsi <= rule.rsi_low) return Direction::Long;
            if (*row.rsi >= rule.rsi_high) return Direction::Short;
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<TcoreCandidate> tcore_signal(std::string_view market, TradeStyle style, const IndicatorRow& row,
                                           std::string_view snapshot_hash) {
    // Points into the constexpr rule table, which lives for the whole program, so the candidate
    // may keep the rule_id view.
    const TcoreRule* chosen = nullptr;
    Direction direction = Direction::Long;
    for (const TcoreRule& rule : TCORE_RULES) {
        // Swing is served by both trend rules, so in a Trend row the breakout is tried first and
        // the pullback only if it gives no direction. Scalp has no trend rule and Position no
        // range rule, so those pairs end without a candidate.
        if (!rule.serves(style) || rule.regime != row.regime) continue;
        if (auto d = rule_direction(rule, row)) {
            chosen = &rule;
            direction = *d;
            break;
        }
    }
    // Without an atr there is no stop distance, so a matched rule is dropped too.
    if (chosen == nullptr || !row.atr) return std::nullopt;

    TcoreCandidate candidate;
    candidate.market = std::string(market);
    candidate.snapshot_hash = std::string(snapshot_hash);
    candidate.rule_id = chosen->rule_id;
    candidate.direction = direction;
    candidate.candle_ts = row.ts;
    candidate.entry = row.close;
    candidate.rr = chosen->rr;
    candidate.regime = row.regime;
    candidate.style = style;

    // With atr 2, close 100 and the pullback rule, r is 3 and reward is 6: a long gets sl 97 and
    // tp 106, a short sl 103 and tp 94.
    const double r = *row.atr * chosen->sl_atr;
    // r * rr is rounded on its own before it meets the close.
    const double reward = r * chosen->rr;
    if (direction == Direction::Long) {
        candidate.sl = row.close - r;
        candidate.tp = reward + row.close;
    } else {
        candidate.sl = row.close + r;
        candidate.tp = row.close - reward;
    }
    return candidate;
}

std::optional<BlockedReason> tcore_blocked_reason(const TcoreCandidate& candidate,
                                                  const std::optional<Positioning>& positioning) noexcept {
    if (!positioning) return std::nullopt;
    // Tested before funding, so it wins when both apply. It blocks either direction, while funding
    // of 0.002 blocks a long but not a short.
    if (std::abs(positioning->oi_change_pct) > TCORE_OI_CHANGE_ABS_MAX) return BlockedReason::OiSpike;
    if (candidate.direction == Direction::Long && positioning->funding_rate > TCORE_FUNDING_ABS_MAX)
        return BlockedReason::FundingCrowdedLong;
    if (candidate.direction == Direction::Short && positioning->funding_rate < -TCORE_FUNDING_ABS_MAX)
        return BlockedReason::FundingCrowdedShort;
    return std::nullopt;
}

std::expected<TcoreOutcome, TaskError> tcore_compute(std::string_view market, TradeStyle style,
                                                     const std::optional<Positioning>& positioning,
                                                     std::span<const Candle> candles) {
    if (candles.empty()) return std::unexpected(TaskError{TaskError::Invalid{"snapshot has no candles"}});
    // The hash of exactly what is computed over, taken before any check.
    return tcore_compute_hashed(market, style, positioning, candles,
                                snapshot_candle_hash(market, style, positioning, candles));
}

std::expected<TcoreOutcome, TaskError> tcore_compute_hashed(std::string_view market, TradeStyle style,
                                                            const std::optional<Positioning>& positioning,
                                                            std::span<const Candle> candles,
                                                            std::string snapshot_hash) {
    // Repeated from tcore_compute because callers can enter here directly, and rows.back() below
    // needs at least one row.
    if (candles.empty()) return std::unexpected(TaskError{TaskError::Invalid{"snapshot has no candles"}});

    if (auto fault = tcore_domain_fault(candles)) {
        TcoreInvalidInput invalid;
        invalid.market = std::string(market);
        invalid.snapshot_hash = std::move(snapshot_hash);
        invalid.candle_count = candles.size();
        invalid.candle_index = fault->index;
        invalid.reason = fault->reason;
        invalid.style = style;
        return TcoreOutcome{std::move(invalid)};
    }

    const std::vector<IndicatorRow> rows = tcore_indicators(candles);

    TcoreComputed computed;
    computed.last = rows.back();
    computed.market = std::string(market);
    computed.candle_count = candles.size();
    computed.style = style;
    // With 51 candles the outcome still has its features but no candidate. At 52 the last row is
    // index 51, past the point where each optional indicator begins.
    if (candles.size() >= TCORE_MIN_CANDLES_FOR_SIGNAL)
        computed.candidate = tcore_signal(market, style, rows.back(), snapshot_hash);
    if (computed.candidate) computed.blocked_reason = tcore_blocked_reason(*computed.candidate, positioning);
    computed.features_hash = tcore_features_hash(rows);
    // Moved last, because tcore_signal above still reads the hash.
    computed.snapshot_hash = std::move(snapshot_hash);
    return TcoreOutcome{std::move(computed)};
}

}  // namespace tolvek
