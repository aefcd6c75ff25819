/*
 * Everything here rests on one scanner that measures the UTF-8 sequence at an offset; validation,
 * lossy conversion, trimming and cutting are loops around it. A valid sequence gives its length of
 * 1 to 4, an invalid one gives 0 and, through an out parameter, a stretch of at least 1 byte to
 * step over, so a loop that adds either one moves on. A length must be known to be non-zero before
 * the bytes are decoded. The trimming and cutting functions return views into the caller's text,
 * which must outlive them.
 */
#include "utf8_text.hpp"

#include <cstdint>

namespace tolvek {

namespace {

// Length of the valid sequence starting at `i`, or 0 with `bad` set to the
// length of the maximal invalid subpart there.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) noexcept {
    // Plain char may be signed, and a negative value would pass the ASCII test below, so bytes are
    // compared unsigned.
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    std::uint8_t b0 = byte(i);
    if (b0 < 0x80) return 1;
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        // The narrowed range for the second byte shuts out overlong forms after E0 and the
        // surrogates U+D800 to U+DFFF after ED.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        // Likewise F0 must not encode below U+10000, nor F4 above U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        std::uint8_t b = byte(i + k);
        std::uint8_t min = k == 1 ? lo : 0x80;
        std::uint8_t max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) {
            // The offending byte is not counted, since it may start a sequence itself: in E2 82 41
            // the third byte fails at k = 2, so two bytes are bad and 41 is read next as "A".
            bad = k;
            return 0;
        }
    }
    return need + 1;
}

// Checks nothing itself: `len` must be the non-zero result of `sequence_at` at the same offset. E2
// 80 83 gives 2 << 12 | 0 << 6 | 3 = U+2003.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t len) noexcept {
    auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[i + k])); };
    switch (len) {
        case 1: return b(0);
        case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
        case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
        default: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    }
}

bool is_white_space(std::uint32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        std::size_t len = sequence_at(bytes, i, bad);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        std::size_t len = sequence_at(bytes, i, bad);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t bad = 0;
        std::size_t len = sequence_at(text, begin, bad);
        // An invalid byte ends the trimming and stays in the text.
        if (len == 0 || !is_white_space(decode_at(text, begin, len))) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t bad = 0;
        std::size_t len = sequence_at(text, start, bad);
        // The sequence must reach exactly to `end`; a stray continuation byte or a cut-off
        // sequence fails this and is kept.
        if (len != end - start || !is_white_space(decode_at(text, start, len))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string_view trim_ascii_whitespace(std::string_view text) noexcept {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    std::size_t begin = 0, end = text.size();
    while (begin < end && ws(text[begin])) ++begin;
    while (end > begin && ws(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) noexcept {
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < text.size(); ++n) {
        std::size_t bad = 0;
        std::size_t len = sequence_at(text, i, bad);
        // An invalid subpart counts as one character, matching the single U+FFFD that `utf8_lossy`
        // would write for it.
        i += len == 0 ? bad : len;
    }
    return text.substr(0, i);
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace tolvek
