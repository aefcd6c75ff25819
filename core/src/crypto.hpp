// Cryptographic primitives of the node over OpenSSL libcrypto: SHA-256,
// Ed25519, Base64, hexadecimal text and the system random source.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvek {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

inline std::span<const std::uint8_t> as_bytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Incremental SHA-256 (hardware-accelerated where the processor has it).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view text) { update(as_bytes(text)); }
    Sha256Digest finish();

private:
    void* ctx_;
};

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
inline Sha256Digest sha256(std::string_view text) { return sha256(as_bytes(text)); }
// Lowercase hexadecimal SHA-256.
std::string sha256_hex(std::string_view text);

// Lowercase hexadecimal text of bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);
// Sixteen lowercase hexadecimal digits of a 64-bit number.
std::string hex_u64(std::uint64_t value);
// Reads hexadecimal text (either letter case) into bytes; none on any fault.
std::optional<std::string> from_hex(std::string_view hex);

// Standard Base64 with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Strict standard Base64 with padding; none on any fault.
std::optional<std::string> base64_decode(std::string_view text);

// Ed25519 from the 32-byte seed (RFC 8032).
std::optional<Ed25519PublicKey> ed25519_public_key(const Ed25519Seed& seed);
std::optional<Ed25519Signature> ed25519_sign(const Ed25519Seed& seed, std::span<const std::uint8_t> message);
bool ed25519_verify(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);

// Fills `out` from the system random source; false when it fails.
bool random_bytes(std::span<std::uint8_t> out);

// A number for keeping temporary names apart: from the system random source,
// or, when that fails, from a per-process counter mixed with the clock (the
// names also carry the pid and are created with O_EXCL, which catch the rest).
std::uint64_t random_u64() noexcept;

// Overwrites memory with zeros in a way the compiler cannot drop.
void secure_zero(void* data, std::size_t size) noexcept;

}  // namespace tolvek
