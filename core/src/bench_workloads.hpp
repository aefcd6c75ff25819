// The CPU benchmark's three workloads and the machine facts the benchmark
// command looks at before it starts.
//
// Every workload is fixed and deterministic: its hash depends only on the
// workload, never on the machine, the compiler or the process locale, so the
// network can compare the hashes of different machines. Floating-point work is
// IEEE 754 double precision, one rounding per written operation, in the
// written order (the build keeps -ffp-contract=off, so no fused multiply-add).
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvek {

// The workload ids, in the order they run.
inline constexpr std::string_view bench_id_indicators = "cpu.indicators";
inline constexpr std::string_view bench_id_signal_hash = "cpu.signal_hash";
inline constexpr std::string_view bench_id_canonical_json = "cpu.canonical_json";
inline constexpr std::array<std::string_view, 3> bench_workload_ids = {
    bench_id_indicators, bench_id_signal_hash, bench_id_canonical_json};

// "cpu.indicators": 400,000 synthetic prices, two exponential averages and a
// smoothed RSI; every 97th step is sampled as text and the text is hashed.
std::string bench_indicators();
// "cpu.signal_hash": 64 chained SHA-256 rounds over 1 MiB each.
std::string bench_signal_hash();
// "cpu.canonical_json": 20,000 small JSON objects in canonical JSON, hashed
// as one stream.
std::string bench_canonical_json();

// The sampled text of "cpu.indicators" (what its hash is taken over).
std::string bench_indicators_text();
// The canonical JSON text of object `i` of "cpu.canonical_json".
std::string bench_canonical_json_object(std::uint64_t i);

// Appends `value` in fixed notation with exactly six digits after the point:
// correctly rounded (ties to even), "-" before a negative value (negative
// zero included), never an exponent, never a locale's separator.
void append_fixed6(std::string& out, double value);
std::string fixed6(double value);

// ---- power supply ----------------------------------------------------------------

// Where the kernel lists the power supplies.
inline constexpr std::string_view power_supply_dir = "/sys/class/power_supply";

// Whether the machine runs on battery: true when no mains supply is online
// and the last listed battery is discharging; false when a mains supply is
// online or the last battery is not discharging; none when the folder cannot
// be listed or lists no battery and no online mains supply.
std::optional<bool> on_battery(const std::filesystem::path& root = std::filesystem::path(power_supply_dir));

// The same decision over entries named in the order given (the folder's
// listing order in `on_battery`).
std::optional<bool> power_supply_answer(const std::filesystem::path& root, std::span<const std::string> entries);

}  // namespace tolvek
