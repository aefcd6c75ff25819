#include "rfc3339.hpp"

#include <cstdint>

namespace tolvek {

namespace {

// A decimal integer piece: an optional leading "+", then one or more ASCII
// digits. Values beyond every range the reader accepts saturate, so they are
// refused by the range checks rather than wrapping.
std::optional<std::int64_t> decimal(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        if (v < 1'000'000'000) v = v * 10 + (c - '0');
    }
    return v;
}

// The first three pieces of `text` cut at `separator`; none when it has
// fewer. Later pieces are not looked at.
bool first_three(std::string_view text, char separator, std::string_view (&out)[3]) {
    for (int i = 0; i < 3; ++i) {
        const auto cut = text.find(separator);
        if (i < 2 && cut == std::string_view::npos) return false;
        out[i] = text.substr(0, cut);
        if (cut != std::string_view::npos) text.remove_prefix(cut + 1);
    }
    return true;
}

// Days from 1970-01-01 to the first of the given month (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, std::int64_t m) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool two_digits(std::string_view s, std::int64_t& out) {
    if (s.size() != 2 || s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9') return false;
    out = (s[0] - '0') * 10 + (s[1] - '0');
    return true;
}

}  // namespace

std::optional<u128> parse_rfc3339_ms(std::string_view text) {
    if (text.empty()) return std::nullopt;

    // Zone: "Z"/"z", or "+hh:mm"/"-hh:mm" as the last six characters.
    std::int64_t offset_ms = 0;
    std::string_view body;
    if (text.back() == 'Z' || text.back() == 'z') {
        body = text.substr(0, text.size() - 1);
    } else {
        if (text.size() < 6) return std::nullopt;
        const std::string_view zone = text.substr(text.size() - 6);
        std::int64_t hours = 0;
        std::int64_t minutes = 0;
        if ((zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
        if (!two_digits(zone.substr(1, 2), hours) || !two_digits(zone.substr(4, 2), minutes)) return std::nullopt;
        if (hours > 23 || minutes > 59) return std::nullopt;
        offset_ms = (hours * 60 + minutes) * 60'000;
        if (zone[0] == '+') offset_ms = -offset_ms;
        body = text.substr(0, text.size() - 6);
    }

    const auto t = body.find('T');
    if (t == std::string_view::npos) return std::nullopt;
    const std::string_view date = body.substr(0, t);
    std::string_view time = body.substr(t + 1);

    std::string_view d[3];
    if (!first_three(date, '-', d)) return std::nullopt;
    const auto year = decimal(d[0]);
    const auto month = decimal(d[1]);
    const auto day = decimal(d[2]);
    if (!year || !month || !day) return std::nullopt;

    std::string_view fraction;
    if (const auto dot = time.find('.'); dot != std::string_view::npos) {
        fraction = time.substr(dot + 1);
        time = time.substr(0, dot);
    }
    std::string_view c[3];
    if (!first_three(time, ':', c)) return std::nullopt;
    const auto hour = decimal(c[0]);
    const auto minute = decimal(c[1]);
    const auto second = decimal(c[2]);
    if (!hour || !minute || !second) return std::nullopt;

    if (*year < 1970 || *year > 9999 || *month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 ||
        *minute > 59 || *second > 60)
        return std::nullopt;

    // Milliseconds: the fraction padded with "0" to three characters; its
    // first three must be digits, the rest is not looked at.
    std::int64_t millis = 0;
    if (!fraction.empty()) {
        for (std::size_t i = 0; i < 3; ++i) {
            const char ch = i < fraction.size() ? fraction[i] : '0';
            if (ch < '0' || ch > '9') return std::nullopt;
            millis = millis * 10 + (ch - '0');
        }
    }

    const std::int64_t days = days_from_civil(*year, *month) + (*day - 1);
    const std::int64_t total = (((days * 24 + *hour) * 60 + *minute) * 60 + *second) * 1000 + millis + offset_ms;
    if (total < 0) return std::nullopt;
    return static_cast<u128>(total);
}

}  // namespace tolvek
