// The canonical encoding written piece by piece, for records whose layout is
// fixed (candle sets, indicator rows): the caller writes the bytes of each
// piece straight from its structs into the SHA-256 stream or a buffer,
// without building a tree of `CanonValue`s first. The bytes are exactly those
// `canonical_bytes` writes for the equivalent tree; free-form values still go
// through the tree (`CanonicalHasher::value`).
//
// The writers here are the ones the tree encoder uses: integers in decimal
// from a table of digit pairs, doubles as `hex_float` text straight from
// their bits. None of them depends on the locale.
//
// How to write a piece: `room(n)` (n at most `canon::max_room`) gives a
// pointer with at least n writable bytes; write through it with the
// `canon::write_*` functions, which may store scratch bytes past what they
// keep; `commit(end)` keeps what was written up to `end`.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "canonical.hpp"
#include "crypto.hpp"

namespace tolvek {

namespace canon {

// The most a single `room` call may ask for.
inline constexpr std::size_t max_room = 256;

// The eight decimal digits of v (below 10^8, with leading zeros) as ASCII,
// most significant first in memory, in one 64-bit word: both halves of four
// digits are split in parallel, then each pair of digits.
inline std::uint64_t digits8(std::uint32_t v) noexcept {
    const std::uint64_t merged = std::uint64_t{v / 10000} | (std::uint64_t{v % 10000} << 32);
    // Per 32-bit lane: the first two digits (x / 100 for x below 10000) and the last two.
    const std::uint64_t top = ((merged * 10486ULL) >> 20) & ((0x7FULL << 32) | 0x7FULL);
    const std::uint64_t bottom = merged - 100ULL * top;
    const std::uint64_t hundreds = (bottom << 16) + top;
    // Per 16-bit lane: the tens digit (x / 10 for x below 100), then the ones digit.
    std::uint64_t tens = (hundreds * 103ULL) >> 10;
    tens &= (0xFULL << 48) | (0xFULL << 32) | (0xFULL << 16) | 0xFULL;
    tens += (hundreds - 10ULL * tens) << 8;
    static_assert(std::endian::native == std::endian::little, "digit words are laid out little-endian");
    return tens + 0x3030303030303030ULL;
}

// Writes 1 to 8 digits of v (below 10^8) without leading zeros; stores 8
// bytes. Returns the end.
inline char* write_short(char* p, std::uint32_t v) noexcept {
    if (v < 10) {
        *p = static_cast<char>('0' + v);
        return p + 1;
    }
    std::uint64_t text = digits8(v);
    // Leading zeros are the low bytes still equal to '0'.
    const int zeros = std::countr_zero(text - 0x3030303030303030ULL) / 8;
    text >>= 8 * zeros;
    std::memcpy(p, &text, 8);
    return p + (8 - zeros);
}

// Writes exactly 8 digits of v (below 10^8).
inline char* write_eight(char* p, std::uint32_t v) noexcept {
    const std::uint64_t text = digits8(v);
    std::memcpy(p, &text, 8);
    return p + 8;
}

// Writes the decimal digits of an unsigned value (at most 20 bytes; stores up
// to 24). Returns the end.
inline char* write_u64(char* p, std::uint64_t v) noexcept {
    constexpr std::uint64_t e8 = 100000000ULL;
    if (v < e8) return write_short(p, static_cast<std::uint32_t>(v));
    if (v < e8 * e8) {
        p = write_short(p, static_cast<std::uint32_t>(v / e8));
        return write_eight(p, static_cast<std::uint32_t>(v % e8));
    }
    const std::uint64_t low = v % (e8 * e8);
    p = write_short(p, static_cast<std::uint32_t>(v / (e8 * e8)));
    p = write_eight(p, static_cast<std::uint32_t>(low / e8));
    return write_eight(p, static_cast<std::uint32_t>(low % e8));
}

// "-" before a negative value, then its digits (at most 20 bytes; stores up
// to 25).
inline char* write_i64(char* p, std::int64_t v) noexcept {
    *p = '-';
    p += v < 0;
    const std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    return write_u64(p, magnitude);
}

// Writes a run of integers that mostly share their leading digits, such as
// the rising timestamps of a candle set, like write_i64: the digits above
// the last eight are kept from the previous value when they are the same.
class NearbyIntWriter {
public:
    char* write(char* p, std::int64_t v) noexcept {
        constexpr std::int64_t e8 = 100000000;
        if (v < e8 || v >= e8 * e8) return write_i64(p, v);
        const auto high = static_cast<std::uint32_t>(v / e8);
        if (high != high_) {
            high_ = high;
            len_ = static_cast<std::size_t>(write_short(text_, high) - text_);
        }
        std::memcpy(p, text_, 8);
        return write_eight(p + len_, static_cast<std::uint32_t>(v % e8));
    }

private:
    std::uint32_t high_ = 0;  // never a leading part: those are at least 1
    std::size_t len_ = 0;
    char text_[8] = {};
};

// The same for the full 128-bit range (at most 40 bytes; stores up to 48).
char* write_i128(char* p, i128 v) noexcept;

// The binary exponents of normal doubles (-1022 to 1023) as they follow the
// fraction: "p" and the exponent, at most six characters, the length in the
// last byte.
struct ExponentText {
    char text[8];
};
extern const std::array<ExponentText, 2046> exponent_texts;

#if defined(__SSE2__)
// Thirteen lowercase hexadecimal digits per fraction, most significant first,
// in the first 13 bytes of a register (the last three are scratch).
inline __m128i hex_text(__m128i digits) noexcept {
    const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(digits, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10));
    return _mm_add_epi8(_mm_add_epi8(digits, _mm_set1_epi8('0')), letters);
}

// The digits of two 52-bit fractions at once.
inline void fraction_hex_pair(std::uint64_t a, std::uint64_t b, __m128i& text_a, __m128i& text_b) noexcept {
    // One byte per two digits, most significant byte first.
    const __m128i v = _mm_set_epi64x(static_cast<long long>(__builtin_bswap64(b << 12)),
                                     static_cast<long long>(__builtin_bswap64(a << 12)));
    const __m128i nibble = _mm_set1_epi8(0x0f);
    const __m128i high = _mm_and_si128(_mm_srli_epi16(v, 4), nibble);
    const __m128i low = _mm_and_si128(v, nibble);
    text_a = hex_text(_mm_unpacklo_epi8(high, low));
    text_b = hex_text(_mm_unpackhi_epi8(high, low));
}
#endif

// Stores the 52-bit fraction of a double as 13 lowercase hexadecimal digits,
// most significant first, at p; writes 16 bytes (the last three are
// scratch).
inline void store_fraction_hex(char* p, std::uint64_t fraction) noexcept {
#if defined(__SSE2__)
    __m128i text, unused;
    fraction_hex_pair(fraction, 0, text, unused);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), text);
#else
    constexpr char hex_digits[] = "0123456789abcdef";
    for (int i = 0; i < 13; ++i) p[i] = hex_digits[(fraction >> (48 - 4 * i)) & 0xf];
#endif
}

// Writes `hex_float` of a double; at most 26 bytes (it may store up to 32
// bytes past `p`). Returns the end.
inline char* write_hex_float(char* p, double value) noexcept {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const bool negative = (bits >> 63) != 0;
    const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    if (biased == 0x7ff) [[unlikely]] {
        if (fraction != 0) {
            std::memcpy(p, "nan", 3);
            return p + 3;
        }
        if (negative) *p++ = '-';
        std::memcpy(p, "inf", 3);
        return p + 3;
    }
    *p = '-';
    p += negative;
    if (biased == 0 && fraction == 0) [[unlikely]] {
        std::memcpy(p, "0x0.0p+0", 8);
        return p + 8;
    }
    std::memcpy(p, biased == 0 ? "0x0." : "0x1.", 4);
    p += 4;
    store_fraction_hex(p, fraction);
    p += 13;
    const ExponentText& exponent = exponent_texts[static_cast<std::size_t>((biased == 0 ? 1 : biased) - 1)];
    std::memcpy(p, exponent.text, 8);
    return p + exponent.text[7];
}

// Whether a double is normal (neither zero, subnormal, infinite nor NaN):
// the form "0x1.<fraction>p<exponent>".
inline bool is_normal_bits(std::uint64_t bits) noexcept {
    // The exponent field less one is below 0x7fe: neither 0 nor 0x7ff.
    return ((bits >> 52) & 0x7ff) - 1 < 0x7fe;
}

// Writes one Array element ",f:" and hex_float of a normal double whose
// fraction digits are ready (at most 29 bytes; stores up to 32).
inline char* write_normal_element(char* p, std::uint64_t bits, [[maybe_unused]] const void* digits) noexcept {
    const bool negative = (bits >> 63) != 0;
    // ",f:-0x1." or ",f:0x1." and a scratch byte, in one store.
    std::uint64_t prefix;
    std::memcpy(&prefix, negative ? ",f:-0x1." : ",f:0x1.?", 8);
    std::memcpy(p, &prefix, 8);
    p += 7 + negative;
    std::memcpy(p, digits, 16);
    p += 13;
    const ExponentText& exponent = exponent_texts[((bits >> 52) & 0x7ff) - 1];
    std::memcpy(p, exponent.text, 8);
    return p + exponent.text[7];
}

namespace detail {

template <std::size_t N, std::size_t... K>
inline char* write_float_elements(char* p, const std::array<double, N>& values,
                                  std::index_sequence<K...>) noexcept {
    // Unrolled by hand: the loops are short and run for every record.
    const std::array<std::uint64_t, N> bits{std::bit_cast<std::uint64_t>(values[K])...};
    const bool normal = (is_normal_bits(bits[K]) & ...);
#if defined(__SSE2__)
    if (normal) [[likely]] {
        constexpr std::uint64_t mask = (std::uint64_t{1} << 52) - 1;
        alignas(16) char digits[(N + 1) / 2 * 2][16];
        const auto pair = [&](std::size_t k) {
            __m128i a, b;
            fraction_hex_pair(bits[k] & mask, k + 1 < N ? bits[k + 1] & mask : 0, a, b);
            _mm_store_si128(reinterpret_cast<__m128i*>(digits[k]), a);
            _mm_store_si128(reinterpret_cast<__m128i*>(digits[k + 1]), b);
        };
        ((K % 2 == 0 ? pair(K) : void()), ...);
        ((p = write_normal_element(p, bits[K], digits[K])), ...);
        return p;
    }
#endif
    ((std::memcpy(p, ",f:", 3), p = write_hex_float(p + 3, values[K])), ...);
    return p;
}

}  // namespace detail

// Writes N Array elements: for each double ",f:" and its hex_float (at most
// 29 bytes each, and up to 3 scratch bytes past the last).
template <std::size_t N>
inline char* write_float_elements(char* p, const std::array<double, N>& values) noexcept {
    return detail::write_float_elements(p, values, std::make_index_sequence<N>{});
}

// The number of Unicode scalar values of UTF-8 text: every byte that is not a
// continuation byte (0x80 to 0xBF).
std::size_t scalar_count(std::string_view text) noexcept;

// Appends to a std::string, growing it geometrically and trimming it to what
// was written when it goes away.
class BufferSink {
public:
    explicit BufferSink(std::string& out) : out_(out) {
        const std::size_t used = out_.size();
        out_.resize(used + 4096);
        cur_ = out_.data() + used;
        end_ = out_.data() + out_.size();
    }
    ~BufferSink() { out_.resize(static_cast<std::size_t>(cur_ - out_.data())); }
    BufferSink(const BufferSink&) = delete;
    BufferSink& operator=(const BufferSink&) = delete;

    char* room(std::size_t n) {
        if (static_cast<std::size_t>(end_ - cur_) < n) [[unlikely]] grow(n);
        return cur_;
    }
    void commit(char* end) noexcept { cur_ = end; }
    void write(std::string_view bytes) {
        char* p = room(bytes.size());
        if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
        cur_ = p + bytes.size();
    }

private:
    [[gnu::noinline]] void grow(std::size_t n) {
        const auto used = static_cast<std::size_t>(cur_ - out_.data());
        out_.resize(std::max(out_.size() * 2, used + n + 4096));
        cur_ = out_.data() + used;
        end_ = out_.data() + out_.size();
    }

    std::string& out_;
    char* cur_;
    char* end_;
};

// Feeds the encoding to SHA-256 in pieces that stay in the processor's
// cache, always whole 64-byte blocks but for the last; the digest is that of
// the whole encoding.
class HashSink {
public:
    explicit HashSink(Sha256& sha) noexcept : sha_(sha) {}
    ~HashSink() = default;
    HashSink(const HashSink&) = delete;
    HashSink& operator=(const HashSink&) = delete;

    // Between calls fewer than `chunk` bytes are buffered, so `max_room`
    // bytes are always free.
    char* room(std::size_t n) {
        if (n > static_cast<std::size_t>(buf_ + sizeof buf_ - cur_)) [[unlikely]] flush();
        return cur_;
    }
    void commit(char* end) {
        cur_ = end;
        if (cur_ >= buf_ + chunk) [[unlikely]] drain();
    }
    void write(std::string_view bytes) {
        if (bytes.size() <= max_room) {
            if (!bytes.empty()) std::memcpy(cur_, bytes.data(), bytes.size());
            commit(cur_ + bytes.size());
            return;
        }
        flush();
        sha_.update(bytes);
    }
    // Hands everything buffered to the digest.
    void flush() {
        sha_.update(std::string_view(buf_, static_cast<std::size_t>(cur_ - buf_)));
        cur_ = buf_;
    }

private:
    // Hands the first `chunk` bytes to the digest and keeps the rest.
    [[gnu::noinline]] void drain() {
        sha_.update(std::string_view(buf_, chunk));
        const auto rest = static_cast<std::size_t>(cur_ - (buf_ + chunk));
        std::memmove(buf_, buf_ + chunk, rest);
        cur_ = buf_ + rest;
    }

    static constexpr std::size_t chunk = 16384;  // a multiple of the 64-byte block
    Sha256& sha_;
    char* cur_ = buf_;
    char buf_[chunk + 2 * max_room];
};

}  // namespace canon

// The canonical hash of a value written piece by piece:
//
//   CanonicalHasher h;
//   h.raw("{s:7:candles:[");
//   char* p = h.room(64); ... p = canon::write_hex_float(p, x); h.commit(p);
//   h.raw("]}");
//   std::string hex = h.hex_digest();
//
// The caller is responsible for the encoding's order (object members sorted
// by key bytes) and separators; `value` appends a whole tree.
class CanonicalHasher {
public:
    CanonicalHasher() : sink_(sha_) {}
    CanonicalHasher(const CanonicalHasher&) = delete;
    CanonicalHasher& operator=(const CanonicalHasher&) = delete;

    char* room(std::size_t n) { return sink_.room(n); }
    void commit(char* end) { sink_.commit(end); }
    // Bytes as they are.
    void raw(std::string_view bytes) { sink_.write(bytes); }
    // A Str: "s:", the character count, ":", the bytes.
    void str(std::string_view text) {
        char* p = sink_.room(32);
        p[0] = 's';
        p[1] = ':';
        p = canon::write_u64(p + 2, canon::scalar_count(text));
        *p++ = ':';
        sink_.commit(p);
        sink_.write(text);
    }
    // An Int.
    void integer(std::int64_t value) {
        char* p = sink_.room(32);
        p[0] = 'i';
        p[1] = ':';
        sink_.commit(canon::write_i64(p + 2, value));
    }
    // A Float.
    void real(double value) {
        char* p = sink_.room(48);
        p[0] = 'f';
        p[1] = ':';
        sink_.commit(canon::write_hex_float(p + 2, value));
    }
    // The encoding of a whole tree.
    void value(const CanonValue& tree);

    // Lowercase hexadecimal SHA-256 of everything written; the hasher is
    // done afterwards.
    std::string hex_digest();

private:
    Sha256 sha_;
    canon::HashSink sink_;
};

}  // namespace tolvek
