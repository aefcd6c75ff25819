// Locale-independent number text. GTK sets the process locale, and a decimal
// comma must never change what the node reads or hashes.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace tolvek {

// A decimal number's parts as written at the start of a text: "-"?, digits,
// then optionally "." and digits, then optionally "e" or "E", a sign and
// digits. Both the number reader below and the JSON reader's fast path scan
// numbers with it.
struct ScannedDecimal {
    const char* end = nullptr;   // past the number; null when it is cut short or there is none
    std::uint64_t mantissa = 0;  // every digit, as one whole number (exact for at most 19 digits)
    int digits = 0;              // how many digits the mantissa holds, leading zeros included
    int exponent = 0;            // the mantissa's power of ten: the written exponent less the
                                 // fraction's digits (a written exponent saturates at 100000)
    bool negative = false;
    bool leading_zero = false;   // the whole part has two or more digits and starts with "0"
    bool fraction = false;       // a "." part is written
    bool exponent_written = false;
};

inline ScannedDecimal scan_decimal(const char* p, const char* const end) noexcept {
    const auto digit = [end](const char* at) { return at < end && *at >= '0' && *at <= '9'; };
    ScannedDecimal out;
    out.negative = p < end && *p == '-';
    p += out.negative;
    if (!digit(p)) return out;
    out.leading_zero = *p == '0' && digit(p + 1);
    for (; digit(p); ++p, ++out.digits) out.mantissa = out.mantissa * 10 + static_cast<unsigned>(*p - '0');
    if (p < end && *p == '.') {
        out.fraction = true;
        ++p;
        if (!digit(p)) return out;
        for (; digit(p); ++p, ++out.digits, --out.exponent)
            out.mantissa = out.mantissa * 10 + static_cast<unsigned>(*p - '0');
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        out.exponent_written = true;
        ++p;
        const bool exponent_negative = p < end && *p == '-';
        p += p < end && (*p == '-' || *p == '+');
        if (!digit(p)) return out;
        int written = 0;
        for (; digit(p); ++p)
            if (written < 100000) written = written * 10 + (*p - '0');
        out.exponent += exponent_negative ? -written : written;
    }
    out.end = p;
    return out;
}

// `value` in decimal digits.
inline std::string decimal(std::uint64_t value) {
    char digits[20];
    const auto written = std::to_chars(digits, digits + sizeof digits, value);
    return std::string(digits, written.ptr);
}

// Reads a double from the start of `text` like std::from_chars (general
// format): returns the end of the number and errc::result_out_of_range when
// the value overflows or underflows.
std::from_chars_result parse_double(std::string_view text, double& value) noexcept;

// The same, for a caller that already knows no exact path below takes the
// text: the full reader alone.
std::from_chars_result parse_double_full(std::string_view text, double& value) noexcept;

// The double nearest to (-1 if negative) x mantissa x 10^-places (ties to
// even, as std::from_chars reads it) for a mantissa above 2^53 and 1 to 21
// places, when integer arithmetic proves it: a first guess from one IEEE
// division is checked against the exact decimal value, and moved by a unit
// in the last place while it is not the nearest. False (nothing proven: an
// exact tie, a guess on a power of two, or a guess still off after two
// moves) leaves the value to the full reader.
bool exact_long_decimal(std::uint64_t mantissa, int places, bool negative, double& value) noexcept;

// The double nearest to (-1 if negative) x mantissa x 10^exponent when one
// IEEE operation gives it exactly: the mantissa at most 2^53 and the
// exponent within -22..22 (both factors are then exact doubles, and a single
// multiplication or division rounds correctly). False otherwise.
inline bool exact_short_decimal(std::uint64_t mantissa, int exponent, bool negative, double& value) noexcept {
    constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (mantissa > (std::uint64_t{1} << 53) || exponent < -22 || exponent > 22) return false;
    const auto m = static_cast<double>(mantissa);
    const double magnitude = exponent < 0 ? m / powers[-exponent] : m * powers[exponent];
    value = negative ? -magnitude : magnitude;
    return true;
}

}  // namespace tolvek
