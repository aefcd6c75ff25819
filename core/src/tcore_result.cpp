#include "tcore_result.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "crypto.hpp"
#include "tcore_manifest.hpp"

namespace tolvek {

namespace {

CanonValue optional_real(const std::optional<double>& value) {
    return value ? CanonValue::real(*value) : CanonValue::null();
}

CanonValue str(std::string_view text) { return CanonValue::string(std::string(text)); }

CanonValue count(std::size_t n) { return CanonValue::integer(static_cast<i128>(n)); }

// The eight feature values of a row in their fixed order.
void push_feature_values(CanonValue& array, const IndicatorRow& row) {
    array.push(CanonValue::real(row.ema_fast))
        .push(CanonValue::real(row.ema_slow))
        .push(optional_real(row.atr))
        .push(optional_real(row.donchian_high))
        .push(optional_real(row.donchian_low))
        .push(optional_real(row.rsi))
        .push(str(regime_name(row.regime)))
        .push(CanonValue::integer(row.trend_dir));
}

nlohmann::json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

std::string tcore_package_label() {
    std::string label(TCORE_PACKAGE_NAME);
    label += '@';
    label += TCORE_PACKAGE_VERSION;
    return label;
}

std::string tcore_features_hash(std::span<const IndicatorRow> rows) {
    // The canonical encoding of the Array of rows is "[", the rows' nine-value
    // Arrays separated by ",", then "]". It is streamed into the digest in
    // batches: a reused batch Array of row elements is encoded with
    // canonical_bytes, and its bytes without the batch's own brackets are
    // joined with ",". Row slots are overwritten in place and the regime text
    // is swapped in from a spare, so no row allocates and the whole tree is
    // never held in memory.
    constexpr std::size_t batch_rows = 64;
    CanonValue batch = CanonValue::array();
    std::vector<CanonValue> spare_text;  // per slot: the regime text not in use
    std::vector<Regime> slot_regime;     // per slot: the regime text in use
    for (std::size_t j = 0; j < std::min(batch_rows, rows.size()); ++j) {
        IndicatorRow blank;
        blank.regime = Regime::Trend;
        CanonValue element = CanonValue::array();
        element.as_array().reserve(9);
        element.push(CanonValue::integer(0));
        push_feature_values(element, blank);
        batch.push(std::move(element));
        spare_text.push_back(str(regime_name(Regime::Range)));
        slot_regime.push_back(Regime::Trend);
    }

    Sha256 digest;
    std::string bytes;
    digest.update(std::string_view("["));
    for (std::size_t first = 0; first < rows.size(); first += batch_rows) {
        const std::size_t count = std::min(batch_rows, rows.size() - first);
        CanonValue::Array& elements = batch.as_array();
        elements.resize(count);  // only the last batch shrinks
        for (std::size_t j = 0; j < count; ++j) {
            const IndicatorRow& row = rows[first + j];
            CanonValue::Array& v = elements[j].as_array();
            v[0] = CanonValue::integer(row.ts);
            v[1] = CanonValue::real(row.ema_fast);
            v[2] = CanonValue::real(row.ema_slow);
            v[3] = optional_real(row.atr);
            v[4] = optional_real(row.donchian_high);
            v[5] = optional_real(row.donchian_low);
            v[6] = optional_real(row.rsi);
            if (slot_regime[j] != row.regime) {
                std::swap(v[7], spare_text[j]);
                slot_regime[j] = row.regime;
            }
            v[8] = CanonValue::integer(row.trend_dir);
        }
        bytes.clear();
        canonical_bytes(batch, bytes);  // "[" row "," ... row "]"
        if (first != 0) digest.update(std::string_view(","));
        digest.update(std::string_view(bytes).substr(1, bytes.size() - 2));
    }
    digest.update(std::string_view("]"));
    return to_hex(digest.finish());
}

CanonValue tcore_feature_object(const IndicatorRow& row) {
    CanonValue object = CanonValue::object();
    object.add("ema_fast", CanonValue::real(row.ema_fast))
        .add("ema_slow", CanonValue::real(row.ema_slow))
        .add("atr", optional_real(row.atr))
        .add("donchian_high", optional_real(row.donchian_high))
        .add("donchian_low", optional_real(row.donchian_low))
        .add("rsi", optional_real(row.rsi))
        .add("regime", str(regime_name(row.regime)))
        .add("trend_dir", CanonValue::integer(row.trend_dir));
    return object;
}

CanonValue tcore_signal_object(const TcoreCandidate& candidate) {
    CanonValue object = CanonValue::object();
    object.add("market", str(candidate.market))
        .add("style", str(trade_style_name(candidate.style)))
        .add("candle_close_ts", CanonValue::integer(candidate.candle_ts))
        .add("rule_id", str(candidate.rule_id))
        .add("direction", str(direction_name(candidate.direction)))
        .add("entry", CanonValue::real(candidate.entry))
        .add("sl", CanonValue::real(candidate.sl))
        .add("tp", CanonValue::real(candidate.tp))
        .add("rr", CanonValue::real(candidate.rr))
        .add("regime", str(regime_name(candidate.regime)))
        .add("params_version", str(TCORE_PARAMS_VERSION))
        .add("snapshot_hash", str(candidate.snapshot_hash));
    return object;
}

namespace {

CanonValue hashed_result(const TcoreComputed& c) {
    CanonValue object = CanonValue::object();
    object.add("format", str(TCORE_RESULT_FORMAT))
        .add("package", str(tcore_package_label()))
        .add("params_version", str(TCORE_PARAMS_VERSION))
        .add("market", str(c.market))
        .add("style", str(trade_style_name(c.style)))
        .add("snapshot_hash", str(c.snapshot_hash))
        .add("candle_count", count(c.candle_count))
        .add("last_ts", CanonValue::integer(c.last.ts))
        .add("features_hash", str(c.features_hash))
        .add("last", tcore_feature_object(c.last));
    if (c.candidate) {
        CanonValue signal = tcore_signal_object(*c.candidate);
        std::string candidate_hash = canonical_hash(signal);
        object.add("candidate", std::move(signal)).add("candidate_hash", CanonValue::string(std::move(candidate_hash)));
    } else {
        object.add("candidate", CanonValue::null()).add("candidate_hash", CanonValue::null());
    }
    object.add("blocked_reason", c.blocked_reason ? str(blocked_reason_name(*c.blocked_reason)) : CanonValue::null());
    return object;
}

CanonValue hashed_result(const TcoreInvalidInput& i) {
    CanonValue object = CanonValue::object();
    object.add("format", str(TCORE_RESULT_FORMAT))
        .add("package", str(tcore_package_label()))
        .add("params_version", str(TCORE_PARAMS_VERSION))
        .add("market", str(i.market))
        .add("style", str(trade_style_name(i.style)))
        .add("snapshot_hash", str(i.snapshot_hash))
        .add("candle_count", count(i.candle_count))
        .add("status", str("invalid_input"))
        .add("reason", str(domain_violation_name(i.reason)))
        .add("candle_index", count(i.candle_index));
    return object;
}

nlohmann::json output_document(const TcoreComputed& c) {
    nlohmann::json doc = nlohmann::json::object();
    std::optional<std::string> candidate_hash;
    if (c.candidate) {
        const TcoreCandidate& k = *c.candidate;
        candidate_hash = canonical_hash(tcore_signal_object(k));
        nlohmann::json candidate = nlohmann::json::object();
        candidate["direction"] = std::string(direction_name(k.direction));
        candidate["entry"] = k.entry;
        candidate["rr"] = k.rr;
        candidate["rule_id"] = std::string(k.rule_id);
        candidate["sl"] = k.sl;
        candidate["tp"] = k.tp;
        doc["candidate"] = std::move(candidate);
    } else {
        doc["candidate"] = nullptr;
    }
    doc["blocked_reason"] = c.blocked_reason ? nlohmann::json(std::string(blocked_reason_name(*c.blocked_reason)))
                                             : nlohmann::json(nullptr);
    doc["candidate_hash"] = optional_text(candidate_hash);
    doc["features_hash"] = c.features_hash;
    doc["format"] = std::string(TCORE_RESULT_FORMAT);
    doc["last_ts"] = c.last.ts;
    doc["package"] = tcore_package_label();
    doc["regime"] = std::string(regime_name(c.last.regime));
    return doc;
}

nlohmann::json output_document(const TcoreInvalidInput& i) {
    nlohmann::json doc = nlohmann::json::object();
    doc["candle_index"] = static_cast<std::uint64_t>(i.candle_index);
    doc["format"] = std::string(TCORE_RESULT_FORMAT);
    doc["package"] = tcore_package_label();
    doc["reason"] = std::string(domain_violation_name(i.reason));
    doc["status"] = "invalid_input";
    return doc;
}

}  // namespace

CanonValue tcore_hashed_result(const TcoreOutcome& outcome) {
    return std::visit([](const auto& o) { return hashed_result(o); }, outcome);
}

std::string tcore_output_hash(const TcoreOutcome& outcome) { return canonical_hash(tcore_hashed_result(outcome)); }

nlohmann::json tcore_output_document(const TcoreOutcome& outcome) {
    return std::visit([](const auto& o) { return output_document(o); }, outcome);
}

}  // namespace tolvek
