// Feeds arbitrary documents to the snapshot reader (after the node's JSON
// reader, and straight from the bytes, which must agree) and their parsed
// values to canonical JSON. No input may crash or
// make them fail other than with their errors; a snapshot that verifies
// must be consistent with itself; canonical JSON must read back to a value
// whose canonical JSON is the same text.
//
// The seed corpus holds documents signed with the key of the seed 0x42 x 32,
// which this target pins, so mutations reach the checks after the signature.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "canonical.hpp"
#include "crypto.hpp"
#include "json.hpp"
#include "snapshot.hpp"

using namespace tolvek;

namespace {

const std::string& fuzz_key() {
    static const std::string key = [] {
        Ed25519Seed seed;
        seed.fill(0x42);
        const auto pub = ed25519_public_key(seed);
        if (!pub) __builtin_trap();
        return to_hex(*pub);
    }();
    return key;
}

void check_snapshot(const nlohmann::json& document) {
    const std::string_view pinned[] = {fuzz_key()};
    const auto snapshot = read_snapshot(document, pinned);
    if (!snapshot) {
        if (message(snapshot.error()).empty()) __builtin_trap();
        return;
    }
    const SnapshotPayload& p = snapshot->payload;
    const auto& candles = snapshot->candles;
    if (candles.empty() || static_cast<std::uint64_t>(p.candle_count) != candles.size()) __builtin_trap();
    if (candles.front().ts != p.first_ts || candles.back().ts != p.last_ts) __builtin_trap();
    for (std::size_t i = 1; i < candles.size(); ++i)
        if (candles[i].ts <= candles[i - 1].ts) __builtin_trap();
    if (snapshot_candle_hash(p.market, p.style, p.positioning, candles) != p.candle_hash) __builtin_trap();
    if (snapshot_identity(p) != p.snapshot_id) __builtin_trap();
    if (snapshot->signer_public_key != fuzz_key()) __builtin_trap();
}

void check_canonical_json(const nlohmann::json& value) {
    const std::string once = canonical_json(value);
    const auto again = json::read_document<nlohmann::json>(once);
    if (!again) __builtin_trap();
    if (canonical_json(*again) != once) __builtin_trap();
}

// The snapshot read straight from the bytes must give what reading the
// parsed document gives: the same error text, or the same snapshot.
void check_same_as_parsed(std::string_view text, const std::expected<nlohmann::json, json::Error>& document) {
    const std::string_view pinned[] = {fuzz_key()};
    const auto direct = read_snapshot_text(text, pinned);
    if (!document) {
        if (direct || direct.error().position() != 0) __builtin_trap();
        if (message(direct.error()) != message(SnapshotError{SnapshotError::Json{document.error().text()}}))
            __builtin_trap();
        return;
    }
    const auto parsed = read_snapshot(*document, pinned);
    if (direct.has_value() != parsed.has_value()) __builtin_trap();
    if (!parsed) {
        if (message(direct.error()) != message(parsed.error())) __builtin_trap();
        return;
    }
    if (direct->payload.candle_hash != parsed->payload.candle_hash ||
        direct->payload.snapshot_id != parsed->payload.snapshot_id ||
        direct->candles.size() != parsed->candles.size() || direct->signer_public_key != parsed->signer_public_key)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto document = json::read_document<nlohmann::json>(text);
    check_same_as_parsed(text, document);
    if (!document) return 0;
    check_snapshot(*document);
    check_canonical_json(*document);
    return 0;
}
