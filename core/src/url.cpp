/*
 * Turns text into a normalised `Url`, writes it back as text, and decides whether an address may
 * be connected to. `Parser::run` reads the scheme, passes the authority to `parse_authority`,
 * which passes the host to `parse_host`, and then hands the path to `parse_path`. These share one
 * `Url` whose `scheme_` has to be filled first, since both the authority and the path steps ask
 * whether it is special. Hosts end up in one canonical spelling, which is what lets
 * `loopback_host` and `check_policy` compare plain strings. `without_credentials` works on raw
 * text, so it can also handle text that does not parse.
 */
#include "url.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include <idn2.h>

#include "utf8_text.hpp"

namespace tolvek::url {

namespace {

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Requires a character that `is_hex` accepts; anything else falls through to the upper-case branch
// and gives a meaningless number.
int hex_value(unsigned char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
// Folds ASCII letters without consulting the locale, so schemes and hosts compare the same on
// every system.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ---- percent-encode sets ------------------------------------------------------
bool in_c0_set(unsigned char c) { return c < 0x20 || c > 0x7e; }
// The sets decide which bytes get escaped in which part of a URL. "%" is in none of them, so an
// escape already in the input passes through unchanged: "%20" stays "%20" and does not become
// "%2520".
bool in_fragment_set(unsigned char c) {
    return in_c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
// "#" belongs here because a bare one in a written query would start the fragment when the text is
// read again.
bool in_query_set(unsigned char c) {
    return in_c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
// An apostrophe is escaped in the query of special schemes; for other schemes `run` picks
// `in_query_set` and leaves it alone.
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
// Adds "?" to the query set, since a bare one in a path would begin the query on the next parse.
bool in_path_set(unsigned char c) {
    return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
// Adds the delimiters of the authority, so that a user name or password holding "@", ":" or "/"
// cannot shift where the host begins in `href`.
bool in_userinfo_set(unsigned char c) {
    return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
           c == '\\' || c == ']' || c == '|';
}

// Writes upper-case hex digits, high half first: 0xE9 becomes "%E9".
void percent_encode_byte(std::string& out, unsigned char c) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out += '%';
    out += digits[c >> 4];
    out += digits[c & 0x0f];
}

// Works byte by byte, so a non-ASCII character turns into one escape per UTF-8 byte: "é" (C3 A9)
// gives "%C3%A9".
template <class Pred>
void append_encoded(std::string& out, std::string_view text, Pred in_set) {
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (in_set(c)) percent_encode_byte(out, c);
        else out += ch;
    }
}

// The ASCII form of an international domain name, none when it has none.
std::optional<std::string> idna_to_ascii(const std::string& domain) {
    char* ascii = nullptr;
    // The non-transitional flag keeps characters such as "ß" as themselves in the encoded name
    // instead of mapping them to "ss", which could name a different host.
    if (idn2_to_ascii_8z(domain.c_str(), &ascii, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK || !ascii)
        return std::nullopt;
    // The result was allocated by libidn2, so it is copied first and then released with that
    // library's own function.
    std::string out(ascii);
    idn2_free(ascii);
    return out;
}

// A "%" without two hex digits after it is kept as it is. Decoding is a single pass: "%2541" gives
// "%41", not "A".
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // The bound lets an escape end exactly at the end of the text: in "a%41" i is 1, and i + 2
        // = 3 is still below the size of 4.
        if (c == '%' && i + 2 < text.size() && is_hex(static_cast<unsigned char>(text[i + 1])) &&
            is_hex(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                                     hex_value(static_cast<unsigned char>(text[i + 2])));
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Characters that would end or split a host if written back into a URL. Opaque hosts are tested
// against this set directly; domains go through the wider one below.
bool forbidden_host_code_point(unsigned char c) {
    switch (c) {
        case 0x00: case 0x09: case 0x0a: case 0x0d: case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}
// "%" is refused because the domain has been percent-decoded by then; one that remains is a broken
// or doubly encoded escape.
bool forbidden_domain_code_point(unsigned char c) {
    return forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7f;
}

// "file" is a special scheme but has no entry here, so callers must be ready for an empty result
// even when `special_scheme` is true.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// Special schemes take "\" as a slash, need a non-empty host (except "file") and get their host
// decoded and checked as a domain. The comparison expects a scheme already in lower case.
bool special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// ---- IPv4 -------------------------------------------------------------------------
// One part of an IPv4 address in decimal, octal ("0" prefix) or hexadecimal
// ("0x" prefix). Values are saturated past 2^32, which every caller refuses.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
    // Rejects "1..2", whose middle part is empty. A bare "0x" is different: its prefix is removed
    // below, no digits remain, and it counts as 0.
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        // The prefix needs a second character, so "0" alone is read as decimal. "010" is octal 8,
        // and "09" is refused because 9 is no octal digit.
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char ch : part) {
        auto c = static_cast<unsigned char>(ch);
        int digit;
        if (radix == 10 && is_digit(c)) digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
        else if (radix == 16 && is_hex(c)) digit = hex_value(c);
        else return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        // Saturating at 2^40 keeps the next step within 64 bits (2^40 * 16 + 15), however long the
        // part is, and stays above 2^32, the largest limit `parse_ipv4` uses.
        if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
    }
    return value;
}

// The host's parts between the "." (empty where two dots meet or at either end).
std::vector<std::string_view> split_at_dots(std::string_view host) {
    // Gives at least one part even for an empty host, so callers may use `back()` without a check.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// Decides whether a domain must be read as an IPv4 address. One trailing dot is ignored, so
// "1.2.3.4." counts. When this says yes, `parse_host` has no way back to a name: "example.1" is
// refused instead of being looked up.
bool ends_in_a_number(std::string_view host) {
    std::vector<std::string_view> parts = split_at_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        // A part of digits counts even if it is no valid number: "09" gives true here and then
        // fails in `parse_ipv4`, which refuses the host.
        bool digits = true;
        for (char c : last) digits = digits && is_digit(static_cast<unsigned char>(c));
        if (digits) return true;
    }
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        for (char c : last.substr(2))
            if (!is_hex(static_cast<unsigned char>(c))) return false;
        return true;
    }
    return false;
}

// Accepts one to four parts, the last filling whatever bytes remain. "127.1" has the parts 127 and
// 1: the 1 may use 24 bits, 127 goes to the top byte, and the result is 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
    std::vector<std::string_view> parts = split_at_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // The last of n parts covers 5 - n bytes: one part must be below 2^32, four parts leave it
    // below 256. The shift is done in 64 bits because 2^32 does not fit in 32.
    std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int i = 3; i >= 0; --i) {
        char buf[4];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, (address >> (8 * i)) & 0xff);
        (void)ec;
        out.append(buf, end);
        if (i) out += '.';
    }
    return out;
}

// ---- IPv6 -------------------------------------------------------------------------
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    // Starts with zeros, which the compression step relies on: the pieces left out by "::" are not
    // written anywhere else.
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    // The piece index just after "::", empty while none has been seen. The pieces read after it
    // are moved to the end once their number is known.
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    // Gives -1 past the end, so the code can look ahead without a bounds check at each place.
    auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };
    // A leading colon is valid only as part of "::"; ":1" is refused.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        ++piece;
        compress = piece;
    }
    while (at(p) != -1) {
        // Input remains although eight pieces are filled; going on would write past the array.
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            // A second "::" is refused, since it would be unclear how many zeros each one stands
            // for.
            if (compress) return std::nullopt;
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && at(p) != -1 && is_hex(static_cast<unsigned char>(at(p)))) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits just read as hex are really the first decimal number of an embedded IPv4
            // address, so they are read again from their start.
            p -= length;
            // The embedded address fills two pieces, so it can start at piece 6 at the latest.
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return std::nullopt;
                }
                if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p)))) return std::nullopt;
                while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
                    int number = at(p) - '0';
                    if (ipv4_piece == -1) ipv4_piece = number;
                    else if (ipv4_piece == 0) return std::nullopt;
                    else ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                // Two numbers share one 16-bit piece: for "1.2" it is first 1, then 1 * 256 + 2 =
                // 0x0102. The index therefore moves on after the second and the fourth number.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single colon at the end, as in "1:2:", is refused; in "1::" the second colon is
            // still there to be read as the compression.
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        // Moves the pieces read after "::" to the end, last one first, swapping zeros into their
        // place. For "::1", `compress` is 1 and `piece` is 2, so one swap puts the 1 from index 1
        // at index 7.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

// Starting `best_len` at 1 leaves a lone zero written out, and the strict comparison keeps the
// first of two equal runs: 2001:db8:0:0:1:0:0:1 becomes "2001:db8::1:0:0:1". A `best_start` of 8
// means nothing is compressed.
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is compressed.
    std::size_t best_start = 8, best_len = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out;
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (i == best_start) {
            // The piece before the run has already written its own colon, so one more makes "::";
            // at index 0 there is none and both are needed.
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char buf[8];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, address[i], 16);
        (void)ec;
        out.append(buf, end);
        if (i != 7) out += ':';
    }
    return out;
}

// Also takes the escaped dot "%2e". The path's escaping leaves "%" alone, so this form reaches the
// test intact and cannot slip past dot removal.
bool single_dot(std::string_view s) {
    return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] == 'e' || s[2] == 'E'));
}
// Sizes 2, 4 and 6 cover the mixes of plain and escaped dots: "..", ".%2e", "%2e." and "%2e%2e".
bool double_dot(std::string_view s) {
    auto dot = [](std::string_view p) {
        return p == "." || (p.size() == 3 && p[0] == '%' && p[1] == '2' && (p[2] == 'e' || p[2] == 'E'));
    };
    if (s == "..") return true;
    if (s.size() == 4) return (s[0] == '.' && dot(s.substr(1))) || (dot(s.substr(0, 3)) && s[3] == '.');
    if (s.size() == 6) return dot(s.substr(0, 3)) && dot(s.substr(3));
    return false;
}

// Takes the older "C|" spelling too; `parse_path` rewrites it to "C:".
bool windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

}  // namespace

// ---- the parser ----------------------------------------------------------------------
class Parser {
public:
    explicit Parser(DomainNames domains) : domains_(domains) {}
    std::optional<Url> run(std::string_view raw) const;

private:
    // On success sets `host_` and `host_kind_` together. `host_` holds an IPv6 address without its
    // brackets, which `host_for_url` puts back.
    bool parse_host(std::string_view input, bool special, Url& url) const;
    bool parse_authority(std::string_view authority, Url& url) const;
    static void parse_path(std::string_view input, Url& url, std::vector<std::string>& segments);

    DomainNames domains_;
};

bool Parser::parse_host(std::string_view input, bool special, Url& url) const {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return false;
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return false;
        url.host_kind_ = HostKind::Ipv6;
        url.host_ = serialize_ipv6(*address);
        return true;
    }
    if (!special) {
        for (char c : input)
            if (forbidden_host_code_point(static_cast<unsigned char>(c))) return false;
        url.host_.clear();
        append_encoded(url.host_, input, in_c0_set);
        url.host_kind_ = url.host_.empty() ? HostKind::Empty : HostKind::Opaque;
        return true;
    }
    // Decoding comes before the checks, so an escaped delimiter is caught as well: "a%2Fb" becomes
    // "a/b" and is refused for its slash.
    std::string domain = percent_decode(input);
    bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) {
        // Non-ASCII names pass only if the caller asked for IDNA; otherwise the whole URL is
        // refused.
        if (domains_ != DomainNames::Idna || !is_valid_utf8(domain)) return false;
        auto mapped = idna_to_ascii(domain);
        if (!mapped) return false;
        domain = std::move(*mapped);
    }
    for (char& c : domain) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
        c = lower(c);
    }
    if (domain.empty()) return false;
    for (char c : domain)
        if (forbidden_domain_code_point(static_cast<unsigned char>(c))) return false;
    if (ends_in_a_number(domain)) {
        auto address = parse_ipv4(domain);
        if (!address) return false;
        url.host_kind_ = HostKind::Ipv4;
        url.host_ = serialize_ipv4(*address);
        return true;
    }
    url.host_kind_ = HostKind::Domain;
    url.host_ = std::move(domain);
    return true;
}

bool Parser::parse_authority(std::string_view authority, Url& url) const {
    bool special = special_scheme(url.scheme_);
    // The last "@" ends the user part and earlier ones belong to it: in "a@b@h" the user name is
    // stored as "a%40b" and the host is "h".
    std::size_t at = authority.rfind('@');
    std::string_view hostport = authority;
    if (at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        hostport = authority.substr(at + 1);
        if (hostport.empty()) return false;
        // The first colon splits name from password, so a password may contain further colons,
        // which are stored as "%3A".
        std::size_t colon = userinfo.find(':');
        append_encoded(url.username_, userinfo.substr(0, colon), in_userinfo_set);
        if (colon != std::string_view::npos) append_encoded(url.password_, userinfo.substr(colon + 1), in_userinfo_set);
    }
    // The port starts at the first ":" outside brackets.
    bool in_brackets = false;
    // Colons inside brackets belong to an IPv6 address: in "[::1]:8080" the port begins after the
    // "]".
    std::size_t colon = std::string_view::npos;
    for (std::size_t i = 0; i < hostport.size(); ++i) {
        char c = hostport[i];
        if (c == '[') in_brackets = true;
        else if (c == ']') in_brackets = false;
        else if (c == ':' && !in_brackets) {
            colon = i;
            break;
        }
    }
    std::string_view host = hostport.substr(0, colon);
    if (colon != std::string_view::npos && host.empty()) return false;
    if (special && host.empty()) return false;
    if (!parse_host(host, special, url)) return false;
    if (colon != std::string_view::npos) {
        std::string_view port = hostport.substr(colon + 1);
        if (!port.empty()) {
            std::uint64_t value = 0;
            for (char c : port) {
                if (!is_digit(static_cast<unsigned char>(c))) return false;
                value = value * 10 + static_cast<std::uint64_t>(c - '0');
                // Checked after each digit, which also keeps a very long port from overflowing
                // `value`. Leading zeros do no harm: "00443" is 443.
                if (value > 65535) return false;
            }
            auto def = default_port(url.scheme_);
            if (!def || *def != value) url.port_ = static_cast<std::uint16_t>(value);
        }
    }
    return true;
}

void Parser::parse_path(std::string_view input, Url& url, std::vector<std::string>& segments) {
    bool special = special_scheme(url.scheme_);
    bool file = url.scheme_ == "file";
    auto slash = [&](char c) { return c == '/' || (special && c == '\\'); };
    std::string buffer;
    // Runs one step past the end so that the last segment is closed by the same code as the
    // others.
    for (std::size_t i = 0; i <= input.size(); ++i) {
        bool end = i == input.size();
        char c = end ? '\0' : input[i];
        if (end || slash(c)) {
            if (double_dot(buffer)) {
                bool keep_drive = file && segments.size() == 1 && segments[0].size() == 2 &&
                                  is_alpha(static_cast<unsigned char>(segments[0][0])) && segments[0][1] == ':';
                if (!segments.empty() && !keep_drive) segments.pop_back();
                // A dot segment at the end leaves a trailing slash: "a/b/.." drops "b", adds an
                // empty segment and gives "/a/".
                if (end) segments.emplace_back();
            } else if (single_dot(buffer)) {
                if (end) segments.emplace_back();
            } else {
                if (file && segments.empty() && windows_drive_letter(buffer)) buffer[1] = ':';
                segments.push_back(std::move(buffer));
            }
            // Also brings the buffer back to a known state after its contents were moved into the
            // list.
            buffer.clear();
        } else {
            append_encoded(buffer, std::string_view(&c, 1), in_path_set);
        }
    }
}

// Gives the whole URL or nothing; there is no base address, so relative text such as "/v1/x" is
// refused for lacking a scheme.
std::optional<Url> Parser::run(std::string_view raw) const {
    // Leading and trailing C0 controls and spaces go; tabs and line breaks
    // anywhere go.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    // The parts below are views into this string, so it has to live until they have been copied
    // into `url`.
    std::string input;
    input.reserve(raw.size());
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    std::string_view in = input;

    Url url;
    // Scheme.
    if (in.empty() || !is_alpha(static_cast<unsigned char>(in[0]))) return std::nullopt;
    std::size_t i = 0;
    while (i < in.size()) {
        auto c = static_cast<unsigned char>(in[i]);
        if (c == ':') break;
        if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
        url.scheme_ += lower(static_cast<char>(c));
        ++i;
    }
    // The loop ran out without finding a colon, so there is no scheme.
    if (i == in.size()) return std::nullopt;
    std::string_view rest = in.substr(i + 1);
    bool special = special_scheme(url.scheme_);
    auto slash = [&](char c) { return c == '/' || (special && c == '\\'); };

    // Splits off the query and the fragment of what follows the host.
    auto split_tail = [](std::string_view text, std::string_view& path, std::optional<std::string_view>& query,
                         std::optional<std::string_view>& fragment) {
        // The fragment is cut first because a "?" after "#" belongs to it: "/p#a?b" has the
        // fragment "a?b" and no query.
        std::size_t hash = text.find('#');
        if (hash != std::string_view::npos) {
            fragment = text.substr(hash + 1);
            text = text.substr(0, hash);
        }
        std::size_t q = text.find('?');
        if (q != std::string_view::npos) {
            query = text.substr(q + 1);
            text = text.substr(0, q);
        }
        path = text;
    };

    std::string_view path_text;
    std::optional<std::string_view> query_text, fragment_text;
    // False when `path_` must not be built from segments: for an opaque path, and for a
    // non-special URL that ends right after its authority.
    bool list_path = true;
    bool has_authority = false;

    if (url.scheme_ == "file") {
        url.host_kind_ = HostKind::Empty;
        if (rest.size() >= 2 && slash(rest[0]) && slash(rest[1])) {
            rest.remove_prefix(2);
            std::size_t end = 0;
            while (end < rest.size() && !slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
            std::string_view host = rest.substr(0, end);
            if (windows_drive_letter(host)) {
                // "file://C:/x": the drive letter belongs to the path.
            } else {
                rest.remove_prefix(end);
                if (!host.empty()) {
                    // Skips `parse_authority`, so a file URL can have no user part or port; the
                    // "@" or ":" is refused as a forbidden host character.
                    if (!parse_host(host, true, url)) return std::nullopt;
                    if (url.host_ == "localhost") {
                        url.host_.clear();
                        url.host_kind_ = HostKind::Empty;
                    }
                }
            }
        }
        split_tail(rest, path_text, query_text, fragment_text);
        // `run` writes a "/" before each segment, so the leading one is dropped here; keeping it
        // would add an empty first segment.
        if (!path_text.empty() && slash(path_text[0])) path_text.remove_prefix(1);
    } else if (special) {
        // Any number of slashes (or backslashes) before the authority.
        while (!rest.empty() && slash(rest[0])) rest.remove_prefix(1);
        std::size_t end = 0;
        while (end < rest.size() && !slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
        if (!parse_authority(rest.substr(0, end), url)) return std::nullopt;
        has_authority = true;
        split_tail(rest.substr(end), path_text, query_text, fragment_text);
        if (!path_text.empty() && slash(path_text[0])) path_text.remove_prefix(1);
    } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
        rest.remove_prefix(2);
        std::size_t end = 0;
        while (end < rest.size() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#') ++end;
        if (!parse_authority(rest.substr(0, end), url)) return std::nullopt;
        has_authority = true;
        split_tail(rest.substr(end), path_text, query_text, fragment_text);
        if (path_text.empty()) list_path = false;  // no path at all
        else path_text.remove_prefix(1);
    } else if (!rest.empty() && rest[0] == '/') {
        split_tail(rest, path_text, query_text, fragment_text);
        path_text.remove_prefix(1);
    } else {
        split_tail(rest, path_text, query_text, fragment_text);
        // Paths like that of "mailto:u@h" are one piece of text: they are not split at slashes and
        // dot segments are not resolved.
        url.opaque_path_ = true;
        list_path = false;
        append_encoded(url.path_, path_text, in_c0_set);
    }
    (void)has_authority;

    if (list_path) {
        std::vector<std::string> segments;
        parse_path(path_text, url, segments);
        for (const auto& segment : segments) {
            url.path_ += '/';
            url.path_ += segment;
        }
    }
    if (query_text) {
        url.query_.emplace();
        append_encoded(*url.query_, *query_text, special ? in_special_query_set : in_query_set);
    }
    if (fragment_text) {
        url.fragment_.emplace();
        append_encoded(*url.fragment_, *fragment_text, in_fragment_set);
    }
    return url;
}

// ---- Url ---------------------------------------------------------------------------------
bool Url::special() const noexcept { return special_scheme(scheme_); }

// Stays empty for a scheme without a known port when the URL names none.
std::optional<std::uint16_t> Url::port_or_default() const noexcept {
    if (port_) return port_;
    return default_port(scheme_);
}

// Brackets are needed wherever a port may follow, or the address's own colons would be taken for
// the port's.
std::string Url::host_for_url() const {
    if (host_kind_ == HostKind::Ipv6) return "[" + host_ + "]";
    return host_;
}

// Joins parts that were already escaped while parsing, so nothing is encoded a second time here.
// The result includes the user name and password.
std::string Url::href() const {
    std::string out = scheme_;
    out += ':';
    if (host_kind_ != HostKind::None) {
        out += "//";
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) {
                out += ':';
                out += password_;
            }
            out += '@';
        }
        out += host_for_url();
        if (port_) {
            char buf[8];
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *port_);
            (void)ec;
            out += ':';
            out.append(buf, end);
        }
    } else if (!opaque_path_ && path_.size() >= 2 && path_[0] == '/' && path_[1] == '/') {
        // Without a host, a path starting with "//" would be read back as an authority. The "/."
        // in front prevents this, and the parser drops it again as a dot segment.
        out += "/.";
    }
    out += path_;
    if (query_) {
        out += '?';
        out += *query_;
    }
    if (fragment_) {
        out += '#';
        out += *fragment_;
    }
    return out;
}

// The path and query as sent in a request line. The fragment is left out because it is not part of
// an HTTP request, and an empty path becomes "/".
std::string Url::request_target() const {
    std::string out = path_.empty() ? "/" : path_;
    if (query_) {
        out += '?';
        out += *query_;
    }
    return out;
}

// Compares against the canonical text made by `parse_host`, so "LOCALHOST", "127.1" and
// "[0:0:0:0:0:0:0:1]" are recognised too. The "127." prefix is tested on IPv4 hosts alone; a name
// like "127.example.com" is a domain and does not match.
bool Url::loopback_host() const noexcept {
    switch (host_kind_) {
        case HostKind::Domain: return host_ == "localhost";
        case HostKind::Ipv4: return host_.starts_with("127.");
        case HostKind::Ipv6: return host_ == "::1";
        default: return false;
    }
}

std::optional<Url> parse(std::string_view text, DomainNames domains) { return Parser(domains).run(text); }

std::string without_credentials(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') clean += c;
    // Where the authority starts, read as the parser reads it.
    std::size_t start = 0;
    while (start < clean.size() && static_cast<unsigned char>(clean[start]) <= 0x20) ++start;
    // Looks for a scheme under the parser's rules: a letter first, then letters, digits, "+", "-"
    // or ".". If the scan stops at something other than ":", the text is treated as having no
    // scheme.
    std::size_t colon = start;
    while (colon < clean.size() && clean[colon] != ':' &&
           (is_alpha(static_cast<unsigned char>(clean[colon])) ||
            (colon > start && (is_digit(static_cast<unsigned char>(clean[colon])) || clean[colon] == '+' ||
                               clean[colon] == '-' || clean[colon] == '.'))))
        ++colon;
    bool special = false;
    std::size_t authority = start;
    bool has_authority = true;
    if (colon > start && colon < clean.size() && clean[colon] == ':') {
        std::string scheme;
        for (std::size_t i = start; i < colon; ++i) scheme += lower(clean[i]);
        special = special_scheme(scheme);
        authority = colon + 1;
        if (special) {
            while (authority < clean.size() && (clean[authority] == '/' || clean[authority] == '\\')) ++authority;
            has_authority = scheme != "file";  // a file URL's host never holds a user part
        } else if (clean.compare(authority, 2, "//") == 0) {
            authority += 2;
        } else {
            has_authority = false;  // an opaque path ("mailto:u@h") holds no user part
        }
    } else {
        // No scheme: no URL, read as if the authority began after any slashes.
        while (authority < clean.size() && (clean[authority] == '/' || clean[authority] == '\\')) ++authority;
    }
    // The last "@" in [authority, end), npos when there is none.
    auto last_at = [&](std::size_t end) {
        // `rfind` counts from the start of the view, so `authority` is added back to get a
        // position in `clean`.
        const std::size_t at = std::string_view(clean).substr(authority, end - authority).rfind('@');
        return at == std::string_view::npos ? at : authority + at;
    };
    const std::size_t tail = std::min(clean.find_first_of("?#", authority), clean.size());
    std::size_t cut = std::string::npos;
    if (has_authority) {
        std::size_t end = authority;
        while (end < tail && clean[end] != '/' && !(special && clean[end] == '\\')) ++end;
        cut = last_at(end);
    }
    if (!parse(clean))
        if (std::size_t at = last_at(tail); at != std::string::npos) cut = at;
    if (cut == std::string::npos) return clean;
    clean.erase(authority, cut + 1 - authority);
    return clean;
}

// Escapes everything but unreserved characters, so a slash inside a value does not split the path:
// "a/b" becomes "a%2Fb". "%" is escaped too, so pass raw text; "%2F" would become "%252F".
std::string encode_path_segment(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~') out += ch;
        else percent_encode_byte(out, c);
    }
    return out;
}

namespace {

// Length of a Unicode white-space character encoded in UTF-8 at the start
// (`front`) or the end of `s`; 0 when there is none.
std::size_t white_space_at(std::string_view s, bool front) {
    if (s.empty()) return 0;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char edge = front ? byte(0) : byte(s.size() - 1);
    // Testing a single byte works at the end of the text as well, since the last byte of a
    // multi-byte UTF-8 character is 0x80 or above.
    if (edge == ' ' || (edge >= 0x09 && edge <= 0x0d)) return 1;
    static constexpr std::string_view wide[] = {
        "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
        "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
        "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
        "\xe3\x80\x80"};
    for (auto w : wide)
        if (front ? s.starts_with(w) : s.ends_with(w)) return w.size();
    return 0;
}

// Strips one character per round and stops when `white_space_at` gives 0, which it also does once
// the text is empty.
std::string_view trim_white_space(std::string_view s) {
    while (std::size_t n = white_space_at(s, true)) s.remove_prefix(n);
    while (std::size_t n = white_space_at(s, false)) s.remove_suffix(n);
    return s;
}

}  // namespace

// Gives the reason for refusing the URL, or nothing when it is accepted; an engaged result means
// refusal. `text_for_message` is used for the message alone, the decision rests on `parsed`.
std::optional<std::string> check_policy(const Url& parsed, std::string_view text_for_message) {
    if (!parsed.has_host()) return "URL has no host: " + std::string(text_for_message);
    if (parsed.scheme() == "https") return std::nullopt;
    if (parsed.scheme() == "http") {
        if (parsed.loopback_host()) return std::nullopt;
        return "release builds only connect over https:// (http:// is for localhost only): " +
               std::string(text_for_message);
    }
    return "only https:// is accepted (http:// for localhost only): " + std::string(text_for_message);
}

std::optional<std::string> check_policy(std::string_view text) {
    // The parser strips just spaces and ASCII controls from the ends. Trimming Unicode white space
    // first lets pasted text with a leading no-break space parse, where the scheme check would
    // otherwise refuse it.
    auto parsed = parse(trim_white_space(text));
    if (!parsed) return "invalid URL: " + std::string(text);
    return check_policy(*parsed, text);
}

}  // namespace tolvek::url
