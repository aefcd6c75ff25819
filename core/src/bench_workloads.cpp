/*
 * Computes three fixed CPU workloads as SHA-256 hex texts and answers whether the machine runs on
 * battery. The workloads build their input from constants, so a change to a constant, the order of
 * operations or the text layout changes the hash. The first samples a numeric series as text, the
 * second chains digests, the third streams JSON texts into one hasher. The battery check is
 * separate: it lists the supply folder, then decides from small attribute files.
 */
#include "bench_workloads.hpp"

#include <charconv>
#include <cstdint>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "canonical.hpp"
#include "crypto.hpp"
#include "state_file.hpp"

namespace tolvek {

// ---- fixed notation ----------------------------------------------------------------------

void append_fixed6(std::string& out, double value) {
    // The largest double has 309 integral digits; with the sign, the point
    // and six decimals this fits.
    char buffer[352];
    // The error code needs no test: the longest output is 1 + 309 + 1 + 6 = 317 characters.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
    out.append(buffer, result.ptr);
}

std::string fixed6(double value) {
    std::string out;
    append_fixed6(out, value);
    return out;
}

// ---- "cpu.indicators" ----------------------------------------------------------------------

namespace {

constexpr std::size_t indicator_prices = 400'000;
constexpr std::size_t indicator_sample_every = 97;

// max(x, 0.0) as the workload defines it: 0.0 unless x is greater.
inline double positive_part(double x) { return x > 0.0 ? x : 0.0; }

// e = (e * a) + (price * b) over all prices, e starting at the first price.
// Both products are rounded before the sum (no fused multiply-add).
void ema(const std::vector<double>& prices, double a, double b, std::vector<double>& out) {
    // Needs at least one price. The first step blends the first price with itself, and as the two
    // weights add up to 1, the average starts at about that price.
    out.resize(prices.size());
    double e = prices[0];
    for (std::size_t k = 0; k < prices.size(); ++k) {
        const double left = e * a;
        const double right = prices[k] * b;
        e = left + right;
        out[k] = e;
    }
}

}  // namespace

std::string bench_indicators_text() {
    std::vector<double> prices(indicator_prices);
    std::uint64_t s = 0x9e3779b97f4a7c15ULL;
    double p = 100.0;
    for (std::size_t k = 0; k < indicator_prices; ++k) {
        // Unsigned arithmetic wraps modulo 2^64, so the sequence is the same everywhere.
        s = s * 0x5851f42d4c957f2dULL + 0x14057b7ef767814fULL;
        // Keeps the top 31 bits, which a double holds exactly. The steps below map them to a
        // factor from 0.99 up to just under 1.01: r = 2^30 gives 0.5, then 0, 0 and 1.0, leaving
        // the price unchanged. Merging the statements could change the rounding.
        const std::uint64_t r = s >> 33;
        double x = static_cast<double>(r);
        x = x * 0x1p-31;
        x = x + (-0.5);
        x = x * 0.02;
        x = x + 1.0;
        p = p * x;
        prices[k] = p;
    }

    std::vector<double> ema12;
    std::vector<double> ema26;
    // The weight of the new price is 2 / (n + 1): 2/13 for n = 12, and 2/27 for n = 26 below.
    ema(prices, 11.0 / 13.0, 2.0 / 13.0, ema12);
    ema(prices, 25.0 / 27.0, 2.0 / 27.0, ema26);

    std::string text;
    text.reserve((indicator_prices / indicator_sample_every + 1) * 40);
    double g = 0.0;
    double l = 0.0;
    for (std::size_t i = 0; i + 1 < indicator_prices; ++i) {
        const double d = prices[i + 1] - prices[i];
        // Both averages start at 0 and take in one fourteenth of each change. A first rise of 1.4
        // makes g about 0.1 and leaves l at 0.
        g = ((g * 13.0) + positive_part(d)) / 14.0;
        l = ((l * 13.0) + positive_part(-d)) / 14.0;
        // With no loss so far the ratio would divide by zero, so the value is set to 100. Equal
        // averages give 50, and g three times l gives 75.
        const double rsi = l == 0.0 ? 100.0 : 100.0 - 100.0 / ((g / l) + 1.0);
        // The first sample falls at i = 96 and uses the averages at index 97. The 399,999 steps
        // give 4,123 samples, each ended by a semicolon that is hashed too.
        if ((i + 1) % indicator_sample_every == 0) {
            append_fixed6(text, ema12[i + 1]);
            text += ',';
            append_fixed6(text, ema26[i + 1]);
            text += ',';
            append_fixed6(text, rsi);
            text += ';';
        }
    }
    return text;
}

std::string bench_indicators() { return sha256_hex(bench_indicators_text()); }

// ---- "cpu.signal_hash" ---------------------------------------------------------------------

std::string bench_signal_hash() {
    constexpr std::size_t block_size = 1'048'576;
    const std::vector<std::uint8_t> block(block_size, 0xA5);
    Sha256Digest d{};
    for (std::uint32_t r = 0; r < 64; ++r) {
        // Explicit shifts put the high byte first on any machine: round 1 is 0, 0, 0, 1.
        const std::uint8_t round[4] = {static_cast<std::uint8_t>(r >> 24), static_cast<std::uint8_t>(r >> 16),
                                       static_cast<std::uint8_t>(r >> 8), static_cast<std::uint8_t>(r)};
        Sha256 hasher;
        // Each round hashes the previous digest first, so no round can start before the one before
        // it has finished.
        hasher.update(d);
        hasher.update(round);
        hasher.update(block);
        d = hasher.finish();
    }
    return to_hex(d);
}

// ---- "cpu.canonical_json" ------------------------------------------------------------------

namespace {

nlohmann::json canonical_json_object(std::uint64_t i) {
    nlohmann::json levels = nlohmann::json::object();
    levels["tp"] = nlohmann::json::array({1.5, 2.5});
    levels["sl"] = 1.0;
    levels["be"] = 0.6;
    nlohmann::json value = nlohmann::json::object();
    value["market"] = "BTC-PERP";
    value["style"] = "swing";
    value["i"] = i;
    value["levels"] = std::move(levels);
    // The last element stays a number and cycles from 0 to 6: i = 9 gives 2.
    value["flags"] = nlohmann::json::array({"a", "b", i % 7});
    return value;
}

}  // namespace

std::string bench_canonical_json_object(std::uint64_t i) { return canonical_json(canonical_json_object(i)); }

std::string bench_canonical_json() {
    Sha256 hasher;
    std::string text;
    for (std::uint64_t i = 0; i < 20'000; ++i) {
        text.clear();
        canonical_json(canonical_json_object(i), text);
        // Objects follow each other without a separator, and only one text is held at a time.
        hasher.update(text);
    }
    return to_hex(hasher.finish());
}

// ---- power supply ----------------------------------------------------------------------------

namespace {

// A power-supply attribute with surrounding white space removed; an
// unreadable file is the empty text. Attributes are short: a page at most.
// The entries of the power-supply folder are links into the device tree.
std::string read_attribute(const std::filesystem::path& file) {
    auto read = read_system_file(file, 4096);
    std::string text = read && *read ? std::move(**read) : std::string();
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    // Text of white space only leaves begin equal to end and gives the empty text. Without the
    // trimming, a value ending in a line feed would fail the exact comparisons below.
    return text.substr(begin, end - begin);
}

}  // namespace

// An online mains supply decides at once, even after a discharging battery. Otherwise a later
// battery overwrites an earlier one: "Discharging" followed by "Full" gives false.
std::optional<bool> power_supply_answer(const std::filesystem::path& root, std::span<const std::string> entries) {
    std::optional<bool> answer;
    for (const std::string& entry : entries) {
        const std::filesystem::path supply = root / entry;
        const std::string type = read_attribute(supply / "type");
        if (type == "Mains") {
            if (read_attribute(supply / "online") == "1") return false;
        } else if (type == "Battery") {
            // An unreadable status reads as empty text and so counts as not discharging, rather
            // than as no answer.
            answer = read_attribute(supply / "status") == "Discharging";
        }
    }
    return answer;
}

std::optional<bool> on_battery(const std::filesystem::path& root) {
    std::vector<std::string> entries;
    std::error_code ec;
    std::filesystem::directory_iterator it(root, ec);
    if (ec) return std::nullopt;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        entries.push_back(it->path().filename().string());
    }
    // A failed increment turns the iterator into the end iterator, so the loop can stop before its
    // own test sees the error. Without this check a partial list would be judged as complete.
    if (ec) return std::nullopt;
    return power_supply_answer(root, entries);
}

}  // namespace tolvek
