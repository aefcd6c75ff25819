// The node's exact number paths against the full reader, byte for byte.
//
// The input read as text: `parse_double` must give what the full reader
// (std::from_chars) gives, the same end, the same error and the same bits.
// The input read as a mantissa and a count of places: `exact_long_decimal`,
// when it gives a value, must give the bits the full reader gives for the
// decimal written out.
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "numbers.hpp"

using namespace tolvek;

namespace {

void same(std::string_view text) {
    double fast = 0, full = 0;
    const auto a = parse_double(text, fast);
    const auto b = parse_double_full(text, full);
    if (a.ec != b.ec || a.ptr != b.ptr) std::abort();
    if (a.ec == std::errc{} && std::bit_cast<std::uint64_t>(fast) != std::bit_cast<std::uint64_t>(full)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    same(std::string_view(reinterpret_cast<const char*>(data), size));

    if (size < 10) return 0;
    std::uint64_t mantissa = 0;
    std::memcpy(&mantissa, data, sizeof mantissa);
    const int places = data[8] % 24;
    const bool negative = data[9] & 1;
    double value = 0;
    if (!exact_long_decimal(mantissa, places, negative, value)) return 0;
    // The same decimal written out: digits, the point `places` from the end.
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, mantissa);
    std::string text(digits, written.ptr);
    while (text.size() <= static_cast<std::size_t>(places)) text.insert(text.begin(), '0');
    text.insert(text.end() - places, '.');
    if (negative) text.insert(text.begin(), '-');
    double full = 0;
    const auto read = parse_double_full(text, full);
    if (read.ec != std::errc{} || std::bit_cast<std::uint64_t>(value) != std::bit_cast<std::uint64_t>(full)) std::abort();
    same(text);
    return 0;
}
