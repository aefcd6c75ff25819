/*
 * Maps a reply's Content-Encoding header to a coding, then turns received bytes into plain ones, a
 * buffer at a time. The coding from `reply_coding` builds a `BodyDecoder`, `decode` runs
 * repeatedly over the incoming bytes, and `finish` comes last. `decode` records in `started_` and
 * `stream_ended_` how far the gzip data got, and `finish` judges from these two flags whether the
 * body was whole.
 */
#include "http_coding.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace tolvek::http {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The text of a coding for a message: printable ASCII only, at most 64 bytes.
std::string shown(std::string_view value) {
    std::string out;
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned they fail the second. Either way they become '?'.
    for (char c : value.substr(0, 64)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
    if (value.size() > 64) out += "...";
    return out;
}

}  // namespace

// The value is compared as a whole, so "gzip, br" equals no known name and is refused. A blank
// header counts as identity.
std::expected<Coding, std::string> reply_coding(const std::string* content_encoding) {
    if (!content_encoding) return Coding::Identity;
    std::string value;
    for (char c : trim(*content_encoding)) value += ascii_lower(c);
    if (value.empty() || value == "identity") return Coding::Identity;
    if (value == "gzip" || value == "x-gzip") return Coding::Gzip;
    return std::unexpected("reply in a content coding that was not asked for: " + shown(*content_encoding));
}

struct BodyDecoder::Zlib {
    // Zeroed so that zlib finds null allocator hooks and uses its own defaults.
    z_stream stream{};
    bool ready = false;
    ~Zlib() {
        if (ready) inflateEnd(&stream);
    }
};

// A constructor has no result to return, so a failed zlib start is kept in `ready` and reported by
// the first `decode` that has room to write.
BodyDecoder::BodyDecoder(Coding coding) : coding_(coding) {
    if (coding_ == Coding::Gzip) {
        zlib_ = std::make_unique<Zlib>();
        // 16 + the largest window: gzip framing only.
        zlib_->ready = inflateInit2(&zlib_->stream, 16 + MAX_WBITS) == Z_OK;
    }
}

BodyDecoder::~BodyDecoder() = default;

std::expected<std::size_t, std::string> BodyDecoder::decode(std::string_view& in, std::span<std::uint8_t> out) {
    if (out.empty()) return 0;
    if (coding_ == Coding::Identity) {
        std::size_t n = std::min(in.size(), out.size());
        std::copy_n(reinterpret_cast<const std::uint8_t*>(in.data()), n, out.data());
        in.remove_prefix(n);
        return n;
    }
    if (!zlib_->ready) return std::unexpected(std::string("could not start decoding the gzip reply"));
    z_stream& z = zlib_->stream;
    std::size_t written = 0;
    // zlib counts in unsigned int: hand it at most that much at a time.
    while (written < out.size()) {
        // The reset waits for further input: after the last member the flag stays set, which is
        // what `finish` looks for.
        if (stream_ended_) {
            if (in.empty()) break;
            // Another gzip member follows the one that ended.
            if (inflateReset(&z) != Z_OK) return std::unexpected(std::string("could not decode the gzip reply"));
            stream_ended_ = false;
        }
        const std::size_t in_now = std::min<std::size_t>(in.size(), UINT_MAX);
        const std::size_t out_now = std::min<std::size_t>(out.size() - written, UINT_MAX);
        // Both pointers are set anew each turn because the caller may pass other buffers next
        // time; zlib keeps the history it needs itself. The cast only satisfies zlib's signature,
        // as inflate does not write to its input.
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in_now);
        z.next_out = out.data() + written;
        z.avail_out = static_cast<uInt>(out_now);
        // With no input at all this stays false, so `finish` accepts an empty gzip body.
        if (in_now) started_ = true;
        int rc = inflate(&z, Z_NO_FLUSH);
        const std::size_t used = in_now - z.avail_in;
        const std::size_t produced = out_now - z.avail_out;
        in.remove_prefix(used);
        written += produced;
        if (rc == Z_STREAM_END) {
            stream_ended_ = true;
            continue;
        }
        // Running inflate on empty input is still worthwhile, since it may hold output that did
        // not fit before. Only a turn without progress ends the loop.
        if (rc == Z_BUF_ERROR || (rc == Z_OK && used == 0 && produced == 0)) break;  // needs more input
        if (rc != Z_OK) return std::unexpected(std::string("the gzip reply is damaged"));
    }
    return written;
}

// Meaningful once `decode` has returned 0 for a non-empty buffer with no input left: a buffer
// filled exactly by the last data byte can leave the gzip trailer unread.
std::optional<std::string> BodyDecoder::finish() const {
    if (coding_ == Coding::Gzip && started_ && !stream_ended_) return std::string("the gzip reply ended early");
    return std::nullopt;
}

}  // namespace tolvek::http
