/*
 * Reads version texts and ranks them in two separate ways, one lenient and one strict. The lenient
 * path turns dotted pieces into numbers and compares them position by position, with 0 standing in
 * for whatever is missing or unreadable. The strict path strips build metadata first, then the
 * pre-release, and then needs three numeric parts; a bad part makes the whole parse empty, and
 * ranking works on the parsed fields. Both paths share the digit check, the conversion and the
 * splitter in the unnamed namespace, and nothing is kept between calls.
 */
#include "versions.hpp"

#include <charconv>

#include "utf8_text.hpp"

namespace tolvek {

namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Gives no value when the number exceeds 64 bits: 18446744073709551615 converts, one more does
// not. The end check also refuses text with anything left after the digits.
std::optional<std::uint64_t> to_u64(std::string_view digits) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// A numeric SemVer component: digits without a leading zero (0 itself is fine).
std::optional<std::uint64_t> numeric_component(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
    return to_u64(s);
}

bool identifier_chars(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) return false;
    }
    return true;
}

template <class F>
void split_at(std::string_view text, char separator, F&& each) {
    // Empty pieces are passed on too, so the callback runs at least once: "" gives one empty piece
    // and "1." gives "1" and "".
    for (;;) {
        std::size_t at = text.find(separator);
        each(text.substr(0, at));
        if (at == std::string_view::npos) return;
        text.remove_prefix(at + 1);
    }
}

// Numeric identifiers carry no leading zeros, so a longer one is larger.
int compare_numeric_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // At equal length, character order is numeric order ("19" before "21"). Working on text also
    // ranks identifiers too long for 64 bits.
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::vector<std::uint64_t> parse_version_numbers(std::string_view text) {
    std::size_t cut = text.find_first_of("-+");
    if (cut != std::string_view::npos) text = text.substr(0, cut);
    std::vector<std::uint64_t> numbers;
    split_at(text, '.', [&](std::string_view piece) {
        // An unreadable piece still takes its place as 0, so the later numbers keep their
        // positions: "1.x.3" gives {1, 0, 3}.
        std::optional<std::uint64_t> value = all_digits(piece) ? to_u64(piece) : std::nullopt;
        numbers.push_back(value.value_or(0));
    });
    return numbers;
}

bool version_at_least(std::string_view version, std::string_view minimum) {
    auto v = parse_version_numbers(version);
    auto m = parse_version_numbers(minimum);
    for (std::size_t i = 0; i < 3; ++i) {
        // Missing positions count as 0, so "1.2" satisfies a minimum of "1.2.0".
        std::uint64_t a = i < v.size() ? v[i] : 0;
        std::uint64_t b = i < m.size() ? m[i] : 0;
        if (a != b) return a > b;
    }
    return true;
}

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer out;
    // The build part must go before the dash is searched for, because it may hold dashes itself:
    // in "1.0.0+a-b" the dash starts no pre-release.
    std::size_t plus = text.find('+');
    if (plus != std::string_view::npos) {
        std::string_view build = text.substr(plus + 1);
        bool ok = true;
        // The splitter cannot be stopped early, so a failure has to stick through the remaining
        // pieces.
        split_at(build, '.', [&](std::string_view id) { ok = ok && identifier_chars(id); });
        if (!ok) return std::nullopt;
        out.build = std::string(build);
        text = text.substr(0, plus);
    }
    // Just the first dash separates; "1.0.0-a-b" has the single identifier "a-b".
    std::size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        std::string_view pre = text.substr(dash + 1);
        bool ok = true;
        split_at(pre, '.', [&](std::string_view id) {
            // Leading zeros matter for purely numeric identifiers alone: "01" is refused, while
            // "0" and "01a" pass.
            if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id.front() == '0')) ok = false;
            else out.pre_release.emplace_back(id);
        });
        if (!ok) return std::nullopt;
        text = text.substr(0, dash);
    }
    std::vector<std::string_view> core;
    split_at(text, '.', [&](std::string_view piece) { core.push_back(piece); });
    // Empty pieces are counted here, so "1..2" gets past this check and fails in numeric_component
    // instead.
    if (core.size() != 3) return std::nullopt;
    auto major = numeric_component(core[0]);
    auto minor = numeric_component(core[1]);
    auto patch = numeric_component(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    out.major = *major;
    out.minor = *minor;
    out.patch = *patch;
    return out;
}

int compare_semver(const SemVer& a, const SemVer& b) {
    auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp(a.major, b.major)) return c;
    if (int c = cmp(a.minor, b.minor)) return c;
    if (int c = cmp(a.patch, b.patch)) return c;
    // A version with a pre-release ranks below the same version without one.
    if (a.pre_release.empty() || b.pre_release.empty()) {
        if (a.pre_release.empty() && b.pre_release.empty()) return 0;
        return a.pre_release.empty() ? 1 : -1;
    }
    std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& x = a.pre_release[i];
        const std::string& y = b.pre_release[i];
        bool xn = all_digits(x), yn = all_digits(y);
        int c = 0;
        if (xn && yn) c = compare_numeric_text(x, y);
        else if (xn != yn) c = xn ? -1 : 1;  // numeric identifiers rank below the others
        else c = x < y ? -1 : (x > y ? 1 : 0);  // ASCII order
        if (c) return c;
    }
    // With all shared identifiers equal, the longer list ranks higher: 1.0.0-alpha is below
    // 1.0.0-alpha.1.
    return cmp(a.pre_release.size(), b.pre_release.size());
}

bool is_newer_version(std::string_view candidate, std::string_view running) {
    auto a = parse_semver(trim_unicode_whitespace(candidate));
    auto b = parse_semver(trim_unicode_whitespace(running));
    if (!a || !b) return false;
    return compare_semver(*a, *b) > 0;
}

}  // namespace tolvek
