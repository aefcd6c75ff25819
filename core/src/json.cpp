/*
 * Reads and writes JSON text directly, building a tree only when a caller asks for one. Reader
 * moves a cursor over the document: callers open a record or list, loop over next_key with colon
 * or over next_element, read or skip one value per turn and then close it. The first failure is
 * kept with its line and column until take_error, and later ones do not replace it;
 * read_plain_number_array alone may return false without recording one. Writer appends to a string
 * and derives commas and indentation from a stack with one flag per open container.
 */
#include "json.hpp"

#include "numbers.hpp"
#include "utf8_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace tolvek {

std::string u128_to_string(u128 value) {
    // The largest 128-bit value has 39 digits, so 40 bytes are enough. The digits come out lowest
    // first and are therefore written from the end of the buffer backwards.
    char buf[40];
    char* p = buf + sizeof buf;
    // The test stands at the end so that zero still gives one digit, "0".
    do {
        *--p = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    return std::string(p, buf + sizeof buf);
}

namespace json {

namespace {

// These texts hold no position; Error::text adds it. The value message also serves for literals
// and numbers cut off by the end of the document.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingChars = "trailing characters";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursion = "recursion limit exceeded";

// Just the four characters JSON allows between tokens; isspace would also let form feeds and
// vertical tabs pass.
inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Expects a code point up to 0x10FFFF that is no surrogate; parse_string_body has joined or
// refused those. Example: 0x20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Length of the well-formed UTF-8 sequence starting at s[i], or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    // This access is not bounds-checked, so `i` must be inside the text and each branch tests the
    // remaining length `n` before it looks further.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t n = s.size() - i;
    auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    // Lead bytes start at C2 because C0 and C1 could only begin overlong forms. Those two, lone
    // continuation bytes and F5 and above match no branch and give 0.
    if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
        unsigned char c1 = b(i + 1);
        if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
        if (c == 0xED && c1 >= 0xA0) return 0;  // surrogates
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        unsigned char c1 = b(i + 1);
        // Below 90 the sequence would encode a value that fits three bytes.
        if (c == 0xF0 && c1 < 0x90) return 0;
        // From 90 on the value would lie above 0x10FFFF, the last code point.
        if (c == 0xF4 && c1 >= 0x90) return 0;
        return 4;
    }
    return 0;
}

// The power of ten of a number literal's leading significant digit, plus
// one: positive for values of at least 1, zero or negative below.
long decimal_magnitude(std::string_view lit) {
    // Called when the double conversion reports a range error, to tell too large from too small.
    // "1e400" gives 1 + 400 = 401, and "0.001e-400" gives -400 - 2 = -402. The literal has already
    // been checked, so the characters after the exponent sign are digits.
    long exp = 0;
    auto epos = lit.find_first_of("eE");
    if (epos != std::string_view::npos) {
        std::string_view e = lit.substr(epos + 1);
        bool neg = !e.empty() && e[0] == '-';
        if (!e.empty() && (e[0] == '-' || e[0] == '+')) e.remove_prefix(1);
        for (char c : e) {
            exp = exp * 10 + (c - '0');
            // Stopping here keeps `exp` from overflowing on a long exponent; it is at most 1000009
            // at this point, and only its sign matters to the caller.
            if (exp > 100000) break;  // far beyond any double either way
        }
        if (neg) exp = -exp;
        lit = lit.substr(0, epos);
    }
    if (!lit.empty() && lit[0] == '-') lit.remove_prefix(1);
    auto dot = lit.find('.');
    std::string_view int_part = lit.substr(0, dot);
    std::size_t nz = int_part.find_first_not_of('0');
    // Leading zeros do not count: "12.5" has two integral digits and gives 2.
    if (nz != std::string_view::npos) return static_cast<long>(int_part.size() - nz) + exp;
    if (dot == std::string_view::npos) return exp;
    std::string_view frac = lit.substr(dot + 1);
    std::size_t first = frac.find_first_not_of('0');
    if (first == std::string_view::npos) return exp;
    // Each zero directly after the point lowers the result by one: "0.05" gives -1.
    return exp - static_cast<long>(first);
}

}  // namespace

std::string Error::text() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string describe_float(double value) {
    // Fixed notation needs the most room at the ends of the range: 309 digits for the largest
    // double and a little over 320 characters for the smallest ones, so 400 are enough.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    std::string out(buf, res.ptr);
    // to_chars prints 1.0 as "1"; the added ".0" lets a message show that the value was a floating
    // point number. Infinity and NaN keep their names.
    if (std::isfinite(value) && out.find('.') == std::string::npos) out += ".0";
    return out;
}

std::string struct_name(std::string_view name) { return "struct " + std::string(name); }

// The expected text for a record in array form, for example "struct Point with 2 elements".
std::string array_form_name(std::string_view name, std::size_t members) {
    return "struct " + std::string(name) + " with " + std::to_string(members) +
           (members == 1 ? " element" : " elements");
}

// ---- Reader ------------------------------------------------------------------

struct Reader::Number {
    // `kind` tells which one of the three values is set. Signed is used for negative integers
    // alone: 5 is Unsigned, -5 is Signed, and 5.0 or 5e0 is Float.
    enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

Reader::Reader(std::string_view document) noexcept : doc_(document) {}

Error Reader::make_error(std::string message, std::size_t upto) const {
    // `upto` counts the characters looked at; the last of them is the
    // position. A line feed belongs to the line it ends.
    Error e;
    e.message = std::move(message);
    e.line = 1;
    std::size_t line_start = 0;
    const std::size_t last = upto == 0 ? 0 : upto - 1;
    for (std::size_t k = 0; k < last; ++k) {
        if (doc_[k] == '\n') {
            ++e.line;
            line_start = k + 1;
        }
    }
    e.column = upto == 0 ? 0 : last - line_start + 1;
    return e;
}

Error Reader::take_error() noexcept {
    // An error must be present, since the optional is dereferenced unchecked. The position in the
    // document stays where the failure left it.
    Error e = std::move(*error_);
    error_.reset();
    return e;
}

bool Reader::fail(std::string message) {
    // Blames the last character already consumed, so code that finds a bad character steps over it
    // before calling. Callers up the chain may fail again while returning; the first error stays.
    if (!error_) error_ = make_error(std::move(message), index_);
    return false;
}

bool Reader::fail_peek(std::string message) {
    // Blames the character at the current position, which has been looked at but not consumed. In
    // "[1 2]" the reader stands at index 3, so `upto` is 4 and the column is 4. At the end of the
    // document the minimum keeps the position on the last character.
    if (!error_) error_ = make_error(std::move(message), std::min(doc_.size(), index_ + 1));
    return false;
}

bool Reader::fail_record(std::string message) {
    // Only parks the message. close_record turns it into the error, so that its position is the
    // end of the record and not the member being read; the caller still has to reach close_record.
    if (!pending_) pending_ = std::move(message);
    return false;
}

bool Reader::peek_non_ws(char& c) {
    while (index_ < doc_.size() && is_ws(doc_[index_])) ++index_;
    // The white space stays consumed even when nothing follows, and `c` is then left unset.
    if (index_ >= doc_.size()) return false;
    c = doc_[index_];
    return true;
}

bool Reader::finish() {
    if (failed()) return false;
    char c;
    // Meant for after the outermost value: white space may follow it, anything else is an error.
    if (peek_non_ws(c)) return fail_peek(std::string(kTrailingChars));
    return true;
}

bool Reader::enter() {
    // Started with 3, the counter allows two open levels: 3 to 2, 2 to 1, and the third would
    // reach 0. The decrement is undone on failure because no leave will follow it.
    if (--remaining_depth_ == 0) {
        ++remaining_depth_;
        return fail_peek(std::string(kRecursion));
    }
    return true;
}

// The caller has consumed the first letter, so `rest` is "ull" for null. What follows the word is
// not looked at: in "nullx" the x is refused by whichever call reads next.
bool Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (index_ >= doc_.size()) return fail(std::string(kEofValue));
        // Consumed before the comparison, so the error points at the first letter that differs.
        char c = doc_[index_++];
        if (c != expected) return fail(std::string(kExpectedIdent));
    }
    return true;
}

// Reads a number starting at the current position ("-" or a digit).
bool Reader::parse_number(Number& n) {
    // Remembered because the whole literal, sign included, is converted again once its grammar has
    // been checked.
    const std::size_t start = index_;
    bool negative = false;
    if (doc_[index_] == '-') {
        negative = true;
        ++index_;
        if (index_ >= doc_.size()) return fail(std::string(kEofValue));
    }
    char first = doc_[index_++];
    if (first == '0') {
        // JSON allows no leading zeros; in "01" the digit after the zero is blamed.
        if (index_ < doc_.size() && is_digit(doc_[index_])) return fail_peek(std::string(kInvalidNumber));
    } else if (first >= '1' && first <= '9') {
        while (index_ < doc_.size() && is_digit(doc_[index_])) ++index_;
    } else {
        return fail(std::string(kInvalidNumber));
    }
    bool is_float = false;
    if (index_ < doc_.size() && doc_[index_] == '.') {
        is_float = true;
        ++index_;
        // A point needs at least one digit after it, so "1." is cut short at the end of the
        // document and "1.x" is an invalid number.
        if (index_ >= doc_.size() || !is_digit(doc_[index_])) {
            if (index_ >= doc_.size()) return fail(std::string(kEofValue));
            return fail_peek(std::string(kInvalidNumber));
        }
        while (index_ < doc_.size() && is_digit(doc_[index_])) ++index_;
    }
    if (index_ < doc_.size() && (doc_[index_] == 'e' || doc_[index_] == 'E')) {
        is_float = true;
        ++index_;
        if (index_ < doc_.size() && (doc_[index_] == '+' || doc_[index_] == '-')) ++index_;
        if (index_ >= doc_.size()) return fail(std::string(kEofValue));
        if (!is_digit(doc_[index_])) {
            // Steps over the offending character so that `fail` points at it.
            ++index_;
            return fail(std::string(kInvalidNumber));
        }
        while (index_ < doc_.size() && is_digit(doc_[index_])) ++index_;
    }
    const char* b = doc_.data() + start;
    const char* e = doc_.data() + index_;
    if (!is_float) {
        const char* digits = negative ? b + 1 : b;
        std::uint64_t mag = 0;
        auto res = std::from_chars(digits, e, mag);
        // An integer beyond 64 bits fails this test and goes on to the double conversion:
        // 18446744073709551616 becomes a Float, not an error.
        if (res.ec == std::errc{} && res.ptr == e) {
            if (!negative) {
                n.kind = Number::Kind::Unsigned;
                n.u = mag;
                return true;
            }
            if (mag == 0) {
                // "-0" fits an integer: it is the integer 0.
                n.kind = Number::Kind::Unsigned;
                n.u = 0;
                return true;
            }
            if (mag <= std::uint64_t{1} << 63) {
                n.kind = Number::Kind::Signed;
                // The magnitude 2^63 has no positive signed counterpart, so negating it after a
                // cast would not work; the minimum is used directly. Smaller magnitudes are
                // negated normally.
                n.i = mag == std::uint64_t{1} << 63 ? std::numeric_limits<std::int64_t>::min()
                                                     : -static_cast<std::int64_t>(mag);
                return true;
            }
            // Values below the signed range read as doubles.
        }
    }
    double value = 0;
    auto res = parse_double(std::string_view(b, static_cast<std::size_t>(e - b)), value);
    if (res.ec == std::errc::result_out_of_range) {
        // Too small reads as zero; too large is out of range.
        if (decimal_magnitude(std::string_view(b, static_cast<std::size_t>(e - b))) > 0)
            return fail(std::string(kOutOfRange));
        // Keeps the sign of a vanishing value: "-1e-400" reads as -0.0.
        value = negative ? -0.0 : 0.0;
    } else if (res.ec != std::errc{} || !std::isfinite(value)) {
        return fail(std::string(kOutOfRange));
    }
    n.kind = Number::Kind::Float;
    n.f = value;
    return true;
}

// Reads the rest of a string after its opening quote. With `out` null the
// text is only checked.
bool Reader::parse_string_body(std::string* out) {
    for (;;) {
        // Plain ASCII is collected as a run and appended in one piece. The scan stops at a quote,
        // a backslash, a control character or a byte from 80 up, and each of these is handled on
        // its own below.
        std::size_t run = index_;
        while (index_ < doc_.size()) {
            unsigned char c = static_cast<unsigned char>(doc_[index_]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++index_;
        }
        if (out) out->append(doc_.data() + run, index_ - run);
        if (index_ >= doc_.size()) return fail(std::string(kEofString));
        unsigned char c = static_cast<unsigned char>(doc_[index_]);
        if (c == '"') {
            ++index_;
            return true;
        }
        if (c < 0x20) {
            // The control character is stepped over first, so that the error names its position.
            ++index_;
            return fail(std::string(kControlChar));
        }
        if (c >= 0x80) {
            // Checked here because the document is not assumed to be valid UTF-8; a good sequence
            // is copied as it stands, a bad one is blamed at its first byte.
            std::size_t len = utf8_sequence(doc_, index_);
            if (len == 0) {
                ++index_;
                return fail(std::string(kInvalidCodePoint));
            }
            if (out) out->append(doc_.data() + index_, len);
            index_ += len;
            continue;
        }
        // An escape.
        ++index_;
        if (index_ >= doc_.size()) return fail(std::string(kEofString));
        char esc = doc_[index_++];
        switch (esc) {
            case '"': if (out) *out += '"'; break;
            case '\\': if (out) *out += '\\'; break;
            case '/': if (out) *out += '/'; break;
            case 'b': if (out) *out += '\b'; break;
            case 'f': if (out) *out += '\f'; break;
            case 'n': if (out) *out += '\n'; break;
            case 'r': if (out) *out += '\r'; break;
            case 't': if (out) *out += '\t'; break;
            case 'u': {
                auto hex4 = [&](std::uint32_t& v) {
                    if (doc_.size() - index_ < 4) {
                        // With fewer than four characters left the error belongs at the end of the
                        // document, so the position moves there.
                        index_ = doc_.size();
                        return fail(std::string(kEofString));
                    }
                    v = 0;
                    for (int k = 0; k < 4; ++k) {
                        // Consumed before it is tested, so a wrong digit is itself the reported
                        // position.
                        char h = doc_[index_++];
                        int d = h >= '0' && h <= '9'   ? h - '0'
                                : h >= 'a' && h <= 'f' ? h - 'a' + 10
                                : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                       : -1;
                        if (d < 0) return fail(std::string(kInvalidEscape));
                        v = v << 4 | static_cast<std::uint32_t>(d);
                    }
                    return true;
                };
                std::uint32_t cp = 0;
                if (!hex4(cp)) return false;
                // The second half of a pair cannot come first.
                if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(std::string(kLoneSurrogate));
                // A first half must be followed at once by a second escape; the character that
                // breaks this is stepped over and blamed.
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (index_ >= doc_.size()) return fail(std::string(kEofString));
                    if (doc_[index_] != '\\') {
                        ++index_;
                        return fail(std::string(kEndOfHexEscape));
                    }
                    ++index_;
                    if (index_ >= doc_.size()) return fail(std::string(kEofString));
                    if (doc_[index_] != 'u') {
                        ++index_;
                        return fail(std::string(kEndOfHexEscape));
                    }
                    ++index_;
                    std::uint32_t low = 0;
                    if (!hex4(low)) return false;
                    if (low < 0xDC00 || low > 0xDFFF) return fail(std::string(kLoneSurrogate));
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                if (out) append_utf8(*out, cp);
                break;
            }
            default:
                return fail(std::string(kInvalidEscape));
        }
    }
}

bool Reader::fail_invalid_type(std::string_view expected) {
    char c;
    // The wrong value is read in full before it is named. A syntax error inside it is therefore
    // reported in preference to the type error, and the position is the value's end.
    if (!peek_non_ws(c)) return fail_peek(std::string(kEofValue));
    std::string found;
    switch (c) {
        case 'n':
            ++index_;
            if (!parse_ident("ull")) return false;
            found = "null";
            break;
        case 't':
            ++index_;
            if (!parse_ident("rue")) return false;
            found = "boolean `true`";
            break;
        case 'f':
            ++index_;
            if (!parse_ident("alse")) return false;
            found = "boolean `false`";
            break;
        case '"': {
            ++index_;
            std::string text;
            if (!parse_string_body(&text)) return false;
            found = "string \"";
            for (char ch : text) {
                // Quotes, backslashes and line feeds are escaped so that the found text stays on
                // one line with clear ends.
                if (ch == '"' || ch == '\\') found += '\\';
                if (ch == '\n') found += "\\n";
                else found += ch;
            }
            found += '"';
            break;
        }
        // The bracket is what the reader looked at to tell the kind.
        case '[': return fail_peek("invalid type: sequence, expected " + std::string(expected));
        // Lists and maps are not read through; the opening bracket alone is blamed.
        case '{': return fail_peek("invalid type: map, expected " + std::string(expected));
        default:
            if (c == '-' || is_digit(c)) {
                Number n;
                if (!parse_number(n)) return false;
                if (n.kind == Number::Kind::Unsigned) found = "integer `" + std::to_string(n.u) + "`";
                else if (n.kind == Number::Kind::Signed) found = "integer `" + std::to_string(n.i) + "`";
                else found = "floating point `" + describe_float(n.f) + "`";
                break;
            }
            return fail_peek(std::string(kExpectedValue));
    }
    // Gives for example "invalid type: boolean `true`, expected a string".
    return fail("invalid type: " + found + ", expected " + std::string(expected));
}

bool Reader::read_string(std::string& out) {
    char c;
    if (!peek_non_ws(c)) return fail_peek(std::string(kEofValue));
    if (c != '"') return fail_invalid_type("a string");
    ++index_;
    // Cleared because parse_string_body appends; after a failure `out` may hold the part read so
    // far.
    out.clear();
    return parse_string_body(&out);
}

bool Reader::read_bool(bool& out) {
    char c;
    if (!peek_non_ws(c)) return fail_peek(std::string(kEofValue));
    if (c == 't') {
        ++index_;
        if (!parse_ident("rue")) return false;
        out = true;
        return true;
    }
    if (c == 'f') {
        ++index_;
        if (!parse_ident("alse")) return false;
        out = false;
        return true;
    }
    return fail_invalid_type("a boolean");
}

bool Reader::read_unsigned(std::uint64_t max, std::string_view expected, std::uint64_t& out) {
    char c;
    if (!peek_non_ws(c)) return fail_peek(std::string(kEofValue));
    // parse_number may only be entered on "-" or a digit, so other kinds are turned away first.
    if (c != '-' && !is_digit(c)) return fail_invalid_type(expected);
    Number n;
    if (!parse_number(n)) return false;
    switch (n.kind) {
        case Number::Kind::Unsigned:
            // For a u8, 256 parses well and is refused here as an invalid value, not as an invalid
            // type.
            if (n.u > max)
                return fail("invalid value: integer `" + std::to_string(n.u) + "`, expected " + std::string(expected));
            out = n.u;
            return true;
        case Number::Kind::Signed:
            // Signed holds negative numbers alone, so no limit can admit it. "-0" arrives as
            // Unsigned 0 and is accepted.
            return fail("invalid value: integer `" + std::to_string(n.i) + "`, expected " + std::string(expected));
        case Number::Kind::Float:
            break;
    }
    // A number written with a point or an exponent is refused even when it is whole, such as 1.0
    // or 1e3.
    return fail("invalid type: floating point `" + describe_float(n.f) + "`, expected " + std::string(expected));
}

bool Reader::read_u8(std::uint8_t& out) {
    std::uint64_t v = 0;
    if (!read_unsigned(0xFF, "u8", v)) return false;
    // The limit passed above makes this narrowing lossless.
    out = static_cast<std::uint8_t>(v);
    return true;
}

bool Reader::read_u32(std::uint32_t& out) {
    std::uint64_t v = 0;
    if (!read_unsigned(0xFFFFFFFFu, "u32", v)) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

bool Reader::read_u64(std::uint64_t& out) {
    // With the full 64-bit limit the range test never refuses; larger integers were already read
    // as Float and fail as a wrong type.
    return read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64", out);
}

// The 128-bit times: digits only, read straight from the literal.
bool Reader::read_u128(u128& out) {
    char c;
    if (!peek_non_ws(c)) return fail_peek(std::string(kEofValue));
    // Any minus sign is out of range here, "-0" included, unlike in the other unsigned readers.
    if (c == '-') return fail_peek(std::string(kOutOfRange));
    if (index_ >= doc_.size()) return fail(std::string(kEofValue));
    char first = doc_[index_++];
    u128 value = 0;
    if (first == '0') {
        if (index_ < doc_.size() && is_digit(doc_[index_])) return fail_peek(std::string(kInvalidNumber));
    } else if (first >= '1' && first <= '9') {
        value = static_cast<u128>(first - '0');
        // A flag instead of an early return: all digits are consumed, so the error points at the
        // end of the number.
        bool overflow = false;
        while (index_ < doc_.size() && is_digit(doc_[index_])) {
            unsigned d = static_cast<unsigned>(doc_[index_++] - '0');
            constexpr u128 max = ~u128{0};
            // Tests value * 10 + d against the maximum without computing it. The same rule with a
            // maximum of 255 and a value of 25: d = 5 gives 250 / 10 = 25 and passes, d = 6 gives
            // 249 / 10 = 24 and overflows.
            if (value > (max - d) / 10) overflow = true;
            else value = value * 10 + d;
        }
        if (overflow) return fail(std::string(kOutOfRange));
    } else {
        return fail(std::string(kInvalidNumber));
    }
    // A point or an exponent is not consumed: "1.5" stores 1 and leaves ".5", which the next call
    // looking for a comma or bracket refuses.
    out = value;
    return true;
}

bool Reader::take_null(bool& is_null) {
    char c;
    is_null = false;
    // Anything but "n" returns true with `is_null` false and consumes only white space, so the
    // caller can read the actual value next. The end of the document is also left to that read,
    // which reports it.
    if (!peek_non_ws(c) || c != 'n') return true;
    ++index_;
    if (!parse_ident("ull")) return false;
    is_null = true;
    return true;
}

bool Reader::read_any(nlohmann::json& out) {
    // Starts from null, so a value from an earlier call cannot remain.
    out = nlohmann::json();
    return read_any_at(&out);
}

// Runs the same grammar as read_any, so a skipped value must still be well formed.
bool Reader::skip_value() { return read_any_at(nullptr); }

// A fast path for an array of exactly `count` numbers. False means that the array is not plain,
// with no error recorded and the position unchanged, so the caller can read it again with the
// general methods. `out` may be partly filled by then.
bool Reader::read_plain_number_array(NumberValue* out, std::size_t count) {
    // One pass with a local cursor; nothing is stored in the reader unless
    // the whole array is plain.
    const char* const begin = doc_.data();
    const char* const end = begin + doc_.size();
    const char* p = begin + index_;
    while (p < end && is_ws(*p)) ++p;
    // The wrong kind is left to the general reader, which knows the right message and position.
    if (p == end || *p != '[') return false;
    ++p;
    for (std::size_t k = 0; k < count; ++k) {
        while (p < end && is_ws(*p)) ++p;
        if (k != 0) {
            if (p == end || *p != ',') return false;
            ++p;
            while (p < end && is_ws(*p)) ++p;
        }
        const char* const number = p;
        const ScannedDecimal scanned = scan_decimal(p, end);
        // A leading zero is an error in JSON; giving up here lets the general reader report it.
        if (!scanned.end || scanned.leading_zero) return false;
        p = scanned.end;
        const std::uint64_t mantissa = scanned.mantissa;
        const bool negative = scanned.negative;
        const int exponent = scanned.exponent;
        if (!scanned.fraction && !scanned.exponent_written) {
            // An integer: the kinds of the general reader.
            if (scanned.digits > 18 || (negative && mantissa == 0)) return false;
            if (negative) {
                out[k].kind = NumberValue::Kind::Signed;
                out[k].i = -static_cast<std::int64_t>(mantissa);
            } else {
                out[k].kind = NumberValue::Kind::Unsigned;
                out[k].u = mantissa;
            }
            continue;
        }
        double value = 0;
        // Nineteen decimal digits still fit an unsigned 64-bit mantissa. Within that limit the two
        // exact conversions are tried first, the second for negative exponents only, and the full
        // parse runs when neither applies.
        if (scanned.digits > 19 || (!exact_short_decimal(mantissa, exponent, negative, value) &&
                            !(exponent < 0 && exact_long_decimal(mantissa, -exponent, negative, value)))) {
            const auto res = parse_double_full(std::string_view(number, static_cast<std::size_t>(p - number)), value);
            // The parse has to end exactly where the scan did and give a finite value; otherwise
            // the array goes to the general reader.
            if (res.ec != std::errc{} || res.ptr != p || !std::isfinite(value)) return false;
        }
        out[k].kind = NumberValue::Kind::Float;
        out[k].f = value;
    }
    while (p < end && is_ws(*p)) ++p;
    if (p == end || *p != ']') return false;
    // The one place where the reader's position changes, just past the "]".
    index_ = static_cast<std::size_t>(p + 1 - begin);
    return true;
}

bool Reader::read_number_or_skip(NumberValue& out) {
    char c;
    // At the end of the document the skip is taken as well, so that read_any_at reports the
    // missing value.
    if (!peek_non_ws(c) || !(c == '-' || is_digit(c))) {
        out.kind = NumberValue::Kind::Other;
        // The value is checked while it is skipped, so Other with a true result stands for a
        // well-formed value that is no number.
        return read_any_at(nullptr);
    }
    Number n;
    if (!parse_number(n)) return false;
    switch (n.kind) {
        case Number::Kind::Unsigned: out.kind = NumberValue::Kind::Unsigned; out.u = n.u; break;
        case Number::Kind::Signed: out.kind = NumberValue::Kind::Signed; out.i = n.i; break;
        case Number::Kind::Float: out.kind = NumberValue::Kind::Float; out.f = n.f; break;
    }
    return true;
}

bool Reader::read_any_at(nlohmann::json* out) {
    char c;
    // One walk serves reading and skipping: with `out` null nothing is stored, but each check
    // still runs. The recursion is bounded by `enter`.
    if (!peek_non_ws(c)) return fail_peek(std::string(kEofValue));
    switch (c) {
        case 'n':
            ++index_;
            if (!parse_ident("ull")) return false;
            if (out) *out = nullptr;
            return true;
        case 't':
            ++index_;
            if (!parse_ident("rue")) return false;
            if (out) *out = true;
            return true;
        case 'f':
            ++index_;
            if (!parse_ident("alse")) return false;
            if (out) *out = false;
            return true;
        case '"': {
            ++index_;
            if (!out) return parse_string_body(nullptr);
            std::string text;
            if (!parse_string_body(&text)) return false;
            *out = std::move(text);
            return true;
        }
        case '[': {
            // Entered before the bracket is consumed, so a depth error points at the bracket
            // itself.
            if (!enter()) return false;
            ++index_;
            if (out) *out = nlohmann::json::array();
            for (;;) {
                bool present = false;
                if (!next_element(present)) return false;
                // The closing bracket is still unread here; close_list consumes it and gives back
                // the level.
                if (!present) break;
                if (out) {
                    nlohmann::json item;
                    if (!read_any_at(&item)) return false;
                    out->push_back(std::move(item));
                } else if (!read_any_at(nullptr)) {
                    return false;
                }
            }
            return close_list();
        }
        case '{': {
            if (!enter()) return false;
            ++index_;
            if (out) *out = nlohmann::json::object();
            // Shared by all members of this object; next_key clears it before each use.
            std::string key;
            for (;;) {
                bool done = false;
                if (!next_key(key, done)) return false;
                if (done) break;
                if (!colon()) return false;
                if (out) {
                    nlohmann::json item;
                    if (!read_any_at(&item)) return false;
                    (*out)[key] = std::move(item);  // a repeated key keeps its last value
                } else if (!read_any_at(nullptr)) {
                    return false;
                }
            }
            return close_record(Form::Object);
        }
        default:
            // parse_number expects "-" or a digit at the current position; any other character
            // cannot begin a value.
            if (c == '-' || is_digit(c)) {
                Number n;
                if (!parse_number(n)) return false;
                if (out) {
                    if (n.kind == Number::Kind::Unsigned) *out = n.u;
                    else if (n.kind == Number::Kind::Signed) *out = n.i;
                    else *out = n.f;
                }
                return true;
            }
            return fail_peek(std::string(kExpectedValue));
    }
}

bool Reader::open_record(std::string_view expected, Form& form) {
    char c;
    if (!peek_non_ws(c)) return fail_peek(std::string(kEofValue));
    if (c != '{' && c != '[') return fail_invalid_type(expected);
    if (!enter()) return false;
    ++index_;
    // A record may be written as an object or as an array of its members. The caller must loop
    // with next_key or next_element to suit the form and give the same form to close_record.
    form = c == '{' ? Form::Object : Form::Array;
    return true;
}

bool Reader::open_list() {
    char c;
    if (!peek_non_ws(c)) return fail_peek(std::string(kEofValue));
    if (c != '[') return fail_invalid_type("a sequence");
    if (!enter()) return false;
    ++index_;
    return true;
}

// Objects and lists remember whether they have read an element through the
// character before the current position: right after the opening bracket
// nothing has been read yet.
bool Reader::next_key(std::string& key, bool& done) {
    done = false;
    // Taken before the white space is skipped, as the backward scan below starts from it.
    std::size_t before = index_;
    char c;
    if (!peek_non_ws(c)) return fail_peek(std::string(kEofObject));
    // Whether this is the first member: the last non-white character before
    // the white space is the opening brace.
    std::size_t k = before;
    while (k > 0 && is_ws(doc_[k - 1])) --k;
    // The look back is unambiguous: a finished member ends in a quote, digit, letter or closing
    // bracket, never in "{". Even a string whose text ends in "{" has its quote after it.
    bool first = k > 0 && doc_[k - 1] == '{';
    if (c == '}') {
        // The "}" is not consumed; close_record expects to find it.
        done = true;
        return true;
    }
    bool after_comma = false;
    // In "{,": the comma comes first, so neither this branch nor the next applies and it is
    // reported as a key that is no string.
    if (c == ',' && !first) {
        ++index_;
        after_comma = true;
        if (!peek_non_ws(c)) return fail_peek(std::string(kEofValue));
    } else if (!first) {
        return fail_peek(std::string(kObjectCommaOrEnd));
    }
    if (c == '"') {
        ++index_;
        key.clear();
        return parse_string_body(&key);
    }
    // Only a "," directly before the "}" is a trailing comma; a "," where a
    // key belongs is a key that is no string.
    if (c == '}' && after_comma) return fail_peek(std::string(kTrailingComma));
    return fail_peek(std::string(kKeyMustBeString));
}

bool Reader::colon() {
    char c;
    if (!peek_non_ws(c)) return fail_peek(std::string(kEofObject));
    // Called once after each key; the value's own read skips the white space after the colon.
    if (c != ':') return fail_peek(std::string(kExpectedColon));
    ++index_;
    return true;
}

bool Reader::next_element(bool& present) {
    present = false;
    std::size_t before = index_;
    char c;
    if (!peek_non_ws(c)) return fail_peek(std::string(kEofList));
    std::size_t k = before;
    while (k > 0 && is_ws(doc_[k - 1])) --k;
    // The same look back as in next_key, here for "[".
    bool first = k > 0 && doc_[k - 1] == '[';
    // Returns with `present` false and leaves the "]" for close_list or close_record.
    if (c == ']') return true;
    if (c == ',' && !first) {
        ++index_;
        if (!peek_non_ws(c)) return fail_peek(std::string(kEofValue));
    } else if (!first) {
        return fail_peek(std::string(kListCommaOrEnd));
    }
    // Reached with "]" only after a comma, since a direct "]" has returned above.
    if (c == ']') return fail_peek(std::string(kTrailingComma));
    // Only says that something follows; in "[,1]" the comma counts as present, and the value read
    // then refuses it.
    present = true;
    return true;
}

bool Reader::close_record(Form form) {
    // Done first so that the level taken by open_record, open_list or read_any_at is given back on
    // every path below, failures included.
    leave();
    const char close = form == Form::Object ? '}' : ']';
    char c;
    bool have = peek_non_ws(c);
    if (pending_) {
        // A record-level failure: the closing bracket, when it is next, is
        // the last character looked at.
        if (have && c == close) ++index_;
        std::string message = std::move(*pending_);
        // Cleared here so that the message cannot be applied again to an enclosing record when
        // that one closes.
        pending_.reset();
        return fail(std::move(message));
    }
    if (!have) return fail_peek(std::string(form == Form::Object ? kEofObject : kEofList));
    if (c == close) {
        ++index_;
        return true;
    }
    // Too many elements: after two members have been read from "[1,2,3]" the rest is ",3]",
    // reported as trailing characters at the 3. With "[1,2,]" the "]" after the comma makes it a
    // trailing comma.
    if (form == Form::Array && c == ',') {
        ++index_;
        char next;
        if (peek_non_ws(next) && next == ']') return fail_peek(std::string(kTrailingComma));
        return fail_peek(std::string(kTrailingChars));
    }
    if (form == Form::Object && c == ',') return fail_peek(std::string(kTrailingComma));
    return fail_peek(std::string(kTrailingChars));
}

bool Reader::close_list() { return close_record(Form::Array); }

// ---- Writer ------------------------------------------------------------------

bool append_escaped(std::string& out, std::string_view text) {
    // JSON text is UTF-8: invalid bytes are never written, but replaced.
    bool valid = is_valid_utf8(text);
    if (!valid) {
        // Calls itself once at most, because the replaced text is valid UTF-8. The false result
        // tells Writer that the text was changed.
        append_escaped(out, utf8_lossy(text));
        return false;
    }
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Everything else stays in the current run, bytes from 80 up included, so non-ASCII text
        // is written as it is and not as escapes.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0x0f];
        }
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
    return true;
}

void Writer::newline_indent() {
    out_ += '\n';
    // Two spaces per open container. The end methods pop their level first, which aligns a closing
    // bracket with the line that opened it.
    out_.append(2 * has_member_.size(), ' ');
}

void Writer::before_value() {
    // A value after a key needs no separator, as `key` has already written the comma and
    // indentation for the pair.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_member_.empty()) return;
    // The flag is false for the first member, so the comma goes before each later one and none is
    // left at the end.
    if (has_member_.back()) out_ += ',';
    has_member_.back() = true;
    if (pretty_) newline_indent();
}

void Writer::begin_object() {
    before_value();
    out_ += '{';
    has_member_.push_back(false);
}

void Writer::end_object() {
    // Must match a begin_object, since the stack may not be empty. The flag is read before the
    // pop; an empty object is written as "{}" in pretty mode too.
    bool any = has_member_.back();
    has_member_.pop_back();
    if (pretty_ && any) newline_indent();
    out_ += '}';
}

void Writer::begin_array() {
    before_value();
    out_ += '[';
    has_member_.push_back(false);
}

void Writer::end_array() {
    bool any = has_member_.back();
    has_member_.pop_back();
    if (pretty_ && any) newline_indent();
    out_ += ']';
}

void Writer::key(std::string_view name) {
    // The key takes the member's comma and newline. `after_key_` is set last, so exactly the next
    // value skips them.
    before_value();
    // The flag is only ever set here, never cleared, so one replaced byte marks the whole output.
    if (!append_escaped(out_, name)) invalid_text_ = true;
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
}

void Writer::string(std::string_view text) {
    before_value();
    if (!append_escaped(out_, text)) invalid_text_ = true;
}

void Writer::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::unsigned_number(std::uint64_t value) {
    before_value();
    // The longest value has 20 digits, so to_chars cannot run out of room and its error code is
    // not read.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, res.ptr);
}

void Writer::unsigned_number(u128 value) {
    before_value();
    out_ += u128_to_string(value);
}

void Writer::signed_number(std::int64_t value) {
    before_value();
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, res.ptr);
}

// Shortest round-trip digits: plain decimal for moderate exponents (with
// ".0" on integral values), scientific as "1e16" or "1.5e-7" otherwise.
void Writer::float_number(double value) {
    before_value();
    // JSON has no notation for infinity or NaN.
    if (!std::isfinite(value)) {
        out_ += "null";
        return;
    }
    char buf[64];
    // The shortest digits are taken in scientific form and then laid out again. For 1500.0 the
    // text is "1.5e+03", so `digits` is "15", `exp` is 3 and `point` is 4.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    bool negative = sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    auto epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos)) {
        if (c != '.') digits += c;
    }
    int exp = 0;
    // from_chars accepts a minus sign but no plus, so a "+" after the "e" is skipped.
    std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), exp);
    // Position of the decimal point relative to the digits.
    int point = exp + 1;
    int len = static_cast<int>(digits.size());
    if (negative) out_ += '-';
    // Whole numbers: 1500.0 has `point` 4 and two digits, so two zeros and ".0" follow. 1e15 has
    // `point` 16 and is the last power of ten written this way; 1e16 has 17 and goes to the
    // scientific branch.
    if (point >= len && point <= 16) {
        out_ += digits;
        out_.append(static_cast<std::size_t>(point - len), '0');
        out_ += ".0";
    } else if (point > 0 && point <= 16) {
        // The point falls inside the digits: "125" with `point` 2 gives 12.5.
        out_.append(digits, 0, static_cast<std::size_t>(point));
        out_ += '.';
        out_.append(digits, static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        // Small fractions: 0.00015 has the digits "15" and `point` -3, which gives "0.", three
        // zeros and "15". 0.00001, with `point` -4, still fits; 0.000001 does not and becomes
        // 1e-6.
        out_ += "0.";
        out_.append(static_cast<std::size_t>(-point), '0');
        out_ += digits;
    } else {
        out_ += digits[0];
        // A single digit gets no point: 1e16, but 1.5e-7.
        if (len > 1) {
            out_ += '.';
            out_.append(digits, 1);
        }
        out_ += 'e';
        out_ += std::to_string(point - 1);
    }
}

void Writer::any(const nlohmann::json& value) {
    using T = nlohmann::json::value_t;
    // The two integer types are kept apart because values above the signed range exist only as
    // unsigned.
    switch (value.type()) {
        case T::null: null(); break;
        case T::boolean: boolean(value.get<bool>()); break;
        case T::number_unsigned: unsigned_number(value.get<std::uint64_t>()); break;
        case T::number_integer: signed_number(value.get<std::int64_t>()); break;
        case T::number_float: float_number(value.get<double>()); break;
        case T::string: string(value.get_ref<const std::string&>()); break;
        case T::array:
            begin_array();
            for (const auto& item : value) any(item);
            end_array();
            break;
        case T::object:
            begin_object();
            // The members come in the order nlohmann::json keeps them, sorted by key, not in the
            // order they were read.
            for (const auto& [k, v] : value.items()) {
                key(k);
                any(v);
            }
            end_object();
            break;
        default: null(); break;  // binary and discarded values never come from the reader
    }
}

void Writer::raw_value(std::string_view json_text) {
    before_value();
    // The text has to be one complete JSON value; only its encoding is tested. It is inserted as
    // it stands, so pretty mode does not indent it.
    if (is_valid_utf8(json_text)) {
        out_ += json_text;
    } else {
        out_ += utf8_lossy(json_text);
        invalid_text_ = true;
    }
}

}  // namespace json

void json_vram_gb_field(json::Writer& object, std::optional<std::uint32_t> vram_gb) {
    object.key("vram_gb");
    // The conversion to 64 bits picks one of the two unsigned_number overloads; a 32-bit argument
    // would fit both equally and not compile. An absent value is written as null, so the key is
    // there either way.
    if (vram_gb) object.unsigned_number(std::uint64_t{*vram_gb});
    else object.null();
}

void json_app_version_field(json::Writer& object, std::string_view app_version) {
    object.key("app_version");
    object.string(app_version);
}

}  // namespace tolvek
