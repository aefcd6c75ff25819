/*
 * Turns a signed market snapshot, given as JSON text or as a parsed document, into checked
 * structs, or into the first error in a fixed order of checks. Both ways in end in
 * verify_document, so they share that order and differ only in how the candle list is supplied.
 * The checks form a chain: a pinned key signs the payload header, the header carries the candle
 * hash, and that hash ties in the candles. The text path reads the whole text first and sets a
 * candle fault aside, so a syntax error is reported before it. Member names and number forms used
 * in hashing are part of the format, and changing them makes existing snapshots fail.
 */
#include "snapshot.hpp"

#include "canonical_stream.hpp"
#include "crypto.hpp"
#include "json.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace tolvek {

namespace {

using json_t = nlohmann::json;

// Takes the text by value and moves it, so callers can pass a temporary without a further copy.
SnapshotError malformed(std::string detail) { return SnapshotError{SnapshotError::Malformed{std::move(detail)}}; }

// Appends instead of using +, which std::string and std::string_view do not share before C++26.
// The second part brings its own space: "ts" and " out of range" give "ts out of range".
std::string named(std::string_view name, std::string_view rest) {
    std::string text(name);
    text += rest;
    return text;
}

// The position of a name is the numeric value of its TradeStyle, and both conversions below rely
// on that. The names also enter the signed header and the hashes, so neither order nor spelling
// can change freely.
constexpr std::array<std::string_view, 4> style_names = {"scalp", "day", "swing", "position"};

// The eleven members of the signed payload.
constexpr std::array<std::string_view, 11> payload_members = {
    "format",       "snapshot_id", "market",   "style",     "as_of",      "source",
    "candle_count", "first_ts",    "last_ts",  "candle_hash", "positioning"};

// The value must already be an object, since get_ref throws on another type. The pointer refers
// into that object and lasts only as long as the member does; null means the name is absent.
const json_t* find_member(const json_t& object, std::string_view name) {
    const auto& members = object.get_ref<const json_t::object_t&>();
    const auto it = members.find(name);
    return it == members.end() ? nullptr : &it->second;
}

}  // namespace

std::string_view trade_style_name(TradeStyle style) noexcept {
    // The mask keeps the index within the four names for whatever value the enum holds: 4 would
    // give index 0 rather than a read past the array. It fits only while the table has exactly
    // four entries.
    return style_names[static_cast<std::size_t>(style) & 3];
}

std::optional<TradeStyle> trade_style_from_name(std::string_view name) noexcept {
    // The match is exact, so "Swing" or an empty name gives nullopt.
    for (std::size_t i = 0; i < style_names.size(); ++i)
        if (style_names[i] == name) return static_cast<TradeStyle>(i);
    return std::nullopt;
}

// ---- member readers ------------------------------------------------------------------

std::expected<const json_t*, SnapshotError> json_member(const json_t& object, std::string_view name) {
    // A value that is not an object counts as lacking the member, which also keeps find_member
    // from throwing.
    const json_t* member = object.is_object() ? find_member(object, name) : nullptr;
    if (!member) return std::unexpected(malformed("missing " + std::string(name)));
    return member;
}

std::expected<std::string, SnapshotError> member_string(const json_t& object, std::string_view name) {
    auto member = json_member(object, name);
    if (!member) return std::unexpected(std::move(member.error()));
    // No conversion is tried: a number or null under this name is an error, not text.
    if (!(*member)->is_string()) return std::unexpected(malformed(named(name, " must be a string")));
    return (*member)->get_ref<const json_t::string_t&>();
}

std::expected<std::int64_t, SnapshotError> member_i64(const json_t& value, std::string_view name) {
    // is_number_integer is also true for unsigned values, hence the second test. The parser stores
    // 5 as unsigned and -5 as signed, so a non-negative number normally takes the next branch. A
    // float, even 5.0, is refused at the end.
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get_ref<const json_t::number_integer_t&>();
    if (value.is_number_unsigned()) {
        const auto v = value.get_ref<const json_t::number_unsigned_t&>();
        // 9223372036854775807 is the largest value that passes; one more would not fit in int64
        // and is refused before the cast.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(malformed(named(name, " out of range")));
        return static_cast<std::int64_t>(v);
    }
    return std::unexpected(malformed(named(name, " must be an integer")));
}

std::expected<double, SnapshotError> member_f64(const json_t& value, std::string_view name) {
    double v = 0.0;
    // Integers are accepted as well, and those beyond 2^53 may be rounded: 9007199254740993
    // becomes 9007199254740992.
    if (value.is_number_float()) v = value.get_ref<const json_t::number_float_t&>();
    else if (value.is_number_unsigned()) v = static_cast<double>(value.get_ref<const json_t::number_unsigned_t&>());
    else if (value.is_number_integer()) v = static_cast<double>(value.get_ref<const json_t::number_integer_t&>());
    else return std::unexpected(malformed(named(name, " must be a number")));
    // A json value built in code can hold NaN or infinity, so the test is needed even though JSON
    // text has no way to write them.
    if (!std::isfinite(v)) return std::unexpected(malformed(named(name, " is not finite")));
    return v;
}

// ---- hashing and signing ------------------------------------------------------------------

CanonValue positioning_value(const std::optional<Positioning>& positioning) {
    // Absent positioning is still written, as null, so the header keeps all its members in both
    // cases.
    if (!positioning) return CanonValue::null();
    CanonValue object = CanonValue::object();
    object.add("funding_rate", CanonValue::real(positioning->funding_rate));
    object.add("oi_change_pct", CanonValue::real(positioning->oi_change_pct));
    return object;
}

// Builds the message that the signature covers from the struct, not from the received text, so
// spacing and member order in the document have no effect on it. The candles are represented only
// by candle_hash.
std::string signed_snapshot_header(const SnapshotPayload& payload) {
    CanonValue object = CanonValue::object();
    // Matches the eleven members added below; it only saves regrowth and does not affect the
    // bytes.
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

namespace {

// positioning_value, written straight: Null, or the two members in key order.
void hash_positioning(CanonicalHasher& h, const std::optional<Positioning>& positioning) {
    if (!positioning) {
        h.raw("null");
        return;
    }
    // The number before a name is its length in bytes, 12 for funding_rate and 13 for
    // oi_change_pct. These literals must stay in step with positioning_value, including the order
    // of the two members.
    h.raw("{s:12:funding_rate:");
    h.real(positioning->funding_rate);
    h.raw(",s:13:oi_change_pct:");
    h.real(positioning->oi_change_pct);
    h.raw("}");
}

}  // namespace

std::string snapshot_candle_hash(std::string_view market, TradeStyle style,
                                 const std::optional<Positioning>& positioning, std::span<const Candle> candles) {
    // The Object of candles, market, positioning and style, in that (byte)
    // order; each candle is the Array [Int ts, Float open, high, low, close,
    // volume], written from the struct without building the tree.
    CanonicalHasher h;
    // As in hash_positioning, the lengths are written by hand, so a renamed member needs a new
    // count too. With no candles the brackets simply close on each other.
    h.raw("{s:7:candles:[");
    canon::NearbyIntWriter ts_writer;
    for (std::size_t i = 0; i < candles.size(); ++i) {
        const Candle& c = candles[i];
        // At most 170 bytes per candle, and the scratch bytes of the last float.
        char* p = h.room(canon::max_room);
        *p = ',';
        // The comma is stored every time but stepped over only from the second candle on. For the
        // first one p stays put and the next copy overwrites it.
        p += i != 0;
        std::memcpy(p, "[i:", 3);
        p = ts_writer.write(p + 3, c.ts);
        // The values are doubles by now, so a price written as 100 or as 100.0 in the document
        // gives the same hash.
        p = canon::write_float_elements(p, std::array<double, 5>{c.open, c.high, c.low, c.close, c.volume});
        *p++ = ']';
        // The end pointer marks how much of the room was used, which leaves scratch bytes after p
        // out of the hash.
        h.commit(p);
    }
    h.raw("],s:6:market:");
    h.str(market);
    h.raw(",s:11:positioning:");
    hash_positioning(h, positioning);
    h.raw(",s:5:style:");
    h.str(trade_style_name(style));
    h.raw("}");
    return h.hex_digest();
}

std::string snapshot_identity(const SnapshotPayload& payload) {
    CanonValue object = CanonValue::object();
    // The candle hash goes in under "h" and brings candles and positioning with it. The source,
    // candle count and first and last timestamps are not direct inputs, and snapshot_id cannot be,
    // because it is the result.
    object.add("format", CanonValue::string(payload.format))
        .add("market", CanonValue::string(payload.market))
        .add("style", CanonValue::string(std::string(trade_style_name(payload.style))))
        .add("as_of", CanonValue::integer(payload.as_of))
        .add("h", CanonValue::string(payload.candle_hash));
    // Keeps the first 32 characters of the hash; a snapshot_id of any other length can never
    // match.
    return canonical_hash(object).substr(0, 32);
}

bool is_pinned_signer(std::string_view key, std::span<const std::string_view> pinned_keys) noexcept {
    // The comparison is plain text, so a key in upper-case hex does not match the same key pinned
    // in lower case. An empty list of pins accepts no key.
    for (std::string_view pinned : pinned_keys)
        if (pinned == key) return true;
    return false;
}

std::expected<void, SnapshotError> verify_snapshot_signature(std::string_view key_hex, std::string_view signature_hex,
                                                             std::string_view message) {
    // Every failure gives the same BadSignature, whether the hex, the length or the signature
    // itself is wrong.
    const auto bad = [] { return std::unexpected(SnapshotError{SnapshotError::BadSignature{}}); };
    const std::optional<std::string> key = from_hex(key_hex);
    // 32 bytes means 64 hex digits; the signature below needs 64 bytes, or 128 digits. The size
    // must be settled before the loop indexes into the decoded key.
    if (!key || key->size() != 32) return bad();
    const std::optional<std::string> signature = from_hex(signature_hex);
    if (!signature || signature->size() != 64) return bad();
    Ed25519PublicKey public_key{};
    // The cast matters where char is signed: a byte 0xFF reads as -1 and becomes 255 again.
    for (std::size_t i = 0; i < public_key.size(); ++i) public_key[i] = static_cast<std::uint8_t>((*key)[i]);
    // An invalid point encoding fails inside the verification.
    if (!ed25519_verify(public_key, as_bytes(message), as_bytes(*signature))) return bad();
    return {};
}

// ---- reading --------------------------------------------------------------------------------

std::expected<std::vector<Candle>, SnapshotError> read_candles(const json_t& candles) {
    // Stops at the first fault. stream_candles has to reach the same verdicts with the same
    // messages, so a change to a rule here belongs there too.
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
        // Fields are judged from left to right, so a candle with both a bad ts and a bad open
        // reports the ts.
        auto ts = member_i64(fields[0], "ts");
        if (!ts) return std::unexpected(std::move(ts.error()));
        candle.ts = *ts;
        static constexpr std::array<std::string_view, 5> names = {"open", "high", "low", "close", "volume"};
        // Names and slots run in the same order, and slot k takes field k + 1 because field 0 is
        // the timestamp.
        double* const slots[5] = {&candle.open, &candle.high, &candle.low, &candle.close, &candle.volume};
        for (std::size_t k = 0; k < 5; ++k) {
            auto v = member_f64(fields[k + 1], names[k]);
            if (!v) return std::unexpected(std::move(v.error()));
            *slots[k] = *v;
        }
        // Equal timestamps are refused as well: 60, 120, 120 fails at the third candle. Gaps
        // between candles are allowed.
        if (!out.empty() && candle.ts <= out.back().ts)
            return std::unexpected(malformed("candle ts must be strictly increasing"));
        out.push_back(candle);
    }
    return out;
}

namespace {

// The checks of read_snapshot in their order. `document` holds every member
// but the candles, which `take_candles` gives at their step: "missing
// candles", the first fault read_candles finds, or the list.
template <class TakeCandles>
std::expected<MarketSnapshot, SnapshotError> verify_document(const json_t& document,
                                                             std::span<const std::string_view> pinned_keys,
                                                             TakeCandles&& take_candles) {
    // 1-3: the document and its payload are objects.
    if (!document.is_object()) return std::unexpected(malformed("document must be an object"));
    // The payload is used by reference, so the document has to outlive this call.
    auto payload_member = json_member(document, "payload");
    if (!payload_member) return std::unexpected(std::move(payload_member.error()));
    const json_t& payload = **payload_member;
    if (!payload.is_object()) return std::unexpected(malformed("payload must be an object"));

    // 4: exactly the eleven members.
    bool exact = payload.size() == payload_members.size();
    // Keys in an object are unique, so the right size plus all eleven names leaves no room for an
    // extra one. Later steps depend on this when they dereference find_member without a null test.
    for (std::size_t i = 0; exact && i < payload_members.size(); ++i)
        exact = find_member(payload, payload_members[i]) != nullptr;
    if (!exact) return std::unexpected(malformed("payload must have exactly the tolvek-snapshot-v1 fields"));

    // Filled step by step but returned only after the last check, so a caller never receives a
    // partly checked snapshot.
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
    // Null leaves p.positioning empty, and both the header and the candle hash then write null
    // again.
    if (!positioning.is_null()) {
        if (!positioning.is_object()) return std::unexpected(malformed("positioning must be an object or null"));
        // With exactly two members, finding both names below also proves that there is no unknown
        // one.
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
        // An empty result means success here, so the calls below enter their branch only on an
        // error.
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
    // The sequence of these reads decides which error is reported when several members are bad.
    // The value of format is not judged until step 14, after the signature has passed.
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
    // Read before the signer is compared, so a missing signature is reported even when the key is
    // not pinned.
    auto signature = member_string(document, "signature");
    if (!signature) return std::unexpected(std::move(signature.error()));

    // 9: a pinned signer, compared as text.
    if (!is_pinned_signer(*signer, pinned_keys))
        return std::unexpected(SnapshotError{SnapshotError::KeyNotPinned{}});

    // 10: the signature over the canonical encoding of the payload.
    if (auto ok = verify_snapshot_signature(*signer, *signature, signed_snapshot_header(p)); !ok)
        return std::unexpected(std::move(ok.error()));

    // 11: the candles.
    std::expected<std::vector<Candle>, SnapshotError> candles = take_candles();
    // A fault in the candles surfaces only here, after pin and signature have passed, even if the
    // list was read earlier.
    if (!candles) return std::unexpected(std::move(candles.error()));
    snapshot.candles = std::move(*candles);

    // 12: the candle hash.
    if (snapshot_candle_hash(p.market, p.style, p.positioning, snapshot.candles) != p.candle_hash)
        return std::unexpected(SnapshotError{SnapshotError::CandleHashMismatch{}});

    // 13: count and time range.
    const auto& list = snapshot.candles;
    // The empty test must come first, as front and back need an element. A count below 1 is
    // refused before the cast, which would turn -1 into a huge number. Candles at 60, 120 and 180
    // need count 3, first_ts 60 and last_ts 180.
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

// ---- reading straight from the bytes ----------------------------------------------------------

using json::Reader;

SnapshotError candle_shape_fault(std::size_t index) {
    // Must stay word for word the message of read_candles, so both reading paths report the same
    // fault; the index counts from zero.
    return malformed("candle " + std::to_string(index) + " must be [ts, open, high, low, close, volume]");
}

// One candle's six fields, judged as member_i64 and member_f64 judge the
// values of a parsed document.
std::optional<SnapshotError> candle_from_fields(const Reader::NumberValue (&fields)[6], Candle& out) {
    using Kind = Reader::NumberValue::Kind;
    const Reader::NumberValue& ts = fields[0];
    if (ts.kind == Kind::Signed) {
        out.ts = ts.i;
    } else if (ts.kind == Kind::Unsigned) {
        if (ts.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return malformed("ts out of range");
        out.ts = static_cast<std::int64_t>(ts.u);
    } else {
        // A float lands here too, so a ts of 60.0 is refused although its value is whole.
        return malformed("ts must be an integer");
    }
    static constexpr std::array<std::string_view, 5> names = {"open", "high", "low", "close", "volume"};
    double* const slots[5] = {&out.open, &out.high, &out.low, &out.close, &out.volume};
    // A failure at a later field leaves the earlier ones already written to out, so the caller has
    // to drop the candle on an error.
    for (std::size_t k = 0; k < 5; ++k) {
        const Reader::NumberValue& v = fields[k + 1];
        // Starts without a value because each case either sets it or returns.
        double x;
        switch (v.kind) {
            case Kind::Float: x = v.f; break;
            case Kind::Unsigned: x = static_cast<double>(v.u); break;
            case Kind::Signed: x = static_cast<double>(v.i); break;
            default: return malformed(named(names[k], " must be a number"));
        }
        if (!std::isfinite(x)) [[unlikely]]
            return malformed(named(names[k], " is not finite"));
        *slots[k] = x;
    }
    return std::nullopt;
}

// Reads the value of `candles` straight into structs. A syntax error ends
// the reading (false, the error in the reader); a candle that read_candles
// would refuse becomes `out`'s error, and the rest of the value is still
// read, so that a syntax error after it is the one reported, as it is for a
// document parsed whole.
bool stream_candles(Reader& r, std::expected<std::vector<Candle>, SnapshotError>& out) {
    char c = 0;
    if (!r.peek_non_ws(c) || c != '[') {
        // The wrong value is still read to its end. Returning true says only that the syntax held;
        // the verdict on the candles is in out.
        if (!r.skip_value()) return false;
        out = std::unexpected(malformed("candles must be an array"));
        return true;
    }
    if (!r.open_list()) return false;
    std::vector<Candle> list;
    std::optional<SnapshotError> fault;
    Reader::NumberValue fields[6];
    for (std::size_t i = 0;; ++i) {
        bool present = false;
        if (!r.next_element(present)) return false;
        if (!present) break;
        // Only the first fault is kept, and later elements are checked for syntax alone.
        if (fault) {
            if (!r.skip_value()) return false;
            continue;
        }
        const std::size_t candle_start = r.index();
        // A candle written plainly is read in one pass; any other value
        // element by element, which finds its faults where they are.
        if (!r.read_plain_number_array(fields, 6)) {
            // Relies on the reader still standing at the start of the element after the quick pass
            // has declined it.
            if (!r.peek_non_ws(c) || c != '[') {
                if (!r.skip_value()) return false;
                fault = candle_shape_fault(i);
                continue;
            }
            if (!r.open_list()) return false;
            std::size_t count = 0;
            for (;; ++count) {
                bool more = false;
                if (!r.next_element(more)) return false;
                if (!more) break;
                // Elements past the sixth are skipped rather than stored, which keeps fields
                // within bounds while the count goes on. Seven numbers end with a count of 7 and
                // become a shape fault.
                if (!(count < 6 ? r.read_number_or_skip(fields[count]) : r.skip_value())) return false;
            }
            if (!r.close_list()) return false;
            // Shape is judged before the field types, as in read_candles: ["x", 1] reports the
            // shape, not the ts.
            if (count != 6) {
                fault = candle_shape_fault(i);
                continue;
            }
        }
        Candle candle;
        if (auto bad = candle_from_fields(fields, candle)) {
            fault = std::move(*bad);
            continue;
        }
        if (!list.empty() && candle.ts <= list.back().ts) {
            fault = malformed("candle ts must be strictly increasing");
            continue;
        }
        if (list.empty()) {
            // Room for as many candles as the rest of the document holds if
            // they are written like the first (and a few more), so that the
            // list is not copied as it grows.
            const std::size_t length = std::max<std::size_t>(r.index() - candle_start, 1);
            // If the first candle took 50 bytes and 100000 remain, this reserves 2000 + 125 + 16 =
            // 2141 places. A poor estimate costs memory or a regrowth but does not change the
            // result.
            list.reserve(r.remaining() / length + r.remaining() / length / 16 + 16);
        }
        list.push_back(candle);
    }
    if (!r.close_list()) return false;
    // Decided only after the list has closed, so a syntax error in its tail has already returned
    // false.
    if (fault) out = std::unexpected(std::move(*fault));
    else out = std::move(list);
    return true;
}

// For use only after a reader step has failed, when the reader has an error to give.
SnapshotError json_fault(Reader& r) { return SnapshotError{SnapshotError::Json{r.take_error().text()}}; }

}  // namespace

std::expected<MarketSnapshot, SnapshotError> read_snapshot(const json_t& document,
                                                          std::span<const std::string_view> pinned_keys) {
    // The candles are converted only when verify_document asks for them, so a document that fails
    // an earlier check costs no pass over its list.
    return verify_document(document, pinned_keys, [&document]() -> std::expected<std::vector<Candle>, SnapshotError> {
        auto member = json_member(document, "candles");
        if (!member) return std::unexpected(std::move(member.error()));
        return read_candles(**member);
    });
}

std::expected<SnapshotDocumentParts, SnapshotError> read_snapshot_parts(std::string_view text) {
    Reader r(text);
    char c = 0;
    if (!r.peek_non_ws(c) || c != '{') {
        // Not an object: still read whole, so a syntax error wins.
        if (!r.skip_value() || !r.finish()) return std::unexpected(json_fault(r));
        return std::unexpected(malformed("document must be an object"));
    }
    // The members but the candles, as the parsed document holds them (a
    // repeated member keeps its last value); members the snapshot does not
    // use are only checked for syntax.
    SnapshotDocumentParts parts;
    // An object even when nothing is found: the text {} then fails in verify_document as "missing
    // payload" and not as a document of the wrong type.
    parts.members = json_t::object();
    Reader::Form form;
    if (!r.open_record("a snapshot", form)) return std::unexpected(json_fault(r));
    std::string key;
    for (;;) {
        bool done = false;
        if (!r.next_key(key, done)) return std::unexpected(json_fault(r));
        if (done) break;
        if (!r.colon()) return std::unexpected(json_fault(r));
        bool ok = true;
        if (key == "candles") {
            parts.has_candles = true;
            // A repeated candles member replaces the earlier list, and also any fault found in it.
            parts.candles = std::vector<Candle>{};
            ok = stream_candles(r, parts.candles);
        } else if (key == "payload" || key == "signer_public_key" || key == "signature") {
            json_t value;
            ok = r.read_any(value);
            if (ok) parts.members[key] = std::move(value);
        } else {
            ok = r.skip_value();
        }
        // One exit for all three branches: false always means a syntax error held by the reader,
        // never a candle fault.
        if (!ok) return std::unexpected(json_fault(r));
    }
    if (!r.close_record(form) || !r.finish()) return std::unexpected(json_fault(r));
    return parts;
}

std::expected<MarketSnapshot, SnapshotError> read_snapshot_text(std::string_view text,
                                                               std::span<const std::string_view> pinned_keys) {
    // Only syntax errors and a document that is not an object return here. A candle fault stays in
    // parts until step 11, so a text with bad candles and a bad signature reports the signature.
    auto parts = read_snapshot_parts(text);
    if (!parts) return std::unexpected(std::move(parts.error()));
    return verify_document(parts->members, pinned_keys, [&parts]() -> std::expected<std::vector<Candle>, SnapshotError> {
        // The flag tells an absent member from an empty list: [] goes on to the hash and fails
        // there or at the count check.
        if (!parts->has_candles) return std::unexpected(malformed("missing candles"));
        // Moves the list out, which works because verify_document calls this at most once.
        return std::move(parts->candles);
    });
}

}  // namespace tolvek
