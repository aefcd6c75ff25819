#include "companion.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <idn2.h>

#include "utf8_text.hpp"

namespace tolvek {

namespace {

// ---- the URL, as far as an origin needs it ------------------------------------
//
// The web app's address is read here rather than by the URL layer of the
// gateway client (url.hpp): that layer refuses international domain names,
// while a web-app host given in Unicode is taken in its ASCII form.

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
    if (is_ascii_digit(c)) return c - '0';
    return ascii_lower(c) - 'a' + 10;
}
bool is_slash(char c) { return c == '/' || c == '\\'; }

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) && is_ascii_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// An IPv6 address in brackets, written in its canonical form: lower-case hex
// pieces without leading zeros, the first longest run of two or more zero
// pieces written as "::".
std::optional<std::string> ipv6_host(std::string_view inside) {
    std::string text(inside);
    unsigned char bytes[16];
    if (::inet_pton(AF_INET6, text.c_str(), bytes) != 1) return std::nullopt;
    std::array<unsigned, 8> pieces{};
    for (std::size_t k = 0; k < 8; ++k) pieces[k] = (unsigned{bytes[2 * k]} << 8) | bytes[2 * k + 1];
    std::size_t best_start = 8, best_length = 1;
    for (std::size_t k = 0; k < 8;) {
        if (pieces[k] != 0) {
            ++k;
            continue;
        }
        std::size_t run = k;
        while (run < 8 && pieces[run] == 0) ++run;
        if (run - k > best_length) {
            best_start = k;
            best_length = run - k;
        }
        k = run;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "[";
    for (std::size_t k = 0; k < 8; ++k) {
        if (k == best_start) {
            out += k == 0 ? "::" : ":";
            k += best_length - 1;
            continue;
        }
        std::string piece;
        unsigned v = pieces[k];
        do {
            piece.insert(piece.begin(), digits[v & 0xF]);
            v >>= 4;
        } while (v);
        out += piece;
        if (k != 7) out += ':';
    }
    out += ']';
    return out;
}

// One part of a numeric IPv4 host: decimal, "0x" hexadecimal or "0" octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : part) {
        int digit;
        if (radix == 16 && is_ascii_hex(c)) digit = hex_value(c);
        else if (is_ascii_digit(c) && c - '0' < radix) digit = c - '0';
        else return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // out of range either way
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view host) {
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

// Whether the host's last label is a number, which makes it an IPv4 address.
bool ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
        return std::all_of(last.begin() + 2, last.end(), is_ascii_hex);
    return false;
}

std::optional<std::string> ipv4_host(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t k = 0; k + 1 < numbers.size(); ++k)
        if (numbers[k] > 255) return std::nullopt;
    const std::size_t rest = 5 - numbers.size();
    if (numbers.back() >= (std::uint64_t{1} << (8 * rest))) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t k = 0; k + 1 < numbers.size(); ++k) address += numbers[k] << (8 * (3 - k));
    std::string out;
    for (int k = 3; k >= 0; --k) {
        out += std::to_string((address >> (8 * k)) & 0xFF);
        if (k) out += '.';
    }
    return out;
}

// The ASCII form of an international domain name (UTS #46 mapping,
// non-transitional, as web browsers do it).
std::optional<std::string> punycode_host(const std::string& host) {
    char* ascii = nullptr;
    if (idn2_to_ascii_8z(host.c_str(), &ascii, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK || !ascii)
        return std::nullopt;
    std::string out(ascii);
    idn2_free(ascii);
    return out;
}

bool is_forbidden_domain_char(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return true;
    switch (c) {
        case '#': case '%': case '/': case ':': case '<': case '>': case '?':
        case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

std::optional<std::string> parse_host(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (text.front() == '[') {
        if (text.size() < 2 || text.back() != ']') return std::nullopt;
        return ipv6_host(text.substr(1, text.size() - 2));
    }
    std::string domain = percent_decode(text);
    if (!is_valid_utf8(domain)) return std::nullopt;
    bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) {
        auto converted = punycode_host(domain);
        if (!converted) return std::nullopt;
        domain = std::move(*converted);
    }
    for (char& c : domain) c = ascii_lower(c);
    if (domain.empty()) return std::nullopt;
    for (char c : domain)
        if (is_forbidden_domain_char(c) || static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    if (ends_in_number(domain)) return ipv4_host(domain);
    return domain;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
    if (s == "..") return true;
    if (s.size() == 4) return (s[0] == '.' && is_single_dot(s.substr(1))) || (is_single_dot(s.substr(0, 3)) && s[3] == '.');
    if (s.size() == 6) return is_single_dot(s.substr(0, 3)) && is_single_dot(s.substr(3));
    return false;
}

// Whether a path after the host (starting with a slash, or empty) comes to
// exactly "/" once its dot segments are resolved.
bool path_is_root(std::string_view rest) {
    if (rest.empty()) return true;
    rest.remove_prefix(1);
    std::vector<std::string_view> path;
    for (;;) {
        std::size_t cut = 0;
        while (cut < rest.size() && !is_slash(rest[cut])) ++cut;
        std::string_view segment = rest.substr(0, cut);
        bool last = cut == rest.size();
        if (is_double_dot(segment)) {
            if (!path.empty()) path.pop_back();
            if (last) path.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) path.emplace_back();
        } else {
            path.push_back(segment);
        }
        if (last) break;
        rest.remove_prefix(cut + 1);
    }
    return path.size() == 1 && path.front().empty();
}

// The origin of an https URL that has nothing beyond its host and port, or
// none for any other text. The URL is read the way a web browser reads it.
std::optional<std::string> https_origin(std::string_view input) {
    // Leading and trailing C0 controls and spaces go, and so do tabs and line
    // breaks anywhere.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string text;
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') text += c;

    // Scheme.
    if (text.empty() || !is_ascii_alpha(text[0])) return std::nullopt;
    std::size_t colon = 1;
    while (colon < text.size() && (is_ascii_alpha(text[colon]) || is_ascii_digit(text[colon]) ||
                                   text[colon] == '+' || text[colon] == '-' || text[colon] == '.'))
        ++colon;
    if (colon == text.size() || text[colon] != ':') return std::nullopt;
    std::string scheme;
    for (std::size_t k = 0; k < colon; ++k) scheme += ascii_lower(text[k]);
    if (scheme != "https") return std::nullopt;

    std::string_view rest = std::string_view(text).substr(colon + 1);
    // A "?" or "#" anywhere after the scheme starts a query or a fragment.
    if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);

    std::size_t authority_end = 0;
    while (authority_end < rest.size() && !is_slash(rest[authority_end])) ++authority_end;
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view path = rest.substr(authority_end);

    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        std::size_t split = userinfo.find(':');
        std::string_view user = userinfo.substr(0, split);
        std::string_view password = split == std::string_view::npos ? std::string_view{} : userinfo.substr(split + 1);
        if (!user.empty() || !password.empty()) return std::nullopt;
        authority.remove_prefix(at + 1);
    }

    // Host and port: the port starts at the first ":" outside brackets.
    bool in_brackets = false;
    std::size_t host_end = 0;
    for (; host_end < authority.size(); ++host_end) {
        char c = authority[host_end];
        if (c == '[') in_brackets = true;
        else if (c == ']') in_brackets = false;
        else if (c == ':' && !in_brackets) break;
    }
    std::string_view host_text = authority.substr(0, host_end);
    std::optional<std::uint32_t> port;
    if (host_end < authority.size()) {
        std::string_view digits = authority.substr(host_end + 1);
        std::uint32_t value = 0;
        for (char c : digits) {
            if (!is_ascii_digit(c)) return std::nullopt;
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            if (value > 65535) return std::nullopt;
        }
        if (!digits.empty() && value != 443) port = value;
    }

    auto host = parse_host(host_text);
    if (!host) return std::nullopt;
    if (!path_is_root(path)) return std::nullopt;

    std::string origin = "https://" + *host;
    if (port) origin += ":" + std::to_string(*port);
    return origin;
}

bool fits_url_segment(std::string_view node_id) {
    if (node_id.empty() || node_id.size() > 40) return false;
    for (char c : node_id)
        if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '-') return false;
    return true;
}

struct Page {
    std::string_view key;
    std::string_view before_id;  // the whole path for pages without a node id
    std::string_view after_id;
    bool needs_node_id;
};

constexpr std::array<Page, 10> pages{{
    {"app", "", "", false},
    {"fleet_desk", "/fleet-desk", "", false},
    {"machine", "/fleet-desk/", "", true},
    {"machine_rename", "/fleet-desk/", "?rename=1", true},
    {"rewards", "/rewards", "", false},
    {"reward_history", "/rewards/history", "", false},
    {"disputes", "/fleet-desk/disputes", "", false},
    {"help_cases", "/help/cases", "", false},
    {"link_legacy", "/link-legacy", "", false},
    {"settings_alerts", "/settings", "", false},
}};

}  // namespace

std::string app_base_url_from(std::optional<std::string_view> candidate) {
    if (!candidate || !is_valid_utf8(*candidate)) return std::string(default_app_url);
    auto origin = https_origin(trim_unicode_whitespace(*candidate));
    return origin ? *origin : std::string(default_app_url);
}

std::string app_base_url(const std::function<std::optional<std::string>(const char* name)>& lookup) {
    std::optional<std::string> value = lookup(app_url_variable);
    // A value that is not valid UTF-8 counts as not set.
    if (!value || !is_valid_utf8(*value)) return app_base_url_from(default_app_url);
    return app_base_url_from(*value);
}

std::string app_base_url() {
    return app_base_url([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        return std::string(value);
    });
}

std::optional<std::string> app_link(std::string_view base_url, std::string_view page_key,
                                    std::optional<std::string_view> node_id) {
    for (const Page& page : pages) {
        if (page.key != page_key) continue;
        std::string url(base_url);
        url += page.before_id;
        if (page.needs_node_id) {
            if (!node_id || !fits_url_segment(*node_id)) return std::nullopt;
            url += *node_id;
            url += page.after_id;
        }
        return url;
    }
    return std::nullopt;
}

}  // namespace tolvek
