// Minisign public keys and signatures, and the streaming check of a signed
// file (the "prehashed" kind: Ed25519 over the file's BLAKE2b-512 digest).
//
// A public key is 42 bytes in standard Base64 (56 characters): the
// algorithm tag "Ed", an 8-byte key id and the 32-byte Ed25519 key.
// A signature text has four lines, each ending in "\n" (a "\r" before it is
// dropped): an untrusted comment nobody reads; Base64 of 74 bytes (the
// algorithm tag, "Ed" for a signature over the file itself or "ED" for one
// over its BLAKE2b-512 digest, the key id and the 64-byte signature);
// "trusted comment: " and the trusted comment; Base64 of the 64-byte global
// signature over the signature followed by the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto.hpp"

namespace tolvek {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    Ed25519PublicKey key{};
};

struct MinisignSignature {
    bool prehashed = false;  // "ED"; false for the legacy "Ed"
    std::array<std::uint8_t, 8> key_id{};
    Ed25519Signature signature{};
    std::string trusted_comment;
    Ed25519Signature global_signature{};
};

// The key from its Base64 text (white space around it ignored); none when
// it is not a minisign Ed25519 public key.
std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_text);

// None when the text is not a minisign signature.
std::optional<MinisignSignature> decode_minisign_signature(std::string_view text);

// Feeds a file's bytes, in order, to its BLAKE2b-512 digest; `finish`
// checks the signature over the digest and then the global signature over
// the signature and the trusted comment. Only for prehashed signatures.
class MinisignStream {
public:
    MinisignStream(const MinisignPublicKey& key, const MinisignSignature& signature);
    ~MinisignStream();
    MinisignStream(const MinisignStream&) = delete;
    MinisignStream& operator=(const MinisignStream&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    bool finish();

private:
    MinisignPublicKey key_;
    MinisignSignature signature_;
    void* ctx_;
};

}  // namespace tolvek
