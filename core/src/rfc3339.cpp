#include "rfc3339.hpp"

#include <charconv>
#include <cstdint>

namespace tolvek {

namespace {

// A piece must be a non-empty run of decimal digits.
std::optional<std::int64_t> decimal(std::string_view s) {
    if (s.empty() || s.size() > 18) return std::nullopt;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::int64_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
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

}  // namespace

std::optional<u128> parse_rfc3339_ms(std::string_view text) {
    if (text.empty()) return std::nullopt;
    auto t = text.find('T');
    if (t == std::string_view::npos) return std::nullopt;

    std::int64_t offset_s = 0;
    std::string_view rest = text.substr(t + 1);
    if (!rest.empty() && (rest.back() == 'Z' || rest.back() == 'z')) {
        rest.remove_suffix(1);
    } else if (rest.size() >= 6) {
        std::string_view off = rest.substr(rest.size() - 6);
        if ((off[0] != '+' && off[0] != '-') || off[3] != ':') return std::nullopt;
        auto oh = decimal(off.substr(1, 2));
        auto om = decimal(off.substr(4, 2));
        if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
        offset_s = (*oh * 60 + *om) * 60;
        if (off[0] == '-') offset_s = -offset_s;
        rest.remove_suffix(6);
    } else {
        return std::nullopt;
    }

    // Date: year-month-day.
    std::string_view date = text.substr(0, t);
    auto d1 = date.find('-');
    if (d1 == std::string_view::npos) return std::nullopt;
    auto d2 = date.find('-', d1 + 1);
    if (d2 == std::string_view::npos || date.find('-', d2 + 1) != std::string_view::npos) return std::nullopt;
    auto year = decimal(date.substr(0, d1));
    auto month = decimal(date.substr(d1 + 1, d2 - d1 - 1));
    auto day = decimal(date.substr(d2 + 1));
    if (!year || !month || !day) return std::nullopt;
    if (*year < 1970 || *year > 9999 || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;

    // Time: clock[.fraction].
    std::string_view clock = rest;
    std::string_view fraction;
    if (auto dot = rest.find('.'); dot != std::string_view::npos) {
        clock = rest.substr(0, dot);
        fraction = rest.substr(dot + 1);
    }
    auto c1 = clock.find(':');
    if (c1 == std::string_view::npos) return std::nullopt;
    auto c2 = clock.find(':', c1 + 1);
    if (c2 == std::string_view::npos || clock.find(':', c2 + 1) != std::string_view::npos) return std::nullopt;
    auto hour = decimal(clock.substr(0, c1));
    auto minute = decimal(clock.substr(c1 + 1, c2 - c1 - 1));
    auto second = decimal(clock.substr(c2 + 1));
    if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

    std::int64_t millis = 0;
    if (auto dot = rest.find('.'); dot != std::string_view::npos) {
        // Padded with "0" to three characters, the first three give the
        // milliseconds; whatever follows them is ignored.
        std::string ms(fraction.substr(0, 3));
        ms.resize(3, '0');
        auto value = decimal(ms);
        if (!value) return std::nullopt;
        millis = *value;
    }

    const std::int64_t days = days_from_civil(*year, *month) + (*day - 1);
    const std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_s;
    const std::int64_t total = seconds * 1000 + millis;
    if (total < 0) return std::nullopt;
    return static_cast<u128>(total);
}

}  // namespace tolvek
