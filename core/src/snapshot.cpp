#include "snapshot.hpp"

#include "crypto.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace tolvek {

namespace {

using json_t = nlohmann::json;

SnapshotError malformed(std::string detail) { return SnapshotError{SnapshotError::Malformed{std::move(detail)}}; }

std::string named(std::string_view name, std::string_view rest) {
    std::string text(name);
    text += rest;
    return text;
}

constexpr std::array<std::string_view, 4> style_names = {"scalp", "day", "swing", "position"};

// The eleven members of the signed payload.
constexpr std::array<std::string_view, 11> payload_members = {
    "format",       "snapshot_id", "market",   "style",     "as_of",      "source",
    "candle_count", "first_ts",    "last_ts",  "candle_hash", "positioning"};

const json_t* find_member(const json_t& object, std::string_view name) {
    const auto& members = object.get_ref<const json_t::object_t&>();
    const auto it = members.find(name);
    return it == members.end() ? nullptr : &it->second;
}

}  // namespace

std::string_view trade_style_name(TradeStyle style) noexcept {
    return style_names[static_cast<std::size_t>(style) & 3];
}

std::optional<TradeStyle> trade_style_from_name(std::string_view name) noexcept {
    for (std::size_t i = 0; i < style_names.size(); ++i)
        if (style_names[i] == name) return static_cast<TradeStyle>(i);
    return std::nullopt;
}

// ---- member readers ------------------------------------------------------------------

std::expected<const json_t*, SnapshotError> json_member(const json_t& object, std::string_view name) {
    const json_t* member = object.is_object() ? find_member(object, name) : nullptr;
    if (!member) return std::unexpected(malformed("missing " + std::string(name)));
    return member;
}

std::expected<std::string, SnapshotError> member_string(const json_t& object, std::string_view name) {
    auto member = json_member(object, name);
    if (!member) return std::unexpected(std::move(member.error()));
    if (!(*member)->is_string()) return std::unexpected(malformed(named(name, " must be a string")));
    return (*member)->get_ref<const json_t::string_t&>();
}

std::expected<std::int64_t, SnapshotError> member_i64(const json_t& value, std::string_view name) {
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get_ref<const json_t::number_integer_t&>();
    if (value.is_number_unsigned()) {
        const auto v = value.get_ref<const json_t::number_unsigned_t&>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(malformed(named(name, " out of range")));
        return static_cast<std::int64_t>(v);
    }
    return std::unexpected(malformed(named(name, " must be an integer")));
}

std::expected<double, SnapshotError> member_f64(const json_t& value, std::string_view name) {
    double v = 0.0;
    if (value.is_number_float()) v = value.get_ref<const json_t::number_float_t&>();
    else if (value.is_number_unsigned()) v = static_cast<double>(value.get_ref<const json_t::number_unsigned_t&>());
    else if (value.is_number_integer()) v = static_cast<double>(value.get_ref<const json_t::number_integer_t&>());
    else return std::unexpected(malformed(named(name, " must be a number")));
    if (!std::isfinite(v)) return std::unexpected(malformed(named(name, " is not finite")));
    return v;
}

// ---- hashing and signing ------------------------------------------------------------------

CanonValue positioning_value(const std::optional<Positioning>& positioning) {
    if (!positioning) return CanonValue::null();
    CanonValue object = CanonValue::object();
    object.add("funding_rate", CanonValue::real(positioning->funding_rate));
    object.add("oi_change_pct", CanonValue::real(positioning->oi_change_pct));
    return object;
}

std::string signed_snapshot_header(const SnapshotPayload& payload) {
    CanonValue object = CanonValue::object();
    object.as_object().reserve(11);
    object.add("format", CanonValue::string(payload.format))
        .add("snapshot_id", CanonValue::string(payload.snapshot_id))
        .add("market", CanonValue::string(payload.market))
        .add("style", CanonValue::string(std::string(trade_style_name(payload.style))))
        .add("as_of", CanonValue::integer(payload.as_of))
        .add("source", CanonValue::string(payload.source))
        .add("candle_count", CanonValue::integer(payload.candle_count))
        .add("first_ts", CanonValue::integer(payload.first_ts))
        .add("last_ts", CanonValue::integer(payload.last_ts))
        .add("candle_hash", CanonValue::string(payload.candle_hash))
        .add("positioning", positioning_value(payload.positioning));
    std::string bytes;
    canonical_bytes(object, bytes);
    return bytes;
}

std::string snapshot_candle_hash(std::string_view market, TradeStyle style,
                                 const std::optional<Positioning>& positioning, std::span<const Candle> candles) {
    CanonValue::Array rows;
    rows.reserve(candles.size());
    for (const Candle& c : candles) {
        CanonValue::Array row;
        row.reserve(6);
        row.push_back(CanonValue::integer(c.ts));
        row.push_back(CanonValue::real(c.open));
        row.push_back(CanonValue::real(c.high));
        row.push_back(CanonValue::real(c.low));
        row.push_back(CanonValue::real(c.close));
        row.push_back(CanonValue::real(c.volume));
        rows.push_back(CanonValue::array(std::move(row)));
    }
    CanonValue object = CanonValue::object();
    object.add("market", CanonValue::string(std::string(market)))
        .add("style", CanonValue::string(std::string(trade_style_name(style))))
        .add("positioning", positioning_value(positioning))
        .add("candles", CanonValue::array(std::move(rows)));
    return canonical_hash(object);
}

std::string snapshot_identity(const SnapshotPayload& payload) {
    CanonValue object = CanonValue::object();
    object.add("format", CanonValue::string(payload.format))
        .add("market", CanonValue::string(payload.market))
        .add("style", CanonValue::string(std::string(trade_style_name(payload.style))))
        .add("as_of", CanonValue::integer(payload.as_of))
        .add("h", CanonValue::string(payload.candle_hash));
    return canonical_hash(object).substr(0, 32);
}

bool is_pinned_signer(std::string_view key, std::span<const std::string_view> pinned_keys) noexcept {
    for (std::string_view pinned : pinned_keys)
        if (pinned == key) return true;
    return false;
}

std::expected<void, SnapshotError> verify_snapshot_signature(std::string_view key_hex, std::string_view signature_hex,
                                                             std::string_view message) {
    const auto bad = [] { return std::unexpected(SnapshotError{SnapshotError::BadSignature{}}); };
    const std::optional<std::string> key = from_hex(key_hex);
    if (!key || key->size() != 32) return bad();
    const std::optional<std::string> signature = from_hex(signature_hex);
    if (!signature || signature->size() != 64) return bad();
    Ed25519PublicKey public_key{};
    for (std::size_t i = 0; i < public_key.size(); ++i) public_key[i] = static_cast<std::uint8_t>((*key)[i]);
    // An invalid point encoding fails inside the verification.
    if (!ed25519_verify(public_key, as_bytes(message), as_bytes(*signature))) return bad();
    return {};
}

// ---- reading --------------------------------------------------------------------------------

std::expected<std::vector<Candle>, SnapshotError> read_candles(const json_t& candles) {
    if (!candles.is_array()) return std::unexpected(malformed("candles must be an array"));
    const auto& items = candles.get_ref<const json_t::array_t&>();
    std::vector<Candle> out;
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const json_t& item = items[i];
        if (!item.is_array() || item.size() != 6) {
            return std::unexpected(
                malformed("candle " + std::to_string(i) + " must be [ts, open, high, low, close, volume]"));
        }
        const auto& fields = item.get_ref<const json_t::array_t&>();
        Candle candle;
        auto ts = member_i64(fields[0], "ts");
        if (!ts) return std::unexpected(std::move(ts.error()));
        candle.ts = *ts;
        static constexpr std::array<std::string_view, 5> names = {"open", "high", "low", "close", "volume"};
        double* const slots[5] = {&candle.open, &candle.high, &candle.low, &candle.close, &candle.volume};
        for (std::size_t k = 0; k < 5; ++k) {
            auto v = member_f64(fields[k + 1], names[k]);
            if (!v) return std::unexpected(std::move(v.error()));
            *slots[k] = *v;
        }
        if (!out.empty() && candle.ts <= out.back().ts)
            return std::unexpected(malformed("candle ts must be strictly increasing"));
        out.push_back(candle);
    }
    return out;
}

std::expected<MarketSnapshot, SnapshotError> read_snapshot(const json_t& document,
                                                          std::span<const std::string_view> pinned_keys) {
    // 1-3: the document and its payload are objects.
    if (!document.is_object()) return std::unexpected(malformed("document must be an object"));
    auto payload_member = json_member(document, "payload");
    if (!payload_member) return std::unexpected(std::move(payload_member.error()));
    const json_t& payload = **payload_member;
    if (!payload.is_object()) return std::unexpected(malformed("payload must be an object"));

    // 4: exactly the eleven members.
    bool exact = payload.size() == payload_members.size();
    for (std::size_t i = 0; exact && i < payload_members.size(); ++i)
        exact = find_member(payload, payload_members[i]) != nullptr;
    if (!exact) return std::unexpected(malformed("payload must have exactly the tolvek-snapshot-v1 fields"));

    MarketSnapshot snapshot;
    SnapshotPayload& p = snapshot.payload;

    // 5: style.
    auto style_text = member_string(payload, "style");
    if (!style_text) return std::unexpected(std::move(style_text.error()));
    const std::optional<TradeStyle> style = trade_style_from_name(*style_text);
    if (!style) return std::unexpected(malformed("unknown style: " + *style_text));
    p.style = *style;

    // 6: positioning.
    const json_t& positioning = *find_member(payload, "positioning");
    if (!positioning.is_null()) {
        if (!positioning.is_object()) return std::unexpected(malformed("positioning must be an object or null"));
        if (positioning.size() != 2)
            return std::unexpected(malformed("positioning may only have funding_rate, oi_change_pct"));
        Positioning value;
        auto funding_member = json_member(positioning, "funding_rate");
        if (!funding_member) return std::unexpected(std::move(funding_member.error()));
        auto funding = member_f64(**funding_member, "funding_rate");
        if (!funding) return std::unexpected(std::move(funding.error()));
        auto oi_member = json_member(positioning, "oi_change_pct");
        if (!oi_member) return std::unexpected(std::move(oi_member.error()));
        auto oi = member_f64(**oi_member, "oi_change_pct");
        if (!oi) return std::unexpected(std::move(oi.error()));
        value.funding_rate = *funding;
        value.oi_change_pct = *oi;
        p.positioning = value;
    }

    // 7: the remaining members, by type only.
    const auto read_string = [&payload](std::string_view name, std::string& out) -> std::optional<SnapshotError> {
        auto v = member_string(payload, name);
        if (!v) return std::move(v.error());
        out = std::move(*v);
        return std::nullopt;
    };
    const auto read_integer = [&payload](std::string_view name, std::int64_t& out) -> std::optional<SnapshotError> {
        auto v = member_i64(*find_member(payload, name), name);
        if (!v) return std::move(v.error());
        out = *v;
        return std::nullopt;
    };
    if (auto e = read_string("format", p.format)) return std::unexpected(std::move(*e));
    if (auto e = read_string("snapshot_id", p.snapshot_id)) return std::unexpected(std::move(*e));
    if (auto e = read_string("market", p.market)) return std::unexpected(std::move(*e));
    if (auto e = read_integer("as_of", p.as_of)) return std::unexpected(std::move(*e));
    if (auto e = read_string("source", p.source)) return std::unexpected(std::move(*e));
    if (auto e = read_integer("candle_count", p.candle_count)) return std::unexpected(std::move(*e));
    if (auto e = read_integer("first_ts", p.first_ts)) return std::unexpected(std::move(*e));
    if (auto e = read_integer("last_ts", p.last_ts)) return std::unexpected(std::move(*e));
    if (auto e = read_string("candle_hash", p.candle_hash)) return std::unexpected(std::move(*e));

    // 8: the signer key and the signature.
    auto signer = member_string(document, "signer_public_key");
    if (!signer) return std::unexpected(std::move(signer.error()));
    auto signature = member_string(document, "signature");
    if (!signature) return std::unexpected(std::move(signature.error()));

    // 9: a pinned signer, compared as text.
    if (!is_pinned_signer(*signer, pinned_keys))
        return std::unexpected(SnapshotError{SnapshotError::KeyNotPinned{}});

    // 10: the signature over the canonical encoding of the payload.
    if (auto ok = verify_snapshot_signature(*signer, *signature, signed_snapshot_header(p)); !ok)
        return std::unexpected(std::move(ok.error()));

    // 11: the candles.
    auto candles_member = json_member(document, "candles");
    if (!candles_member) return std::unexpected(std::move(candles_member.error()));
    auto candles = read_candles(**candles_member);
    if (!candles) return std::unexpected(std::move(candles.error()));
    snapshot.candles = std::move(*candles);

    // 12: the candle hash.
    if (snapshot_candle_hash(p.market, p.style, p.positioning, snapshot.candles) != p.candle_hash)
        return std::unexpected(SnapshotError{SnapshotError::CandleHashMismatch{}});

    // 13: count and time range.
    const auto& list = snapshot.candles;
    if (list.empty() || p.candle_count < 1 || static_cast<std::uint64_t>(p.candle_count) != list.size() ||
        list.front().ts != p.first_ts || list.back().ts != p.last_ts)
        return std::unexpected(SnapshotError{SnapshotError::CountOrRangeMismatch{}});

    // 14: the format.
    if (p.format != "tolvek-snapshot-v1") return std::unexpected(malformed("unknown format: " + p.format));

    // 15: the snapshot id.
    if (snapshot_identity(p) != p.snapshot_id)
        return std::unexpected(SnapshotError{SnapshotError::SnapshotIdMismatch{}});

    snapshot.signer_public_key = std::move(*signer);
    return snapshot;
}

}  // namespace tolvek
