/*
 * Holds the T-CORE@1 manifest as literal bytes and derives the package identity by hashing them,
 * so the identity follows from this text and not from the compiled rules.
 */
#include "tcore_manifest.hpp"

#include "crypto.hpp"

namespace tolvek {

namespace {
// Each byte feeds the SHA-256, so even one changed space gives another package identity. The
// numbers repeat constants from tcore_rules.hpp and tcore_indicators.hpp: editing them here alone
// changes the identity but not the computation.
constexpr char manifest_text[] = R"manifest({
  "check": "exact_hash",
  "features": {
    "atr_period": 14,
    "donchian_period": 20,
    "ema_fast": 20,
    "ema_slow": 50,
    "rsi_period": 14,
    "trend_atr_ratio": 1.0
  },
  "format": "tolvek-task-package-v1",
  "input_domain": {
    "max_abs_price": 1000000000000.0,
    "ohlc_order": "low <= min(open, close) <= max(open, close) <= high",
    "on_violation": "invalid_input",
    "price_gt": 0.0,
    "reasons": [
      "out_of_range",
      "non_positive",
      "ohlc_order"
    ]
  },
  "name": "tcore",
  "params_version": "1.0.0",
  "positioning_filter": {
    "funding_abs_max": 0.001,
    "oi_change_abs_max": 0.15
  },
  "result_format": "tolvek-tcore-result-v1",
  "rules": [
    {
      "regime": "trend",
      "rr": 2.0,
      "rsi_high": 70.0,
      "rsi_low": 30.0,
      "rule_id": "trend_breakout",
      "sl_atr": 2.0,
      "styles": [
        "swing",
        "position"
      ]
    },
    {
      "regime": "trend",
      "rr": 2.0,
      "rsi_high": 70.0,
      "rsi_low": 30.0,
      "rule_id": "trend_pullback",
      "sl_atr": 1.5,
      "styles": [
        "day",
        "swing"
      ]
    },
    {
      "regime": "range",
      "rr": 1.5,
      "rsi_high": 70.0,
      "rsi_low": 30.0,
      "rule_id": "range_mean_reversion",
      "sl_atr": 1.0,
      "styles": [
        "scalp",
        "day"
      ]
    }
  ],
  "runtime": "builtin",
  "snapshot_format": "tolvek-snapshot-v1",
  "task": "T-CORE@1",
  "version": "1.0.1"
}
)manifest";
// The minus 1 drops the literal's terminating NUL. Only the length is checked: turning a 2.0 into
// 3.0 still compiles, yet changes the hash.
static_assert(sizeof manifest_text - 1 == 1473, "the T-CORE@1 manifest is 1473 bytes");
}  // namespace

const std::string_view TCORE_MANIFEST{manifest_text, sizeof manifest_text - 1};

Package tcore_package_identity() {
    // Hashed once, on the first call; a local static is initialised thread-safely, and callers get
    // copies.
    static const Package identity{std::string(TCORE_PACKAGE_NAME), std::string(TCORE_PACKAGE_VERSION),
                                  sha256_hex(TCORE_MANIFEST)};
    return identity;
}

}  // namespace tolvek
