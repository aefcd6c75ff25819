/*
 * Turns a T-CORE@1 outcome, computed or invalid, into a canonical value, the hash of that value
 * and a shorter JSON document. The public result functions visit the outcome variant, and overload
 * resolution picks the builder for the alternative it holds. Both forms take the candidate hash
 * from the same signal object, so they agree on it. The features hash is made earlier, from the
 * full list of indicator rows, and travels in the outcome as a finished string that the builders
 * only copy.
 */
#include "tcore_result.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "canonical_stream.hpp"
#include "crypto.hpp"
#include "tcore_manifest.hpp"

namespace tolvek {

namespace {

// An absent indicator becomes Null and not 0.0, so a row without enough history stays distinct
// from one whose value really is zero.
CanonValue optional_real(const std::optional<double>& value) {
    return value ? CanonValue::real(*value) : CanonValue::null();
}

CanonValue str(std::string_view text) { return CanonValue::string(std::string(text)); }

// A signed 128-bit integer holds every std::size_t value, so the cast cannot overflow or turn
// negative.
CanonValue count(std::size_t n) { return CanonValue::integer(static_cast<i128>(n)); }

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

// Streams the encoding without building a CanonValue per row, so the brackets, commas and type
// tags written by hand must match the canonical form byte for byte. An empty span hashes "[]".
std::string tcore_features_hash(std::span<const IndicatorRow> rows) {
    // The Array of one nine-value Array per row, written straight from the
    // rows: [Int ts, Float ema_fast, Float ema_slow, then atr, donchian_high,
    // donchian_low, rsi as Float or Null, Str regime, Int trend_dir].
    CanonicalHasher h;
    h.raw("[");
    canon::NearbyIntWriter ts_writer;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const IndicatorRow& row = rows[i];
        // At most 214 bytes per row, and the scratch bytes of the last float.
        char* p = h.room(canon::max_room);
        *p = ',';
        // The comma is stored for every row, but p moves past it only from the second row on; in
        // row 0 the opening bracket overwrites it.
        p += i != 0;
        std::memcpy(p, "[i:", 3);
        p = ts_writer.write(p + 3, row.ts);
        // With the default periods atr and rsi start at row 13 and the Donchian pair at row 20, so
        // rows 0 to 19 take the else branch. Both branches must keep the same element order: row
        // 15 has a number for atr, two nulls, then a number for rsi.
        if (row.atr && row.donchian_high && row.donchian_low && row.rsi) [[likely]] {
            p = canon::write_float_elements(p, std::array<double, 6>{row.ema_fast, row.ema_slow, *row.atr,
                                                                     *row.donchian_high, *row.donchian_low, *row.rsi});
        } else {
            p = canon::write_float_elements(p, std::array<double, 2>{row.ema_fast, row.ema_slow});
            // This order is part of the hashed format and has to match the array in the branch
            // above.
            for (const std::optional<double>* v : {&row.atr, &row.donchian_high, &row.donchian_low, &row.rsi}) {
                if (*v) {
                    p = canon::write_float_elements(p, std::array<double, 1>{**v});
                } else {
                    std::memcpy(p, ",null", 5);
                    p += 5;
                }
            }
        }
        // The regime names are short ASCII words: one character per byte.
        const std::string_view regime = regime_name(row.regime);
        // A string is written with its length before its text: a Trend row with direction 1 ends
        // in ",s:5:trend,i:1]".
        std::memcpy(p, ",s:", 3);
        p = canon::write_u64(p + 3, regime.size());
        *p++ = ':';
        std::memcpy(p, regime.data(), regime.size());
        std::memcpy(p + regime.size(), ",i:", 3);
        p = canon::write_i64(p + regime.size() + 3, row.trend_dir);
        *p++ = ']';
        // The end pointer tells the hasher how much of the room was filled. The next row asks for
        // room again instead of reusing p.
        h.commit(p);
    }
    h.raw("]");
    return h.hex_digest();
}

// Leaves out the row's timestamp, high, low and close; hashed_result adds the timestamp itself as
// last_ts.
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

// The blocked reason is not a member, so the positioning filter's verdict does not alter the
// candidate hash. The params version comes from the constant, not from the candidate.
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

// The member set is the same with or without a candidate: missing parts are written as Null, not
// dropped, because a dropped member would change the hashed form.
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
        // Has to run before the signal is moved into the object on the next line.
        std::string candidate_hash = canonical_hash(signal);
        object.add("candidate", std::move(signal)).add("candidate_hash", CanonValue::string(std::move(candidate_hash)));
    } else {
        object.add("candidate", CanonValue::null()).add("candidate_hash", CanonValue::null());
    }
    // Stands beside the candidate and does not replace it: a blocked candidate is still reported
    // in full.
    object.add("blocked_reason", c.blocked_reason ? str(blocked_reason_name(*c.blocked_reason)) : CanonValue::null());
    return object;
}

// Only this form has a status member; a computed result is recognised by its features and
// candidate members instead.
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

// Member order in the code is free here, since nlohmann::json keeps object keys sorted by default.
nlohmann::json output_document(const TcoreComputed& c) {
    nlohmann::json doc = nlohmann::json::object();
    std::optional<std::string> candidate_hash;
    if (c.candidate) {
        const TcoreCandidate& k = *c.candidate;
        // Rebuilds the signal object to get the hash, because the outcome does not store it. The
        // JSON candidate below has only six members, so hashing that would give a different value.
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
    // A new alternative in TcoreOutcome needs its own hashed_result and output_document overloads,
    // or these visits do not compile.
    return std::visit([](const auto& o) { return hashed_result(o); }, outcome);
}

std::string tcore_output_hash(const TcoreOutcome& outcome) { return canonical_hash(tcore_hashed_result(outcome)); }

nlohmann::json tcore_output_document(const TcoreOutcome& outcome) {
    return std::visit([](const auto& o) { return output_document(o); }, outcome);
}

}  // namespace tolvek
