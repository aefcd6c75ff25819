// Feeds arbitrary bytes to the reply-body path of the HTTP client: the
// Content-Encoding check and the decoder that turns received bytes into the
// reader's buffer. The first byte picks the coding, how the body arrives in
// pieces and how large the reader's buffer is. Nothing may crash; no call
// may write past the reader's buffer; decoding stops at a cap whatever the
// body expands to; identity hands the bytes over unchanged, and a body that
// was gzip-compressed here decodes back to itself.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http_coding.hpp"

using namespace tolvek;

namespace {

constexpr std::uint64_t cap = 1u << 20;

std::string compress(std::string_view data) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) __builtin_trap();
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) __builtin_trap();
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

// Decodes `body` given in pieces of `piece` bytes into a buffer of `room`
// bytes at a time, up to the cap; the decoded bytes, or none on a failure.
std::optional<std::string> decode(http::Coding coding, std::string_view body, std::size_t piece, std::size_t room) {
    http::BodyDecoder decoder(coding);
    std::string out;
    std::vector<std::uint8_t> buffer(room + 8, 0xa5);
    std::size_t at = 0;
    std::string_view pending;
    for (;;) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, cap + 1 - out.size()));
        if (want == 0) return out;  // the cap: stop, whatever is left
        auto n = decoder.decode(pending, std::span<std::uint8_t>(buffer.data(), want));
        if (!n) return std::nullopt;
        if (*n > want) __builtin_trap();
        for (std::size_t k = want; k < buffer.size(); ++k)
            if (buffer[k] != 0xa5) __builtin_trap();
        out.append(reinterpret_cast<const char*>(buffer.data()), *n);
        if (*n > 0) continue;
        if (!pending.empty()) __builtin_trap();  // nothing written, yet input left
        if (at >= body.size()) break;
        pending = body.substr(at, piece);
        at += pending.size();
    }
    if (decoder.finish()) return std::nullopt;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t pick = data[0];
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t piece = 1 + (pick >> 4) * 97;
    const std::size_t room = 1 + (pick & 0x0c) * 300;
    switch (pick & 3) {
        case 0: {
            auto out = decode(http::Coding::Identity, input, piece, room);
            if (!out || *out != input) __builtin_trap();
            break;
        }
        case 1:
            (void)decode(http::Coding::Gzip, input, piece, room);
            break;
        case 2: {
            auto out = decode(http::Coding::Gzip, compress(input), piece, room);
            if (!out || *out != input) __builtin_trap();
            break;
        }
        case 3: {
            std::string header(input.substr(0, 64));
            auto coding = http::reply_coding(&header);
            if (coding && *coding == http::Coding::Gzip)
                (void)decode(http::Coding::Gzip, input.substr(header.size()), piece, room);
            break;
        }
    }
    return 0;
}
