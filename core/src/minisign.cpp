/*
 * Decodes Minisign key and signature texts into fixed-size records and checks a file that arrives
 * in pieces. Both decoders test the decoded length before copying from fixed offsets and return
 * none at the first mismatch. A stream keeps its own copies of key and signature, takes the file
 * through update in order, and gives its verdict in finish, which ends the digest and so belongs
 * after the last update.
 */
#include "minisign.hpp"

#include <cstring>
#include <vector>

#include <openssl/evp.h>

#include "utf8_text.hpp"

namespace tolvek {

namespace {

std::optional<std::string> decode_b64(std::string_view text) { return base64_decode(trim_ascii_whitespace(text)); }

}  // namespace

std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_text) {
    auto bytes = decode_b64(base64_text);
    // The length test keeps the copies below in bounds: 2 tag bytes + 8 id bytes + 32 key bytes =
    // 42.
    if (!bytes || bytes->size() != 42 || bytes->compare(0, 2, "Ed") != 0) return std::nullopt;
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(key.key.data(), bytes->data() + 10, 32);
    return key;
}

std::optional<MinisignSignature> decode_minisign_signature(std::string_view text) {
    std::string_view lines[4];
    for (auto& line : lines) {
        std::size_t nl = text.find('\n');
        if (nl == std::string_view::npos) {
            // The last line may lack its line feed.
            if (&line != &lines[3] || text.empty()) return std::nullopt;
            line = text;
            text = {};
        } else {
            line = text.substr(0, nl);
            text.remove_prefix(nl + 1);
        }
        // A "\r" left on the third line would become part of the trusted comment, and so of the
        // bytes the global signature is checked over.
        if (line.ends_with('\r')) line.remove_suffix(1);
    }
    auto signature = decode_b64(lines[1]);
    // 2 tag bytes + 8 id bytes + 64 signature bytes = 74. The two accepted tags differ only in the
    // case of their second letter.
    if (!signature || signature->size() != 74) return std::nullopt;
    MinisignSignature out;
    if (signature->compare(0, 2, "ED") == 0) out.prehashed = true;
    else if (signature->compare(0, 2, "Ed") != 0) return std::nullopt;
    std::memcpy(out.key_id.data(), signature->data() + 2, 8);
    std::memcpy(out.signature.data(), signature->data() + 10, 64);

    constexpr std::string_view prefix = "trusted comment: ";
    if (!lines[2].starts_with(prefix)) return std::nullopt;
    out.trusted_comment = std::string(lines[2].substr(prefix.size()));

    auto global = decode_b64(lines[3]);
    if (!global || global->size() != 64) return std::nullopt;
    std::memcpy(out.global_signature.data(), global->data(), 64);
    return out;
}

MinisignStream::MinisignStream(const MinisignPublicKey& key, const MinisignSignature& signature)
    : key_(key), signature_(signature), ctx_(EVP_MD_CTX_new()) {
    auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
    // A failed setup is not reported here: with a null ctx_, update does nothing and finish
    // returns false.
    if (ctx && EVP_DigestInit_ex(ctx, EVP_blake2b512(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        ctx_ = nullptr;
    }
}

MinisignStream::~MinisignStream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void MinisignStream::update(std::span<const std::uint8_t> bytes) {
    if (ctx_ && !bytes.empty()) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

bool MinisignStream::finish() {
    // A legacy signature covers the file's own bytes, and the stream holds only their digest, so
    // it cannot be checked here.
    if (!ctx_ || !signature_.prehashed) return false;
    std::uint8_t digest[64];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &length) != 1 || length != 64) return false;
    if (!ed25519_verify(key_.key, std::span<const std::uint8_t>(digest, 64), signature_.signature)) return false;
    // The message is the 64 raw signature bytes, then the comment without its prefix; a 20-byte
    // comment gives 84 bytes.
    std::vector<std::uint8_t> signed_text(signature_.signature.begin(), signature_.signature.end());
    signed_text.insert(signed_text.end(), signature_.trusted_comment.begin(), signature_.trusted_comment.end());
    return ed25519_verify(key_.key, signed_text, signature_.global_signature);
}

}  // namespace tolvek
