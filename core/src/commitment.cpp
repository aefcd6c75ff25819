/*
 * Checks the hash texts, decodes them to raw bytes and feeds them with the salt to one SHA-256 in
 * a fixed order.
 */
#include "commitment.hpp"

#include "crypto.hpp"

namespace tolvek {

namespace {

// Expects a character already checked by is_lower_sha256_hex; others give a meaningless value. 'b'
// gives 11.
std::uint8_t nibble(char c) noexcept {
    return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
}

// Reads 64 characters without a length check, so the caller validates first. "a3" becomes 10 << 4
// | 3 = 163.
void add_hash_bytes(Sha256& digest, std::string_view hex) {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    digest.update(bytes);
}

}  // namespace

bool is_lower_sha256_hex(std::string_view text) noexcept {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::optional<std::string> commitment_hex(std::string_view output_hash, const std::optional<std::string>& rounded_hash,
                                          const Salt& salt) {
    if (!is_lower_sha256_hex(output_hash)) return std::nullopt;
    if (rounded_hash && !is_lower_sha256_hex(*rounded_hash)) return std::nullopt;
    Sha256 digest;
    add_hash_bytes(digest, output_hash);
    if (rounded_hash) add_hash_bytes(digest, *rounded_hash);
    digest.update(salt);
    return to_hex(digest.finish());
}

}  // namespace tolvek
