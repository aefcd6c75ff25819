#include "numbers.hpp"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <string>

#if !defined(__cpp_lib_to_chars) && defined(_LIBCPP_VERSION)
#include <clocale>
#include <cstdlib>
#include <locale.h>
#define TOLVEK_NO_FLOAT_FROM_CHARS 1
#endif

namespace tolvek {

namespace {

// The common short decimal (at most 19 digits, whose value below 2^53 is
// scaled by at most 10^22) read exactly (exact_short_decimal). Anything
// else is left to the full reader (false).
bool read_short_decimal(std::string_view text, double& value, std::size_t& used) noexcept {
    const char* p = text.data();
    const char* const end = p + text.size();
    const bool negative = p < end && *p == '-';
    p += negative;
    const auto digit = [&end](const char* at) { return at < end && *at >= '0' && *at <= '9'; };
    if (!digit(p)) return false;
    std::uint64_t mantissa = 0;
    int digits = 0;
    for (; digit(p); ++p, ++digits) mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
    int exponent = 0;
    if (p < end && *p == '.') {
        ++p;
        if (!digit(p)) return false;
        for (; digit(p); ++p, ++digits, --exponent) mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
    }
    if (digits > 19) return false;  // the digits may not fit
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        const bool exponent_negative = p < end && *p == '-';
        p += p < end && (*p == '-' || *p == '+');
        if (!digit(p)) return false;
        int written = 0;
        for (; digit(p); ++p) {
            if (written > 1000) return false;
            written = written * 10 + (*p - '0');
        }
        exponent += exponent_negative ? -written : written;
    }
    if (!exact_short_decimal(mantissa, exponent, negative, value)) return false;
    used = static_cast<std::size_t>(p - text.data());
    return true;
}

}  // namespace

std::from_chars_result parse_double(std::string_view text, double& value) noexcept {
    if (std::size_t used = 0; read_short_decimal(text, value, used)) return {text.data() + used, std::errc{}};
#ifndef TOLVEK_NO_FLOAT_FROM_CHARS
    return std::from_chars(text.data(), text.data() + text.size(), value);
#else
    // libc++ before 20 has no floating-point from_chars: read with strtod in
    // the fixed "C" locale, over the JSON number syntax only.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    std::size_t n = 0;
    auto digits = [&] {
        std::size_t start = n;
        while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
        return n > start;
    };
    if (n < text.size() && text[n] == '-') ++n;
    if (!digits()) return {text.data(), std::errc::invalid_argument};
    if (n < text.size() && text[n] == '.') {
        std::size_t dot = n++;
        if (!digits()) n = dot;
    }
    if (n < text.size() && (text[n] == 'e' || text[n] == 'E')) {
        std::size_t e = n++;
        if (n < text.size() && (text[n] == '+' || text[n] == '-')) ++n;
        if (!digits()) n = e;
    }
    std::string copy(text.substr(0, n));
    errno = 0;
    double v = strtod_l(copy.c_str(), nullptr, c_locale);
    // Like from_chars: subnormal results are values; only a result that
    // overflowed or vanished to zero is out of range.
    if (errno == ERANGE && (v == 0 || std::isinf(v))) return {text.data() + n, std::errc::result_out_of_range};
    value = v;
    return {text.data() + n, std::errc{}};
#endif
}

}  // namespace tolvek
