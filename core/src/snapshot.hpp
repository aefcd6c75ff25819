// Market snapshots ("tolvek-snapshot-v1"): the document, its reading and its
// verification. A snapshot is handed out only when every member has its type,
// the payload is signed by a pinned signer key, and the candle hash and the
// snapshot id recomputed from the content agree with the signed payload.
//
// Nothing is cached: each call verifies from scratch, and every function here
// may run on several threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "canonical.hpp"
#include "errors.hpp"

namespace tolvek {

// ---- pinned signer keys ----------------------------------------------------------

namespace detail {
constexpr bool is_key_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

constexpr std::string_view trim_key(std::string_view text) {
    while (!text.empty() && is_key_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_key_space(text.back())) text.remove_suffix(1);
    return text;
}

// The number of entries of a comma-separated key list (an empty list has none).
constexpr std::size_t count_keys(std::string_view list) {
    if (trim_key(list).empty()) return 0;
    std::size_t n = 1;
    for (char c : list) n += c == ',';
    return n;
}

template <std::size_t N>
constexpr std::array<std::string_view, N> split_keys(std::string_view list) {
    std::array<std::string_view, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        const std::size_t comma = list.find(',');
        out[i] = trim_key(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
    return out;
}

// Keys are compared as text, so each must be stored as 64 lowercase
// hexadecimal characters.
template <std::size_t N>
constexpr bool all_keys_lowercase_hex(const std::array<std::string_view, N>& keys) {
    for (std::string_view key : keys) {
        if (key.size() != 64) return false;
        for (char c : key)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

inline constexpr std::string_view pinned_key_list = TOLVEK_SNAPSHOT_SIGNER_KEYS;
}  // namespace detail

// The snapshot signer keys this build trusts, fixed when the program is built
// (the CMake cache value TOLVEK_SNAPSHOT_SIGNER_KEYS: hexadecimal Ed25519
// public keys, comma separated). Nothing at run time replaces them.
inline constexpr auto PINNED_SNAPSHOT_KEYS =
    detail::split_keys<detail::count_keys(detail::pinned_key_list)>(detail::pinned_key_list);
static_assert(detail::all_keys_lowercase_hex(PINNED_SNAPSHOT_KEYS),
              "TOLVEK_SNAPSHOT_SIGNER_KEYS: every key must be 64 lowercase hexadecimal characters");

// ---- the document -------------------------------------------------------------------

enum class TradeStyle : std::uint8_t { Scalp = 0, Day = 1, Swing = 2, Position = 3 };

// "scalp", "day", "swing", "position".
std::string_view trade_style_name(TradeStyle style) noexcept;
// The style named exactly by `name` (case-sensitive); none otherwise.
std::optional<TradeStyle> trade_style_from_name(std::string_view name) noexcept;

struct Positioning {
    double funding_rate = 0.0;
    double oi_change_pct = 0.0;
};

struct Candle {
    std::int64_t ts = 0;
    double open = 0.0;
    double high = 0.0;
    double low = 0.0;
    double close = 0.0;
    double volume = 0.0;
};

// The eleven signed members of a snapshot.
struct SnapshotPayload {
    std::string format;
    std::string snapshot_id;
    std::string market;
    TradeStyle style = TradeStyle::Scalp;
    std::int64_t as_of = 0;
    std::string source;
    std::int64_t candle_count = 0;
    std::int64_t first_ts = 0;
    std::int64_t last_ts = 0;
    std::string candle_hash;
    std::optional<Positioning> positioning;
};

// A verified snapshot. The signature text is not kept.
struct MarketSnapshot {
    SnapshotPayload payload;
    std::vector<Candle> candles;
    std::string signer_public_key;  // as the document gave it
};

// ---- reading and verification ------------------------------------------------------------

// Reads and verifies a parsed snapshot document against the pinned signer
// keys. The checks run in a fixed order and the first failure is returned.
std::expected<MarketSnapshot, SnapshotError> read_snapshot(const nlohmann::json& document,
                                                          std::span<const std::string_view> pinned_keys);

// A snapshot document read from its bytes but not yet verified: the
// members the snapshot uses but the candles (`payload`, `signer_public_key`,
// `signature`) as parsed values, and the candles straight as structs, or the
// first fault read_candles finds in them.
struct SnapshotDocumentParts {
    nlohmann::json members;
    bool has_candles = false;
    std::expected<std::vector<Candle>, SnapshotError> candles;
};

// Reads the bytes of a snapshot document: Json with the reader's message and
// position when they are not one JSON document, Malformed "document must be
// an object" when the document is another value.
std::expected<SnapshotDocumentParts, SnapshotError> read_snapshot_parts(std::string_view text);

// Reads the bytes of a snapshot document and verifies it as read_snapshot
// does, without building a tree of the candles: they are read straight into
// structs. Bytes that are not one JSON document give Json with the reader's
// message and position ("{message} at line {} column {}"), the same as
// parsing them whole first; every other result is read_snapshot's for the
// parsed document.
std::expected<MarketSnapshot, SnapshotError> read_snapshot_text(std::string_view text,
                                                               std::span<const std::string_view> pinned_keys);

// Reads the `candles` member: an array of [ts, open, high, low, close, volume]
// with strictly increasing ts. Failures are Malformed.
std::expected<std::vector<Candle>, SnapshotError> read_candles(const nlohmann::json& candles);

// Whether `key` equals one pinned entry byte for byte.
bool is_pinned_signer(std::string_view key, std::span<const std::string_view> pinned_keys) noexcept;

// The bytes the snapshot signer signs: the canonical encoding of the payload.
std::string signed_snapshot_header(const SnapshotPayload& payload);

// Ed25519 over `message` with a hexadecimal key (32 bytes) and signature (64
// bytes), either letter case. Any failure is BadSignature.
std::expected<void, SnapshotError> verify_snapshot_signature(std::string_view key_hex, std::string_view signature_hex,
                                                             std::string_view message);

// The 64-character candle hash of market, style, positioning and candles.
std::string snapshot_candle_hash(std::string_view market, TradeStyle style,
                                 const std::optional<Positioning>& positioning, std::span<const Candle> candles);

// The 32-character snapshot id the payload implies.
std::string snapshot_identity(const SnapshotPayload& payload);

// An Object of funding_rate and oi_change_pct as Float, or Null.
CanonValue positioning_value(const std::optional<Positioning>& positioning);

// ---- member readers (each failure is Malformed) ---------------------------------------------

// The member `name` of an object: "missing {}".
std::expected<const nlohmann::json*, SnapshotError> json_member(const nlohmann::json& object, std::string_view name);
// A string member: "missing {}", "{} must be a string".
std::expected<std::string, SnapshotError> member_string(const nlohmann::json& object, std::string_view name);
// A value read as a signed 64-bit integer: "{} must be an integer", "{} out of range".
std::expected<std::int64_t, SnapshotError> member_i64(const nlohmann::json& value, std::string_view name);
// A value read as a finite double: "{} must be a number", "{} is not finite".
std::expected<double, SnapshotError> member_f64(const nlohmann::json& value, std::string_view name);

}  // namespace tolvek
