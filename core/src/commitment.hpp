// The commitment by which a node binds itself to a result before it shows
// it: SHA-256 over the raw bytes of the result's hashes followed by a secret
// random salt. The provider's results and the checker's verifications use
// the same commitment.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

using Salt = std::array<std::uint8_t, 32>;

// The commitment as 64 lowercase hexadecimal characters: SHA-256 over the 32
// bytes the output hash spells, the 32 bytes of the rounded hash (only when
// there is one) and the 32 salt bytes. None when a hash is not exactly 64
// characters of 0-9 and a-f (capital letters are refused).
std::optional<std::string> commitment_hex(std::string_view output_hash, const std::optional<std::string>& rounded_hash,
                                          const Salt& salt);

// Whether a text is 64 characters of 0-9 and a-f.
bool is_lower_sha256_hex(std::string_view text) noexcept;

}  // namespace tolvek
