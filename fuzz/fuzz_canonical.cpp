// Builds canonical values from arbitrary bytes and encodes them. No input may
// crash the encoders. Checks: the hash is the SHA-256 of the bytes; objects
// encode the same whether or not their pairs arrive sorted; every double's
// hexadecimal form reads back to its exact bits and its canonical JSON text
// reads back to the same double.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "canonical.hpp"
#include "crypto.hpp"
#include "numbers.hpp"

using namespace tolvek;

namespace {

// A read cursor over the fuzzer's buffer, which it borrows and doesn't own. Reading past the end
// yields zero bytes instead of failing, so a value cut off midway can still be completed.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    template <class T>
    T word() {
        T v{};
        std::uint8_t buf[sizeof(T)] = {};
        for (auto& b : buf) b = byte();
        std::memcpy(&v, buf, sizeof(T));
        return v;
    }
    // Takes a length of 0 to 23 from one byte, then stops early if the input runs out. Bytes are
    // copied raw, so keys and strings may hold NUL or invalid UTF-8.
    std::string text() {
        const std::size_t n = byte() % 24;
        std::string out;
        for (std::size_t i = 0; i < n && !empty(); ++i) out.push_back(static_cast<char>(byte()));
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Filled by build and read by the entry point after the encoding checks, so each double is tested
// wherever it sits in the tree.
std::vector<double> doubles_seen;

// Decodes one value recursively, a tag byte choosing its kind. From depth 24 on, the tag is taken
// modulo 5, which leaves only scalars and so bounds the recursion.
CanonValue build(Input& in, int depth) {
    const std::uint8_t tag = in.byte();
    switch (depth >= 24 ? tag % 5 : tag % 7) {
    case 0: return CanonValue::null();
    // The top bit is independent of the kind: tag 1 gives false, while tag 134 (also 1 modulo 7)
    // gives true.
    case 1: return CanonValue::boolean(tag & 0x80);
    case 2: {
        const auto low = in.word<std::uint64_t>();
        // Without the top bit, the high half is the sign extension of the low one: a low half of
        // all ones gives -1. With it, eight more bytes cover the full 128-bit range.
        const auto high = (tag & 0x80) ? in.word<std::int64_t>() : -static_cast<std::int64_t>(low >> 63);
        return CanonValue::integer(static_cast<i128>(static_cast<unsigned __int128>(static_cast<std::uint64_t>(high)) << 64 | low));
    }
    case 3: {
        const double d = std::bit_cast<double>(in.word<std::uint64_t>());
        doubles_seen.push_back(d);
        return CanonValue::real(d);
    }
    case 4: return CanonValue::string(in.text());
    case 5: {
        CanonValue array = CanonValue::array();
        const int n = in.byte() % 8;
        for (int i = 0; i < n && !in.empty(); ++i) array.push(build(in, depth + 1));
        return array;
    }
    default: {
        CanonValue object = CanonValue::object();
        const int n = in.byte() % 8;
        for (int i = 0; i < n && !in.empty(); ++i) {
            // The key is read in its own statement because argument evaluation order is
            // unspecified and both reads advance the same cursor.
            std::string key = in.text();
            object.add(std::move(key), build(in, depth + 1));
        }
        return object;
    }
    }
}

// Compares bytes as unsigned, so 0x80 sorts after 0x7f even where char is signed.
bool byte_less(const std::string& a, const std::string& b) {
    return std::string_view(a) < std::string_view(b);
}

// The same value with every object's pairs stably sorted by key.
CanonValue sorted_copy(const CanonValue& v) {
    switch (v.kind()) {
    case CanonValue::Kind::Array: {
        CanonValue out = CanonValue::array();
        for (const auto& item : v.as_array()) out.push(sorted_copy(item));
        return out;
    }
    case CanonValue::Kind::Object: {
        CanonValue::Object pairs;
        for (const auto& m : v.as_object()) pairs.push_back({m.key, sorted_copy(m.value)});
        // Stability keeps duplicate keys in arrival order, so only pairs with different keys
        // change places.
        std::stable_sort(pairs.begin(), pairs.end(),
                         [](const CanonValue::Member& a, const CanonValue::Member& b) { return byte_less(a.key, b.key); });
        return CanonValue::object(std::move(pairs));
    }
    default:
        return v;
    }
}

// Reads the hexadecimal form back into the bits of a double.
bool hex_float_bits(std::string_view text, std::uint64_t& bits) {
    std::uint64_t sign = 0;
    if (!text.empty() && text[0] == '-') {
        sign = std::uint64_t{1} << 63;
        text.remove_prefix(1);
    }
    // Zero has a short form that would fail the length test below; its sign is kept so that -0.0
    // stays distinct.
    if (text == "0x0.0p+0") {
        bits = sign;
        return true;
    }
    // Thirteen hex digits at positions 4 to 16 fill the 52 fraction bits.
    if (text.size() < 19 || text.substr(0, 2) != "0x" || text[3] != '.' || text[17] != 'p') return false;
    const bool normal = text[2] == '1';
    if (!normal && text[2] != '0') return false;
    std::uint64_t fraction = 0;
    for (std::size_t i = 4; i < 17; ++i) {
        const char c = text[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return false;
        fraction = fraction << 4 | static_cast<std::uint64_t>(d);
    }
    std::string_view exp = text.substr(18);
    bool negative = !exp.empty() && exp[0] == '-';
    if (negative) exp.remove_prefix(1);
    if (exp.empty() || exp.size() > 4) return false;
    int e = 0;
    for (char c : exp) {
        if (c < '0' || c > '9') return false;
        e = e * 10 + (c - '0');
    }
    if (negative) e = -e;
    std::uint64_t biased = 0;
    // Normal exponents -1022 to 1023 become biased 1 to 2046. A leading 0 means a subnormal:
    // biased stays 0, and the fraction must be nonzero because zero was handled above.
    if (normal) {
        if (e < -1022 || e > 1023) return false;
        biased = static_cast<std::uint64_t>(e + 1023);
    } else if (e != -1022 || fraction == 0) {
        return false;
    }
    // For example, 0x1.8000000000000p-1 is 0.75: biased 1022 and fraction 0x8000000000000 give
    // 0x3fe8000000000000.
    bits = sign | biased << 52 | fraction;
    return true;
}

void check_double(double d) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
    const std::string hex = hex_float(d);
    // The text "nan" carries no sign or payload, so NaN bits can't be compared.
    if (std::isnan(d)) {
        if (hex != "nan") __builtin_trap();
    } else if (std::isinf(d)) {
        if (hex != (d > 0 ? "inf" : "-inf")) __builtin_trap();
    } else {
        std::uint64_t back = 0;
        if (!hex_float_bits(hex, back) || back != bits) __builtin_trap();
    }
    std::string json;
    append_canonical_json_double(json, d);
    if (!std::isfinite(d)) {
        if (json != "null") __builtin_trap();
        return;
    }
    double read = 0;
    const auto r = parse_double(json, read);
    if (r.ec != std::errc{} || r.ptr != json.data() + json.size()) __builtin_trap();
    // Comparing bits rather than values also catches a lost sign on -0.0.
    if (std::bit_cast<std::uint64_t>(read) != bits) __builtin_trap();
    // A fraction or an exponent is always there, so it never reads as an integer.
    if (json.find_first_of(".e") == std::string::npos) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The vector outlives a call, and the fuzzer runs many inputs in one process.
    doubles_seen.clear();
    Input in(data, size);
    const CanonValue value = build(in, 0);

    std::string bytes;
    canonical_bytes(value, bytes);
    if (canonical_hash(value) != to_hex(sha256(bytes))) __builtin_trap();
    std::string sorted;
    canonical_bytes(sorted_copy(value), sorted);
    if (sorted != bytes) __builtin_trap();

    for (double d : doubles_seen) check_double(d);
    return 0;
}
