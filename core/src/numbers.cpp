#include "numbers.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace tolvek {

namespace {

using u128 = unsigned __int128;

constexpr auto powers_of_ten = [] {
    std::array<u128, 22> out{};
    u128 p = 1;
    for (auto& v : out) {
        v = p;
        p *= 10;
    }
    return out;
}();

int bit_length(u128 v) noexcept {
    const auto high = static_cast<std::uint64_t>(v >> 64);
    if (high) return 128 - std::countl_zero(high);
    return 64 - std::countl_zero(static_cast<std::uint64_t>(v));
}

// The common decimal of at most 19 digits read exactly (exact_short_decimal,
// then exact_long_decimal). Anything else is left to the full reader
// (false).
bool read_short_decimal(std::string_view text, double& value, std::size_t& used) noexcept {
    const ScannedDecimal number = scan_decimal(text.data(), text.data() + text.size());
    if (!number.end || number.digits > 19) return false;  // cut short, or the digits may not fit
    if (!exact_short_decimal(number.mantissa, number.exponent, number.negative, value) &&
        !(number.exponent < 0 && exact_long_decimal(number.mantissa, -number.exponent, number.negative, value)))
        return false;
    used = static_cast<std::size_t>(number.end - text.data());
    return true;
}

}  // namespace

bool exact_long_decimal(std::uint64_t mantissa, int places, bool negative, double& value) noexcept {
    if (mantissa <= (std::uint64_t{1} << 53) || places < 1 || places > 21) return false;
    const u128 scale = powers_of_ten[static_cast<std::size_t>(places)];
    // Within two units in the last place of the quotient: at most one
    // rounding of the mantissa and one of the division.
    double guess = static_cast<double>(mantissa) / static_cast<double>(scale);
    for (int moves = 0; moves <= 2; ++moves) {
        // guess = m x 2^e, m a whole number of 53 bits (normal: a mantissa
        // between 2^53 and 2^64 over 10^1 to 10^21 lies between 2^-17 and
        // 2^61).
        const auto bits = std::bit_cast<std::uint64_t>(guess);
        const int biased = static_cast<int>(bits >> 52);
        const std::uint64_t m = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
        const int e = biased - 1075;
        // The unit below a power of two is half the one above it.
        if (m == (std::uint64_t{1} << 52) || e >= 0) return false;
        // guess is the nearest when mantissa / scale lies strictly within
        // (m - 1/2) 2^e .. (m + 1/2) 2^e, that is 2 mantissa 2^-e within
        // scale (2m - 1) .. scale (2m + 1), all below 2^128.
        if (bit_length(mantissa) + 1 - e > 127) return false;
        const u128 twice = static_cast<u128>(mantissa) << (1 - e);
        const u128 low = scale * (2 * m - 1);
        const u128 high = scale * (2 * m + 1);
        if (twice > low && twice < high) {
            value = negative ? -guess : guess;
            return true;
        }
        if (twice == low || twice == high) return false;  // an exact tie
        guess = std::nextafter(guess, twice < low ? 0.0 : std::numeric_limits<double>::infinity());
    }
    return false;
}

std::from_chars_result parse_double_full(std::string_view text, double& value) noexcept {
    return std::from_chars(text.data(), text.data() + text.size(), value);
}

std::from_chars_result parse_double(std::string_view text, double& value) noexcept {
    if (std::size_t used = 0; read_short_decimal(text, value, used)) return {text.data() + used, std::errc{}};
    return parse_double_full(text, value);
}


}  // namespace tolvek
