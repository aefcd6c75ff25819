#include "canonical.hpp"

#include "crypto.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace tolvek {

CanonValue& CanonValue::push(CanonValue item) {
    as_array().push_back(std::move(item));
    return *this;
}

CanonValue& CanonValue::add(std::string key, CanonValue value) {
    as_object().push_back(Member{std::move(key), std::move(value)});
    return *this;
}

namespace {

// Ascending by bytes compared as unsigned values; a prefix sorts first.
bool byte_less(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = std::min(a.size(), b.size());
    if (n != 0) {
        const int c = std::memcmp(a.data(), b.data(), n);  // compares as unsigned char
        if (c != 0) return c < 0;
    }
    return a.size() < b.size();
}

constexpr char hex_digits[] = "0123456789abcdef";

// "00" "01" ... "ff": two hexadecimal digits per byte value.
constexpr auto hex_pairs = [] {
    std::array<char, 512> table{};
    for (int i = 0; i < 256; ++i) {
        table[static_cast<std::size_t>(2 * i)] = hex_digits[i >> 4];
        table[static_cast<std::size_t>(2 * i + 1)] = hex_digits[i & 15];
    }
    return table;
}();

// The number of Unicode scalar values of UTF-8 text: every byte that is not a
// continuation byte (0x80 to 0xBF).
std::size_t scalar_count(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t continuation = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        // Bit 7 set and bit 6 clear, byte by byte.
        const std::uint64_t marks = word & ~(word << 1) & 0x8080808080808080ULL;
        continuation += static_cast<std::size_t>(std::popcount(marks));
    }
    for (; i < n; ++i) continuation += (p[i] & 0xC0) == 0x80;
    return n - continuation;
}

// Writes the decimal digits of an unsigned value; returns the end.
char* write_u64(char* p, std::uint64_t v) noexcept {
    return std::to_chars(p, p + 20, v).ptr;
}

char* write_i128(char* p, i128 v) noexcept {
    if (v >= std::numeric_limits<std::int64_t>::min() && v <= std::numeric_limits<std::int64_t>::max())
        return std::to_chars(p, p + 20, static_cast<std::int64_t>(v)).ptr;
    __extension__ typedef unsigned __int128 u128_t;
    u128_t magnitude = v < 0 ? u128_t(0) - static_cast<u128_t>(v) : static_cast<u128_t>(v);
    if (v < 0) *p++ = '-';
    // Split into base-10^19 chunks, most significant first.
    constexpr std::uint64_t chunk = 10000000000000000000ULL;
    std::uint64_t parts[3];
    int count = 0;
    while (magnitude != 0) {
        parts[count++] = static_cast<std::uint64_t>(magnitude % chunk);
        magnitude /= chunk;
    }
    p = write_u64(p, parts[count - 1]);
    for (int i = count - 2; i >= 0; --i) {
        char digits[20];
        char* end = write_u64(digits, parts[i]);
        const auto len = static_cast<std::size_t>(end - digits);
        std::memset(p, '0', 19 - len);
        std::memcpy(p + (19 - len), digits, len);
        p += 19;
    }
    return p;
}

// Writes hex_float of a double; at most 24 bytes. Returns the end.
char* write_hex_float(char* p, double value) noexcept {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const bool negative = (bits >> 63) != 0;
    const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    if (biased == 0x7ff) {
        if (fraction != 0) {
            std::memcpy(p, "nan", 3);
            return p + 3;
        }
        if (negative) *p++ = '-';
        std::memcpy(p, "inf", 3);
        return p + 3;
    }
    if (negative) *p++ = '-';
    if (biased == 0 && fraction == 0) {
        std::memcpy(p, "0x0.0p+0", 8);
        return p + 8;
    }
    std::memcpy(p, biased == 0 ? "0x0." : "0x1.", 4);
    p += 4;
    // 13 digits: the top nibble, then six bytes.
    *p++ = hex_digits[(fraction >> 48) & 0xf];
    for (int shift = 40; shift >= 0; shift -= 8) {
        const auto byte = static_cast<std::size_t>((fraction >> shift) & 0xff);
        std::memcpy(p, &hex_pairs[2 * byte], 2);
        p += 2;
    }
    *p++ = 'p';
    int exponent = biased == 0 ? -1022 : biased - 1023;
    if (exponent < 0) {
        *p++ = '-';
        exponent = -exponent;
    }
    if (exponent < 10) {
        *p++ = static_cast<char>('0' + exponent);
    } else if (exponent < 100) {
        *p++ = static_cast<char>('0' + exponent / 10);
        *p++ = static_cast<char>('0' + exponent % 10);
    } else {
        p = std::to_chars(p, p + 4, exponent).ptr;
    }
    return p;
}

// An append buffer over a std::string: grows geometrically and writes through
// a raw pointer, trimming the string to what was written at the end.
class Sink {
public:
    explicit Sink(std::string& out) : out_(out), used_(out.size()) {
        if (out_.size() < used_ + 256) out_.resize(std::max<std::size_t>(used_ + 256, out_.capacity()));
    }
    ~Sink() { out_.resize(used_); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // A pointer to at least `n` writable bytes; commit the written count.
    char* reserve(std::size_t n) {
        if (out_.size() - used_ < n) out_.resize(std::max(out_.size() * 2, used_ + n + 256));
        return out_.data() + used_;
    }
    void commit(const char* end) noexcept { used_ = static_cast<std::size_t>(end - out_.data()); }

    void put(char c) {
        char* p = reserve(1);
        *p = c;
        ++used_;
    }
    void put(std::string_view bytes) {
        char* p = reserve(bytes.size());
        if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
        used_ += bytes.size();
    }

private:
    std::string& out_;
    std::size_t used_;
};

void encode_str(Sink& sink, std::string_view text) {
    char* p = sink.reserve(24 + text.size());
    *p++ = 's';
    *p++ = ':';
    p = write_u64(p, scalar_count(text));
    *p++ = ':';
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
    sink.commit(p + text.size());
}

void encode(Sink& sink, const CanonValue& value) {
    switch (value.kind()) {
    case CanonValue::Kind::Null:
        sink.put("null");
        return;
    case CanonValue::Kind::Bool:
        sink.put(value.as_bool() ? std::string_view("true") : std::string_view("false"));
        return;
    case CanonValue::Kind::Int: {
        char* p = sink.reserve(48);
        *p++ = 'i';
        *p++ = ':';
        sink.commit(write_i128(p, value.as_int()));
        return;
    }
    case CanonValue::Kind::Float: {
        char* p = sink.reserve(32);
        *p++ = 'f';
        *p++ = ':';
        sink.commit(write_hex_float(p, value.as_float()));
        return;
    }
    case CanonValue::Kind::Str:
        encode_str(sink, value.as_str());
        return;
    case CanonValue::Kind::Array: {
        sink.put('[');
        bool first = true;
        for (const CanonValue& item : value.as_array()) {
            if (!first) sink.put(',');
            first = false;
            encode(sink, item);
        }
        sink.put(']');
        return;
    }
    case CanonValue::Kind::Object: {
        const CanonValue::Object& members = value.as_object();
        auto write_member = [&sink](const CanonValue::Member& m, bool first) {
            if (!first) sink.put(',');
            encode_str(sink, m.key);
            sink.put(':');
            encode(sink, m.value);
        };
        sink.put('{');
        const bool sorted = std::is_sorted(members.begin(), members.end(),
                                           [](const CanonValue::Member& a, const CanonValue::Member& b) {
                                               return byte_less(a.key, b.key);
                                           });
        if (sorted) {
            for (std::size_t i = 0; i < members.size(); ++i) write_member(members[i], i == 0);
        } else {
            std::vector<const CanonValue::Member*> order;
            order.reserve(members.size());
            for (const auto& m : members) order.push_back(&m);
            std::stable_sort(order.begin(), order.end(),
                             [](const CanonValue::Member* a, const CanonValue::Member* b) {
                                 return byte_less(a->key, b->key);
                             });
            for (std::size_t i = 0; i < order.size(); ++i) write_member(*order[i], i == 0);
        }
        sink.put('}');
        return;
    }
    }
}

// ---- canonical JSON ----------------------------------------------------------

void json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case 0x08: out.append("\\b"); break;
        case 0x09: out.append("\\t"); break;
        case 0x0a: out.append("\\n"); break;
        case 0x0c: out.append("\\f"); break;
        case 0x0d: out.append("\\r"); break;
        default: {
            const char escape[6] = {'\\', 'u', '0', '0', hex_digits[c >> 4], hex_digits[c & 15]};
            out.append(escape, 6);
        }
        }
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

void json_value(std::string& out, const nlohmann::json& value) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
    case T::null:
    case T::discarded:
    case T::binary:  // never produced by the reader
        out.append("null");
        return;
    case T::boolean:
        out.append(value.get_ref<const nlohmann::json::boolean_t&>() ? "true" : "false");
        return;
    case T::number_integer: {
        char buf[24];
        auto end = std::to_chars(buf, buf + sizeof buf, value.get_ref<const nlohmann::json::number_integer_t&>()).ptr;
        out.append(buf, end);
        return;
    }
    case T::number_unsigned: {
        char buf[24];
        auto end =
            std::to_chars(buf, buf + sizeof buf, value.get_ref<const nlohmann::json::number_unsigned_t&>()).ptr;
        out.append(buf, end);
        return;
    }
    case T::number_float:
        append_canonical_json_double(out, value.get_ref<const nlohmann::json::number_float_t&>());
        return;
    case T::string:
        json_string(out, value.get_ref<const nlohmann::json::string_t&>());
        return;
    case T::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& item : value.get_ref<const nlohmann::json::array_t&>()) {
            if (!first) out.push_back(',');
            first = false;
            json_value(out, item);
        }
        out.push_back(']');
        return;
    }
    case T::object: {
        const auto& object = value.get_ref<const nlohmann::json::object_t&>();
        std::vector<const nlohmann::json::object_t::value_type*> order;
        order.reserve(object.size());
        for (const auto& member : object) order.push_back(&member);
        std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
            return byte_less(a->first, b->first);
        });
        out.push_back('{');
        bool first = true;
        for (const auto* member : order) {
            if (!first) out.push_back(',');
            first = false;
            json_string(out, member->first);
            out.push_back(':');
            json_value(out, member->second);
        }
        out.push_back('}');
        return;
    }
    }
    out.append("null");
}

}  // namespace

void canonical_bytes(const CanonValue& value, std::string& out) {
    Sink sink(out);
    encode(sink, value);
}

std::string canonical_hash(const CanonValue& value) {
    std::string bytes;
    canonical_bytes(value, bytes);
    return to_hex(sha256(bytes));
}

std::string hex_float(double value) {
    char buf[32];
    char* end = write_hex_float(buf, value);
    return std::string(buf, end);
}

void append_canonical_json_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    if (value == 0.0) {
        out.append(std::signbit(value) ? "-0.0" : "0.0");
        return;
    }
    // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)xx.
    char sci[40];
    const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
    const char* p = sci;
    const bool negative = *p == '-';
    if (negative) ++p;
    char digits[24];
    std::size_t n = 0;
    while (p < end && *p != 'e') {
        if (*p != '.') digits[n++] = *p;
        ++p;
    }
    // p is at 'e', followed by the exponent's sign and digits.
    ++p;
    const bool exponent_negative = *p == '-';
    ++p;
    int exponent = 0;
    std::from_chars(p, end, exponent);
    if (exponent_negative) exponent = -exponent;

    char buf[48];
    char* w = buf;
    if (negative) *w++ = '-';
    if (exponent >= -5 && exponent <= 15) {
        if (exponent >= 0) {
            const auto whole = static_cast<std::size_t>(exponent) + 1;
            for (std::size_t i = 0; i < whole; ++i) *w++ = i < n ? digits[i] : '0';
            *w++ = '.';
            if (n > whole) {
                for (std::size_t i = whole; i < n; ++i) *w++ = digits[i];
            } else {
                *w++ = '0';
            }
        } else {
            *w++ = '0';
            *w++ = '.';
            for (int i = 0; i < -exponent - 1; ++i) *w++ = '0';
            for (std::size_t i = 0; i < n; ++i) *w++ = digits[i];
        }
    } else {
        *w++ = digits[0];
        if (n > 1) {
            *w++ = '.';
            for (std::size_t i = 1; i < n; ++i) *w++ = digits[i];
        }
        *w++ = 'e';
        *w++ = exponent < 0 ? '-' : '+';
        w = std::to_chars(w, w + 4, exponent < 0 ? -exponent : exponent).ptr;
    }
    out.append(buf, w);
}

void canonical_json(const nlohmann::json& value, std::string& out) { json_value(out, value); }

std::string canonical_json(const nlohmann::json& value) {
    std::string out;
    json_value(out, value);
    return out;
}

}  // namespace tolvek
