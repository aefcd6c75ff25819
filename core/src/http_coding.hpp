// The content codings of the node's HTTP replies, decoded as the body is read.
//
// The client asks for gzip (identity is always acceptable) and decodes
// nothing else: a reply in any other coding, or in several, is refused when
// its body is read. Decoding happens only as far as the reader asks: a
// `BodyDecoder` turns the bytes received so far into at most as many decoded
// bytes as the reader's buffer holds, so a small compressed reply that
// expands to gigabytes costs no more memory than the reader's buffer, and a
// cap on the decoded body holds from its first byte.
//
// Fails with a one-line text: a coding that was not asked for, damaged gzip
// data, or gzip data that ends before its stream does.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvek::http {

// The value of the Accept-Encoding header the client sends.
inline constexpr std::string_view accepted_codings = "gzip";

enum class Coding : std::uint8_t { Identity, Gzip };

// The coding named by a reply's Content-Encoding header (null: none). White
// space and letter case do not count; "x-gzip" is gzip. Any other coding, or
// a list of several, is refused with its text.
std::expected<Coding, std::string> reply_coding(const std::string* content_encoding);

class BodyDecoder {
public:
    explicit BodyDecoder(Coding coding);
    ~BodyDecoder();
    BodyDecoder(const BodyDecoder&) = delete;
    BodyDecoder& operator=(const BodyDecoder&) = delete;

    // Decodes from the front of `in` into `out`, dropping from `in` what it
    // used. Gives the number of bytes written: 0 when `in` holds nothing
    // more to decode (the decoder may still hold input it has taken).
    std::expected<std::size_t, std::string> decode(std::string_view& in, std::span<std::uint8_t> out);
    // After the last byte was given: a text when the body stopped in the
    // middle of its coded form.
    std::optional<std::string> finish() const;

private:
    struct Zlib;
    Coding coding_;
    std::unique_ptr<Zlib> zlib_;
    bool stream_ended_ = false;  // gzip: the current member is complete
    bool started_ = false;       // gzip: some input was given
};

}  // namespace tolvek::http
