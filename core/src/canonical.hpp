// The two canonical forms the node writes, and the hashes taken over them.
//
// The canonical encoding of a `CanonValue` is a typed, length-prefixed byte
// form with object keys sorted by bytes. Its SHA-256 (`canonical_hash`)
// identifies candle sets, snapshots and task results on every machine of the
// network, and the snapshot signer signs these very bytes, so every byte is
// part of the protocol.
//
// Canonical JSON is a JSON text with sorted keys and no white space, written
// from a JSON reader value; only the benchmark's canonical-JSON workload
// hashes it.
//
// Both forms are written without the C library's locale-dependent number
// formatting: integers with std::to_chars, doubles from their bits (canonical
// encoding) or from std::to_chars' shortest round-trip digits (canonical JSON).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvek {

__extension__ typedef __int128 i128;

// A value of the canonical encoding. The variants keep this order (it is the
// index of `Kind`).
class CanonValue {
public:
    enum class Kind : std::uint8_t { Null, Bool, Int, Float, Str, Array, Object };

    struct Member;
    using Array = std::vector<CanonValue>;
    // Pairs in the order they were added; keys need not be unique.
    using Object = std::vector<Member>;

    // Null.
    CanonValue() noexcept = default;

    static CanonValue null();
    static CanonValue boolean(bool value);
    // 64-bit fields are widened with their sign.
    static CanonValue integer(i128 value);
    static CanonValue real(double value);
    static CanonValue string(std::string text);
    static CanonValue array();
    static CanonValue array(Array items);
    static CanonValue object();
    static CanonValue object(Object members);

    Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }

    bool as_bool() const { return std::get<1>(value_); }
    i128 as_int() const {
        const Wide& w = std::get<2>(value_);
        return static_cast<i128>(static_cast<unsigned __int128>(static_cast<std::uint64_t>(w.high)) << 64 | w.low);
    }
    double as_float() const { return std::get<3>(value_); }
    const std::string& as_str() const { return std::get<4>(value_).get(); }
    const Array& as_array() const { return std::get<5>(value_); }
    Array& as_array() { return std::get<5>(value_); }
    const Object& as_object() const { return std::get<6>(value_); }
    Object& as_object() { return std::get<6>(value_); }

    // Appends an element to an Array; returns *this for chaining.
    CanonValue& push(CanonValue item);
    // Appends a pair to an Object (a repeated key is kept as a second pair);
    // returns *this for chaining.
    CanonValue& add(std::string key, CanonValue value);

private:
    // A signed 128-bit integer kept as two words, so that a value needs no
    // 16-byte alignment.
    struct Wide {
        std::uint64_t low;
        std::int64_t high;
    };
    // Text kept out of line: candle sets hold many numbers and few texts, and
    // a small value keeps the tree compact.
    class Text {
    public:
        explicit Text(std::string text) : text_(std::make_unique<std::string>(std::move(text))) {}
        Text(const Text& other) : text_(std::make_unique<std::string>(*other.text_)) {}
        Text(Text&&) noexcept = default;
        Text& operator=(const Text& other) {
            if (this != &other) text_ = std::make_unique<std::string>(*other.text_);
            return *this;
        }
        Text& operator=(Text&&) noexcept = default;
        ~Text() = default;
        const std::string& get() const noexcept { return *text_; }

    private:
        std::unique_ptr<std::string> text_;
    };

    using Storage = std::variant<std::monostate, bool, Wide, double, Text, Array, Object>;
    explicit CanonValue(Storage value) noexcept;

    Storage value_;
};

struct CanonValue::Member {
    std::string key;
    CanonValue value;
};

// Defined once Member is complete (the containers' members are constexpr and
// are instantiated where they are used).
inline CanonValue::CanonValue(Storage value) noexcept : value_(std::move(value)) {}
inline CanonValue CanonValue::null() { return CanonValue(); }
inline CanonValue CanonValue::boolean(bool value) { return CanonValue(Storage(std::in_place_index<1>, value)); }
inline CanonValue CanonValue::integer(i128 value) {
    return CanonValue(Storage(std::in_place_index<2>,
                              Wide{static_cast<std::uint64_t>(value), static_cast<std::int64_t>(value >> 64)}));
}
inline CanonValue CanonValue::real(double value) { return CanonValue(Storage(std::in_place_index<3>, value)); }
inline CanonValue CanonValue::string(std::string text) {
    return CanonValue(Storage(std::in_place_index<4>, Text(std::move(text))));
}
inline CanonValue CanonValue::array() { return CanonValue(Storage(std::in_place_index<5>)); }
inline CanonValue CanonValue::object() { return CanonValue(Storage(std::in_place_index<6>)); }
inline CanonValue CanonValue::array(Array items) { return CanonValue(Storage(std::in_place_index<5>, std::move(items))); }
inline CanonValue CanonValue::object(Object members) {
    return CanonValue(Storage(std::in_place_index<6>, std::move(members)));
}

// Appends the canonical encoding of `value` to `out`.
void canonical_bytes(const CanonValue& value, std::string& out);

// Lowercase hexadecimal SHA-256 of the canonical encoding (64 characters).
// The encoding is fed to the digest in cache-sized pieces as it is written;
// the digest is that of the whole byte string canonical_bytes gives.
std::string canonical_hash(const CanonValue& value);

// The exact hexadecimal text of a double as the canonical encoding writes it:
// "0x1.<13 hex digits>p<exponent>", "0x0.<13 hex digits>p-1022" for
// subnormals, "0x0.0p+0" for zero, "nan", "inf", "-inf".
std::string hex_float(double value);

// Canonical JSON of a JSON reader value: keys sorted by bytes, no white space,
// integers as integers, doubles as the shortest round-trip digits (always
// with a fraction or an exponent), non-finite doubles as null.
std::string canonical_json(const nlohmann::json& value);
// Appends the canonical JSON of `value` to `out`.
void canonical_json(const nlohmann::json& value, std::string& out);

// The canonical JSON text of one double (the number rule alone).
void append_canonical_json_double(std::string& out, double value);

}  // namespace tolvek
