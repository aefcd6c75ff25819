/*
 * Turns value trees into their two canonical texts. For the typed form, encode walks a CanonValue
 * recursively and writes through a sink: room gives space, the write functions fill it, commit
 * keeps it. The same template code serves BufferSink, which fills a string, and HashSink, which
 * feeds SHA-256, so the stored bytes and the hashed bytes come from one path. Canonical JSON takes
 * a separate path, in which json_value recurses and appends straight to a string. Both paths order
 * object keys with byte_less. A digest may be taken only after its sink has been flushed.
 */
#include "canonical.hpp"

#include "canonical_stream.hpp"
#include "crypto.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace tolvek {

// Throws std::bad_variant_access when this value is not an Array, since as_array uses std::get.
CanonValue& CanonValue::push(CanonValue item) {
    as_array().push_back(std::move(item));
    return *this;
}

// Neither sorts nor looks for an equal key: the order is settled in encode, so adding stays a
// plain append. Throws std::bad_variant_access when this value is not an Object.
CanonValue& CanonValue::add(std::string key, CanonValue value) {
    as_object().push_back(Member{std::move(key), std::move(value)});
    return *this;
}

namespace canon {

// Counts the UTF-8 continuation bytes (binary 10xxxxxx), eight at a time, and subtracts them from
// the length. The bytes C3 A9 hold one continuation byte, so the result is 2 - 1 = 1. The text is
// not validated.
std::size_t scalar_count(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t continuation = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        // memcpy because p + i need not be aligned for a 64-bit read. The byte order of the word
        // does not matter, as only the number of marks is used.
        std::memcpy(&word, p + i, 8);
        // Bit 7 set and bit 6 clear, byte by byte.
        const std::uint64_t marks = word & ~(word << 1) & 0x8080808080808080ULL;
        continuation += static_cast<std::size_t>(std::popcount(marks));
    }
    // The last 0 to 7 bytes, by the same test; the comparison adds 0 or 1.
    for (; i < n; ++i) continuation += (p[i] & 0xC0) == 0x80;
    return n - continuation;
}

char* write_i128(char* p, i128 v) noexcept {
    // Besides being quicker, this leaves only magnitudes of at least 2^63 for the code below, so
    // its loop stores at least one part and parts[count - 1] exists.
    if (v >= std::numeric_limits<std::int64_t>::min() && v <= std::numeric_limits<std::int64_t>::max())
        return write_i64(p, static_cast<std::int64_t>(v));
    __extension__ typedef unsigned __int128 u128_t;
    // Negated as unsigned, because the lowest value, -2^127, has no positive counterpart in i128.
    u128_t magnitude = v < 0 ? u128_t(0) - static_cast<u128_t>(v) : static_cast<u128_t>(v);
    if (v < 0) *p++ = '-';
    // Split into base-10^19 chunks, most significant first.
    constexpr std::uint64_t chunk = 10000000000000000000ULL;
    // Three parts are enough: the magnitude is at most 2^127, about 1.7 * 10^38, which is below
    // 10^57. The least significant part comes first.
    std::uint64_t parts[3];
    int count = 0;
    while (magnitude != 0) {
        parts[count++] = static_cast<std::uint64_t>(magnitude % chunk);
        magnitude /= chunk;
    }
    p = write_u64(p, parts[count - 1]);
    // Each lower part must fill 19 places, or its leading zeros would be lost. For 10^19 + 5 the
    // parts are 5 and 1: "1" is written above, then 18 zeros and "5". len is 1 to 19, even for a
    // part of 0, so 19 - len cannot wrap.
    for (int i = count - 2; i >= 0; --i) {
        char digits[32];
        char* end = write_u64(digits, parts[i]);
        const auto len = static_cast<std::size_t>(end - digits);
        std::memset(p, '0', 19 - len);
        std::memcpy(p + (19 - len), digits, len);
        p += 19;
    }
    return p;
}

namespace {

// Entry e + 1022 holds the text for exponent e, which matches the biased exponent less one that
// write_hex_float uses as its index. For -1022, entry 0 is "p-1022" with length 6.
constexpr std::array<ExponentText, 2046> make_exponent_texts() {
    std::array<ExponentText, 2046> table{};
    for (int e = -1022; e <= 1023; ++e) {
        auto& entry = table[static_cast<std::size_t>(e + 1022)].text;
        char digits[8]{};
        int n = 0;
        int magnitude = e < 0 ? -e : e;
        do {
            // Digits come out least significant first and are copied back in reverse below.
            digits[n++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        std::size_t len = 0;
        entry[len++] = 'p';
        if (e < 0) entry[len++] = '-';
        while (n > 0) entry[len++] = digits[--n];
        // The text takes at most six characters, so byte 7 is free for the length. Readers copy
        // all eight bytes and advance by this count.
        entry[7] = static_cast<char>(len);
    }
    return table;
}

}  // namespace

// constinit demands that the table be built at compile time, so it is ready even for code that
// runs during static initialization.
constinit const std::array<ExponentText, 2046> exponent_texts = make_exponent_texts();

}  // namespace canon

namespace {

// Ascending by bytes compared as unsigned values; a prefix sorts first.
bool byte_less(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = std::min(a.size(), b.size());
    // An empty view may have a null data pointer, which must not reach memcmp.
    if (n != 0) {
        const int c = std::memcmp(a.data(), b.data(), n);  // compares as unsigned char
        if (c != 0) return c < 0;
    }
    return a.size() < b.size();
}

constexpr char hex_digits[] = "0123456789abcdef";

using namespace canon;

// The count before the text is in Unicode scalar values, not bytes: the two bytes C3 A9 are
// written after "s:1:". The prefix needs a small fixed room, while the text goes through write,
// which takes any length.
template <class Sink>
void encode_str(Sink& sink, std::string_view text) {
    char* p = sink.room(32);
    *p++ = 's';
    *p++ = ':';
    p = write_u64(p, scalar_count(text));
    *p++ = ':';
    sink.commit(p);
    sink.write(text);
}

template <class Sink>
void encode(Sink& sink, const CanonValue& value);

// One element of an array, with the comma before it when it is not the first.
// Numbers, the bulk of a candle set, are written here without a further call.
template <class Sink>
inline void encode_element(Sink& sink, const CanonValue& item, bool comma) {
    switch (item.kind()) {
    case CanonValue::Kind::Float: {
        // 64 bytes cover the comma, the two-byte tag and the scratch bytes that the number writers
        // may store past their end.
        char* p = sink.room(64);
        *p = ',';
        // The comma is stored in any case and p moves past it only when it is wanted; otherwise
        // the tag overwrites it, which saves a branch.
        p += comma;
        p[0] = 'f';
        p[1] = ':';
        sink.commit(write_hex_float(p + 2, item.as_float()));
        return;
    }
    case CanonValue::Kind::Int: {
        char* p = sink.room(64);
        *p = ',';
        p += comma;
        p[0] = 'i';
        p[1] = ':';
        const i128 v = item.as_int();
        // If the value survives the round trip through 64 bits, the inline writer does the work;
        // only wider values need write_i128.
        const auto narrow = static_cast<std::int64_t>(v);
        sink.commit(narrow == v ? write_i64(p + 2, narrow) : write_i128(p + 2, v));
        return;
    }
    default:
        if (comma) {
            // The comma must be committed before encode runs, since encode asks the sink for room
            // again and starts at the committed end.
            char* p = sink.room(1);
            *p = ',';
            sink.commit(p + 1);
        }
        encode(sink, item);
        return;
    }
}

template <class Sink>
void put(Sink& sink, char c) {
    char* p = sink.room(1);
    *p = c;
    sink.commit(p + 1);
}

// Null and Bool are bare words without a type tag. Recursion goes as deep as the tree is nested.
template <class Sink>
void encode(Sink& sink, const CanonValue& value) {
    switch (value.kind()) {
    case CanonValue::Kind::Null:
        sink.write("null");
        return;
    case CanonValue::Kind::Bool:
        sink.write(value.as_bool() ? std::string_view("true") : std::string_view("false"));
        return;
    case CanonValue::Kind::Int:
    case CanonValue::Kind::Float:
        // A number on its own shares the element code, with no comma before it.
        encode_element(sink, value, false);
        return;
    case CanonValue::Kind::Str:
        encode_str(sink, value.as_str());
        return;
    case CanonValue::Kind::Array: {
        const CanonValue::Array& items = value.as_array();
        put(sink, '[');
        for (std::size_t i = 0; i < items.size(); ++i) encode_element(sink, items[i], i != 0);
        put(sink, ']');
        return;
    }
    case CanonValue::Kind::Object: {
        const CanonValue::Object& members = value.as_object();
        auto write_member = [&sink](const CanonValue::Member& m, bool first) {
            if (!first) put(sink, ',');
            encode_str(sink, m.key);
            put(sink, ':');
            encode(sink, m.value);
        };
        put(sink, '{');
        // Keys already in order need no pointer list. Equal neighbours count as sorted, so
        // repeated keys come out in the same order on both branches.
        const bool sorted = std::is_sorted(members.begin(), members.end(),
                                           [](const CanonValue::Member& a, const CanonValue::Member& b) {
                                               return byte_less(a.key, b.key);
                                           });
        if (sorted) {
            for (std::size_t i = 0; i < members.size(); ++i) write_member(members[i], i == 0);
        } else {
            // Stable: pairs with equal keys keep the order they were added in.
            std::vector<const CanonValue::Member*> order;
            // Pointers are sorted instead of members, which leaves the const tree untouched and
            // copies no subtrees.
            order.reserve(members.size());
            for (const auto& m : members) order.push_back(&m);
            std::stable_sort(order.begin(), order.end(),
                             [](const CanonValue::Member* a, const CanonValue::Member* b) {
                                 return byte_less(a->key, b->key);
                             });
            for (std::size_t i = 0; i < order.size(); ++i) write_member(*order[i], i == 0);
        }
        put(sink, '}');
        return;
    }
    }
}

// ---- canonical JSON ----------------------------------------------------------

void json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    // Start of the bytes not yet copied. Plain stretches are appended in one go when an escape or
    // the end of the text is reached.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, so that bytes from 0x80 up are not taken for control characters; they pass
        // through unescaped and unchecked.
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
        // The longest 64-bit integer text has 20 characters, so to_chars cannot run out of space.
        char buf[24];
        auto end = std::to_chars(buf, buf + sizeof buf, value.get_ref<const nlohmann::json::number_integer_t&>()).ptr;
        out.append(buf, end);
        return;
    }
    // Kept apart from the signed case so that values above 2^63 - 1 are not read as negative.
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
        // Sorted here so that the output rests on byte_less and not on the order the JSON
        // container iterates in.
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
    // Each case above returns, so only a type outside the listed ones would get here.
    out.append("null");
}

}  // namespace

void canonical_bytes(const CanonValue& value, std::string& out) {
    // The string is longer than its content while the sink lives; the sink's destructor trims it,
    // so out is complete only on return.
    BufferSink sink(out);
    encode(sink, value);
}

std::string canonical_hash(const CanonValue& value) {
    Sha256 sha;
    HashSink sink(sha);
    encode(sink, value);
    // HashSink does not flush in its destructor. Without this call the bytes still buffered would
    // be missing from the digest.
    sink.flush();
    return to_hex(sha.finish());
}

// Writes no separator; the caller places commas and colons around the tree.
void CanonicalHasher::value(const CanonValue& tree) { encode(sink_, tree); }

std::string CanonicalHasher::hex_digest() {
    sink_.flush();
    return to_hex(sha_.finish());
}

std::string hex_float(double value) {
    // Larger than the text itself because write_hex_float may store up to 32 bytes.
    char buf[48];
    char* end = write_hex_float(buf, value);
    return std::string(buf, end);
}

// Takes the digits and the decimal exponent from to_chars, then lays them out anew. Exponents from
// -5 to 15 give plain notation, others scientific: 1e15 becomes "1000000000000000.0" and 1e16
// becomes "1e+16".
void append_canonical_json_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    // True for both zeros, so the sign has to be read from the sign bit.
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
    // A double's shortest round-trip form has at most 17 significant digits.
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
    // The sign was skipped above because from_chars does not accept a leading '+'. A padded
    // exponent such as "03" parses as 3.
    int exponent = 0;
    std::from_chars(p, end, exponent);
    if (exponent_negative) exponent = -exponent;

    char buf[48];
    char* w = buf;
    if (negative) *w++ = '-';
    if (exponent >= -5 && exponent <= 15) {
        if (exponent >= 0) {
            // Digits before the point. 1234.5 has digits 12345 and exponent 3, so whole is 4 and
            // "5" follows the point. When the digits run out, zeros fill the places, and ".0"
            // keeps the text a fraction.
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
            // 1.5e-5 has exponent -5: four zeros after "0.", then 15, giving "0.000015".
            for (int i = 0; i < -exponent - 1; ++i) *w++ = '0';
            for (std::size_t i = 0; i < n; ++i) *w++ = digits[i];
        }
    } else {
        *w++ = digits[0];
        // A single digit gets no point, because the exponent already marks the number as a double.
        if (n > 1) {
            *w++ = '.';
            for (std::size_t i = 1; i < n; ++i) *w++ = digits[i];
        }
        *w++ = 'e';
        *w++ = exponent < 0 ? '-' : '+';
        // Written without padding: to_chars' "1e-06" ends up as "1e-6". Exponents of doubles have
        // at most three digits, so four places are enough.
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
