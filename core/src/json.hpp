// The node's JSON reader and writer.
//
// Every record of the node is read in one pass straight from the bytes into
// the record; nothing builds a document tree except members that hold any JSON
// value. The reader's messages and positions are part of the interface: they
// reach the user inside error texts ("missing field `lease_id` at line 1
// column 2").
//
// A record is declared once, as a table of its members (see `record<T>` at the
// bottom); the same table drives the object form, the array form, the
// defaults, the duplicate check and the writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvek {

__extension__ typedef unsigned __int128 u128;

// Decimal text of an unsigned 128-bit number.
std::string u128_to_string(u128 value);

namespace json {

// A reader's failure: the message and the line and column (in bytes, from 1)
// of the last character the reader looked at.
struct Error {
    std::string message;
    std::uint64_t line = 0;
    std::uint64_t column = 0;

    // "{message} at line {line} column {column}"
    std::string text() const;
};

// The nesting limit for arrays and objects (the outermost counts as one).
inline constexpr int max_depth = 127;

class Reader {
public:
    explicit Reader(std::string_view document) noexcept;

    bool failed() const noexcept { return error_.has_value(); }
    const Error& error() const noexcept { return *error_; }
    Error take_error() noexcept;

    // After the top-level value: only white space may follow.
    bool finish();

    // ---- values ----------------------------------------------------------
    bool read_string(std::string& out);
    bool read_bool(bool& out);
    bool read_u8(std::uint8_t& out);
    bool read_u32(std::uint32_t& out);
    bool read_u64(std::uint64_t& out);
    bool read_u128(u128& out);
    bool read_any(nlohmann::json& out);
    // Reads and drops one well-formed value (depth still counts).
    bool skip_value();

    // Any value, told apart as the tree reader tells numbers apart: an
    // unsigned or signed 64-bit integer when the literal has no fraction or
    // exponent and fits, else the nearest double. Any other well-formed value
    // is read and dropped (kind Other). For records read straight into
    // structs that judge the kinds themselves.
    struct NumberValue {
        enum class Kind : std::uint8_t { Unsigned, Signed, Float, Other };
        Kind kind = Kind::Other;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0.0;
    };
    bool read_number_or_skip(NumberValue& out);
    // The quick path for arrays of numbers in bulk (candles): when the next
    // value is an array of exactly `count` numbers written plainly (integers
    // of at most 18 digits other than "-0", decimals that read to a finite
    // double, white space anywhere between), reads it into `out` with the
    // kinds above and returns true. Otherwise consumes nothing and returns
    // false: the caller reads the value the general way, which then finds
    // whatever error it holds at its exact position.
    bool read_plain_number_array(NumberValue* out, std::size_t count);

    // For optional kinds: consumes a null and sets `is_null`; otherwise
    // consumes nothing.
    bool take_null(bool& is_null);

    // ---- records -----------------------------------------------------------
    enum class Form { Object, Array };
    // Skips white space and opens "{" or "[". Any other value fails with
    // "invalid type: {found}, expected {expected}".
    bool open_record(std::string_view expected, Form& form);
    // Object form: the next key, or `done` at the closing "}".
    bool next_key(std::string& key, bool& done);
    // Object form: the ":" after a key.
    bool colon();
    // Array form and lists: whether another element follows.
    bool next_element(bool& present);
    // Closes a record (and its nesting level). After `fail_record` the
    // closing bracket, if it is next, is consumed before the pending failure
    // takes its position.
    bool close_record(Form form);

    // Lists: skips white space and opens "[" (else "a sequence" type error).
    bool open_list();
    bool close_list();

    // ---- failures ----------------------------------------------------------
    // "invalid type: {found}, expected {expected}", describing the value at
    // the current position (which it consumes when it is a scalar).
    bool fail_invalid_type(std::string_view expected);
    // A failure positioned at the last consumed character.
    bool fail(std::string message);
    // A failure positioned at the next character (inclusive).
    bool fail_peek(std::string message);
    // A record-level failure ("missing field", "duplicate field", "invalid
    // length"): positioned when its record closes.
    bool fail_record(std::string message);
    bool has_pending_record_failure() const noexcept { return pending_.has_value(); }

    // ---- low level -----------------------------------------------------------
    // Skips white space; false at the end of the document.
    bool peek_non_ws(char& c);
    void eat() noexcept { ++index_; }
    std::size_t index() const noexcept { return index_; }
    // Bytes after the current position.
    std::size_t remaining() const noexcept { return doc_.size() - index_; }

private:
    struct Number;
    bool parse_number(Number& n);
    bool parse_string_body(std::string* out);
    bool parse_ident(std::string_view rest);
    bool read_any_at(nlohmann::json* out);
    bool enter();
    void leave() noexcept { ++remaining_depth_; }
    bool read_unsigned(std::uint64_t max, std::string_view expected, std::uint64_t& out);
    Error make_error(std::string message, std::size_t upto) const;

    std::string_view doc_;
    std::size_t index_ = 0;
    int remaining_depth_ = max_depth + 1;
    std::optional<Error> error_;
    std::optional<std::string> pending_;
};

// Text description of a double as the reader's messages show it: the
// shortest digits that read back to the same value, with ".0" when integral.
std::string describe_float(double value);

// ---- writing -----------------------------------------------------------------

// Builds compact JSON (no white space) or the pretty form of the node's files
// (two-space indentation, ": " after keys). Members and elements get their
// separators automatically.
class Writer {
public:
    explicit Writer(bool pretty = false) : pretty_(pretty) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // Starts a member of the object being written: "," when it is not the
    // first, the name, ":".
    void key(std::string_view name);

    void string(std::string_view text);
    void boolean(bool value);
    void null();
    void unsigned_number(std::uint64_t value);
    void unsigned_number(u128 value);
    void signed_number(std::int64_t value);
    // Shortest round-trip digits; NaN and infinities as null.
    void float_number(double value);
    void any(const nlohmann::json& value);
    // A value already written as JSON text (invalid UTF-8 in it is
    // replaced and counts as invalid text).
    void raw_value(std::string_view json_text);

    const std::string& str() const noexcept { return out_; }
    std::string take() noexcept { return std::move(out_); }
    // Whether a key or text was not valid UTF-8 (and was written with its
    // invalid bytes replaced by U+FFFD).
    bool invalid_text() const noexcept { return invalid_text_; }

private:
    void before_value();
    void newline_indent();

    std::string out_;
    bool pretty_;
    std::vector<bool> has_member_;
    bool after_key_ = false;
    bool invalid_text_ = false;
};

// Appends `text` as a JSON string with the node's escapes. Text that is not
// valid UTF-8 is written with each invalid sequence replaced by U+FFFD, and
// the result is false.
bool append_escaped(std::string& out, std::string_view text);

// The writer's message for a value that holds a text that is not UTF-8.
inline constexpr std::string_view invalid_text_message = "a text is not valid UTF-8 and cannot be written as JSON";

// ---- records -------------------------------------------------------------------

enum class Presence : std::uint8_t {
    Required,         // refused when missing
    Default,          // takes the value the record is constructed with
    DefaultInObject,  // may be missing from the object form; the array form must hold it
};

enum class NoneAs : std::uint8_t {
    Null,       // an empty optional is written as null
    Omitted,    // an empty optional is left out
};

template <class T>
struct Member {
    std::string_view name;
    Presence presence;
    bool (*read)(Reader&, T&);
    void (*write)(Writer&, const T&);
    bool (*omit)(const T&);   // whether the writer leaves the member out
};

// Declares how a record is read and written:
//
//   template <> struct json::record<Package> {
//       static constexpr std::string_view name = "Package";
//       static constexpr auto members = std::to_array<json::Member<Package>>({
//           json::field<&Package::name>("name"), ...});
//   };
//
// Optional: `static constexpr bool refuse_unknown = true;`
template <class T>
struct record;

template <class T>
concept Record = requires { record<T>::name; record<T>::members; };

// ---- value kinds ---------------------------------------------------------------

inline bool read_value(Reader& r, std::string& v) { return r.read_string(v); }
inline bool read_value(Reader& r, bool& v) { return r.read_bool(v); }
inline bool read_value(Reader& r, std::uint8_t& v) { return r.read_u8(v); }
inline bool read_value(Reader& r, std::uint32_t& v) { return r.read_u32(v); }
inline bool read_value(Reader& r, std::uint64_t& v) { return r.read_u64(v); }
inline bool read_value(Reader& r, u128& v) { return r.read_u128(v); }
inline bool read_value(Reader& r, nlohmann::json& v) { return r.read_any(v); }
template <Record T> bool read_value(Reader& r, T& v);
template <class T> bool read_value(Reader& r, std::optional<T>& v);
template <class T> bool read_value(Reader& r, std::vector<T>& v);

inline void write_value(Writer& w, const std::string& v) { w.string(v); }
inline void write_value(Writer& w, bool v) { w.boolean(v); }
inline void write_value(Writer& w, std::uint8_t v) { w.unsigned_number(std::uint64_t{v}); }
inline void write_value(Writer& w, std::uint32_t v) { w.unsigned_number(std::uint64_t{v}); }
inline void write_value(Writer& w, std::uint64_t v) { w.unsigned_number(v); }
inline void write_value(Writer& w, u128 v) { w.unsigned_number(v); }
inline void write_value(Writer& w, const nlohmann::json& v) { w.any(v); }
template <Record T> void write_value(Writer& w, const T& v);
template <class T> void write_value(Writer& w, const std::optional<T>& v);
template <class T> void write_value(Writer& w, const std::vector<T>& v);

namespace detail {
template <class M> struct member_pointer;
template <class C, class V> struct member_pointer<V C::*> {
    using owner = C;
    using value = V;
};
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

// One member whose kind follows from its C++ type.
template <auto Ptr>
constexpr auto field(std::string_view name, Presence presence = Presence::Required,
                     NoneAs none_as = NoneAs::Null) {
    using C = typename detail::member_pointer<decltype(Ptr)>::owner;
    using V = typename detail::member_pointer<decltype(Ptr)>::value;
    Member<C> m{name, presence,
                [](Reader& r, C& obj) { return read_value(r, obj.*Ptr); },
                [](Writer& w, const C& obj) { write_value(w, obj.*Ptr); },
                nullptr};
    if constexpr (detail::is_optional<V>::value) {
        if (none_as == NoneAs::Omitted) m.omit = [](const C& obj) { return !(obj.*Ptr).has_value(); };
    }
    return m;
}

// A member with its own reader and writer (for kinds that are not plain
// values, such as tagged variants).
template <auto Ptr, auto ReadFn, auto WriteFn>
constexpr auto custom_field(std::string_view name, Presence presence = Presence::Required) {
    using C = typename detail::member_pointer<decltype(Ptr)>::owner;
    return Member<C>{name, presence,
                     [](Reader& r, C& obj) { return ReadFn(r, obj.*Ptr); },
                     [](Writer& w, const C& obj) { WriteFn(w, obj.*Ptr); },
                     nullptr};
}

// "struct Name"
std::string struct_name(std::string_view name);
// "struct Name with N elements"
std::string array_form_name(std::string_view name, std::size_t members);

template <Record T>
bool read_value(Reader& r, T& out) {
    using Def = record<T>;
    constexpr std::size_t count = std::size(Def::members);
    static_assert(count <= 64, "a record holds at most 64 members");
    constexpr bool refuse_unknown = [] {
        if constexpr (requires { Def::refuse_unknown; }) return Def::refuse_unknown;
        else return false;
    }();

    Reader::Form form;
    if (!r.open_record(struct_name(Def::name), form)) return false;
    T value{};
    if (form == Reader::Form::Object) {
        std::uint64_t seen = 0;
        std::string key;
        for (;;) {
            bool done = false;
            if (!r.next_key(key, done)) return false;
            if (done) break;
            std::size_t i = 0;
            while (i < count && Def::members[i].name != std::string_view(key)) ++i;
            if (i == count) {
                if constexpr (refuse_unknown) {
                    // "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
                    std::string names;
                    for (std::size_t k = 0; k < count; ++k) {
                        if (k) names += count == 2 ? " or " : ", ";
                        names += '`';
                        names += Def::members[k].name;
                        names += '`';
                    }
                    // Reported at the key, the last character looked at.
                    return r.fail("unknown field `" + key + "`, expected " +
                                  (count <= 2 ? names : "one of " + names));
                }
                if (!r.colon() || !r.skip_value()) return false;
                continue;
            }
            if (seen & (std::uint64_t{1} << i)) return r.fail("duplicate field `" + key + "`");
            seen |= std::uint64_t{1} << i;
            if (!r.colon() || !Def::members[i].read(r, value)) return false;
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (Def::members[i].presence == Presence::Required && !(seen & (std::uint64_t{1} << i))) {
                r.fail_record("missing field `" + std::string(Def::members[i].name) + "`");
                return r.close_record(form);
            }
        }
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            bool present = false;
            if (!r.next_element(present)) return false;
            if (present) {
                if (!Def::members[i].read(r, value)) return false;
            } else if (Def::members[i].presence != Presence::Default) {
                r.fail_record("invalid length " + std::to_string(i) + ", expected " +
                              array_form_name(Def::name, count));
                return r.close_record(form);
            }
        }
    }
    if (!r.close_record(form)) return false;
    out = std::move(value);
    return true;
}

template <class T>
bool read_value(Reader& r, std::optional<T>& out) {
    bool is_null = false;
    if (!r.take_null(is_null)) return false;
    if (is_null) {
        out.reset();
        return true;
    }
    T value{};
    if (!read_value(r, value)) return false;
    out = std::move(value);
    return true;
}

template <class T>
bool read_value(Reader& r, std::vector<T>& out) {
    if (!r.open_list()) return false;
    std::vector<T> items;
    for (;;) {
        bool present = false;
        if (!r.next_element(present)) return false;
        if (!present) break;
        T item{};
        if (!read_value(r, item)) return false;
        items.push_back(std::move(item));
    }
    if (!r.close_list()) return false;
    out = std::move(items);
    return true;
}

template <Record T>
void write_value(Writer& w, const T& v) {
    w.begin_object();
    for (const auto& m : record<T>::members) {
        if (m.omit && m.omit(v)) continue;
        w.key(m.name);
        m.write(w, v);
    }
    w.end_object();
}

template <class T>
void write_value(Writer& w, const std::optional<T>& v) {
    if (v) write_value(w, *v);
    else w.null();
}

template <class T>
void write_value(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& item : v) write_value(w, item);
    w.end_array();
}

// Reads a whole document holding one value of type T.
template <class T>
std::expected<T, Error> read_document(std::string_view document) {
    Reader r(document);
    T value{};
    if (!read_value(r, value) || !r.finish()) return std::unexpected(r.take_error());
    return value;
}

// The compact JSON text of a value (request bodies).
template <class T>
std::string to_compact(const T& value) {
    Writer w(false);
    write_value(w, value);
    return w.take();
}

// The compact JSON text of a request body; `invalid_text_message` when a
// text of the value is not valid UTF-8.
template <class T>
std::expected<std::string, std::string> to_compact_checked(const T& value) {
    Writer w(false);
    write_value(w, value);
    if (w.invalid_text()) return std::unexpected(std::string(invalid_text_message));
    return w.take();
}
inline std::expected<std::string, std::string> checked(Writer& w) {
    if (w.invalid_text()) return std::unexpected(std::string(invalid_text_message));
    return w.take();
}

// The pretty JSON text of a value (the node's files): two-space indentation,
// no line feed after the closing bracket.
template <class T>
std::string to_pretty(const T& value) {
    Writer w(true);
    write_value(w, value);
    return w.take();
}

}  // namespace json

// Member writers shared by several request bodies. Each appends one member to
// the object being written.
void json_vram_gb_field(json::Writer& object, std::optional<std::uint32_t> vram_gb);
void json_app_version_field(json::Writer& object, std::string_view app_version);

}  // namespace tolvek
