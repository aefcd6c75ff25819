// Feeds arbitrary candles to the T-CORE@1 computation: the first byte picks
// the style and whether positioning is present, then every 40 bytes are one
// candle's open, high, low and close as raw doubles (any bit pattern: NaN,
// infinities, subnormals, negative zero) and its volume. Nothing may crash or
// trip a sanitizer; an empty list is the only failure; the outcome, its hash
// and its output document must be the same when computed twice, and the
// document must be all finite numbers.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "json.hpp"
#include "tcore_result.hpp"
#include "tcore_rules.hpp"

using namespace tolvek;

namespace {

double read_double(const std::uint8_t* p) {
    double v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

bool all_finite(const nlohmann::json& value) {
    if (value.is_number_float()) return std::isfinite(value.get<double>());
    if (value.is_structured())
        for (const auto& item : value)
            if (!all_finite(item)) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 + 2 * sizeof(double)) return 0;
    const std::uint8_t head = data[0];
    const auto style = static_cast<TradeStyle>(head & 3);
    std::optional<Positioning> positioning;
    if (head & 4) positioning = Positioning{read_double(data + 1), read_double(data + 9)};
    std::vector<Candle> candles;
    for (std::size_t at = 17, i = 0; at + 40 <= size; at += 40, ++i) {
        const std::uint8_t* p = data + at;
        candles.push_back(Candle{static_cast<std::int64_t>(i), read_double(p), read_double(p + 8),
                                 read_double(p + 16), read_double(p + 24), read_double(p + 32)});
    }
    auto first = tcore_compute("FUZZ", style, positioning, candles);
    if (!first) {
        if (!candles.empty()) __builtin_trap();
        return 0;
    }
    auto second = tcore_compute("FUZZ", style, positioning, candles);
    const std::string hash = tcore_output_hash(*first);
    const nlohmann::json doc = tcore_output_document(*first);
    if (hash.size() != 64 || hash != tcore_output_hash(*second)) __builtin_trap();
    if (json::to_compact(doc) != json::to_compact(tcore_output_document(*second))) __builtin_trap();
    // Inside the input domain every computed number is finite; outside it
    // the document carries no numbers but the candle index.
    if (!all_finite(doc)) __builtin_trap();
    return 0;
}
