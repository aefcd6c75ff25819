// A table of T-CORE@1 inputs for tests and their independent reference:
// deterministic candle series (integer random walks scaled to prices) shaped
// to reach every rule branch, every positioning block, the size thresholds,
// flat runs and every input-domain fault.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "snapshot.hpp"

namespace tolvek::test {

struct TcoreCase {
    std::string id;
    std::string market;
    TradeStyle style = TradeStyle::Scalp;
    std::optional<Positioning> positioning;
    std::vector<Candle> candles;

    // What the case was built to show ("" = no candidate / not blocked).
    std::string expect_rule;
    std::string expect_direction;
    std::string expect_blocked;
    std::string expect_invalid;  // "reason:index" for input-domain faults
};

// The whole table, always the same.
std::vector<TcoreCase> tcore_cases();

// A random walk of `count` candles around `start_price` (for benchmarks and
// size tests); deterministic for a seed.
std::vector<Candle> tcore_walk(std::uint64_t seed, std::size_t count, double start_price = 42000.0);

// The table as the reference reads it: a JSON array of {"id", "market",
// "style", "positioning", "candles"}, doubles in shortest round-trip form.
std::string tcore_cases_json(const std::vector<TcoreCase>& cases);

}  // namespace tolvek::test
