#include "numbers.hpp"

#include <cerrno>
#include <cmath>
#include <string>

#if !defined(__cpp_lib_to_chars) && defined(_LIBCPP_VERSION)
#include <clocale>
#include <cstdlib>
#include <locale.h>
#define TOLVEK_NO_FLOAT_FROM_CHARS 1
#endif

namespace tolvek {

std::from_chars_result parse_double(std::string_view text, double& value) noexcept {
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
