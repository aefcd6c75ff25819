// T-CORE@1 result documents.
//
// A run has two forms of its result: the hashed result, a CanonValue whose
// canonical hash is the run's output hash (what every machine must
// reproduce), and the output document, a JSON value sent beside it for
// readers. The output document is never hashed.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "canonical.hpp"
#include "tcore_indicators.hpp"
#include "tcore_rules.hpp"

namespace tolvek {

inline constexpr std::string_view TCORE_RESULT_FORMAT = "tolvek-tcore-result-v1";

// The package named in results: "{name}@{version}", "tcore@1.0.1".
std::string tcore_package_label();

// Canonical hash of one Array per row: Int ts, then ema_fast, ema_slow, atr,
// donchian_high, donchian_low, rsi (Float, or Null when absent), regime
// (Str), trend_dir (Int).
std::string tcore_features_hash(std::span<const IndicatorRow> rows);

// The named feature members of one row (the hashed result's `last`).
CanonValue tcore_feature_object(const IndicatorRow& row);

// The 12-member signal object of a candidate; its canonical hash is the
// candidate hash.
CanonValue tcore_signal_object(const TcoreCandidate& candidate);

// The hashed result of an outcome (13 members when computed, 10 for invalid
// input).
CanonValue tcore_hashed_result(const TcoreOutcome& outcome);

// canonical_hash of the hashed result.
std::string tcore_output_hash(const TcoreOutcome& outcome);

// The output document (8 members when computed, 5 for invalid input).
nlohmann::json tcore_output_document(const TcoreOutcome& outcome);

}  // namespace tolvek
