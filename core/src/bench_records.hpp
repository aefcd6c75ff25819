// The records of the saved benchmark result ("benchmark.json"): the measured
// `BenchReport` with its `BenchItem`s, the gateway's `ServerVerdict`, and the
// two together in `SavedBench`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json.hpp"

namespace tolvek {

struct BenchItem {
    std::string id;
    std::uint64_t measured_ms = 0;
    std::string output_hash;

    bool operator==(const BenchItem&) const = default;
};

struct BenchReport {
    std::string version;
    std::string app_version;
    u128 at_ms = 0;
    std::optional<std::string> cpu;
    std::uint64_t cores = 0;
    std::optional<std::uint32_t> ram_gb;
    std::optional<std::string> gpu_model;
    std::optional<std::uint32_t> vram_gb;
    std::vector<BenchItem> items;

    bool operator==(const BenchReport&) const = default;
};

// The gateway's answer on a report, tagged by "state".
struct ServerVerdict {
    struct Pending {
        std::string reason;
        bool operator==(const Pending&) const = default;
    };
    struct Verified {
        std::optional<std::string> tier;
        bool operator==(const Verified&) const = default;
    };
    struct Mismatch {
        std::optional<std::string> tier;
        bool operator==(const Mismatch&) const = default;
    };

    std::variant<Pending, Verified, Mismatch> value;

    bool operator==(const ServerVerdict&) const = default;
};

struct SavedBench {
    BenchReport report;
    ServerVerdict server;

    bool operator==(const SavedBench&) const = default;
};

// ---- readers and writers -----------------------------------------------------------

// A `BenchReport` in its object form (the four optional members may be
// missing) or its array form (all nine positions required).
bool read_bench_report(json::Reader& r, BenchReport& out);
// A `ServerVerdict`: an object with "state" anywhere in it, or an array whose
// first element is the state and whose second is the variant's member.
bool read_server_verdict(json::Reader& r, ServerVerdict& out);
// The "state" value: a JSON string naming the variant.
bool read_verdict_state(json::Reader& r, std::size_t& variant);

// Writes the member "cores" into the object being written.
void json_pretty_cores_field(json::Writer& w, std::uint64_t cores);

// Writes one `SavedBench` at the writer's position (pretty for the file and
// the support bundle); optional members that are none are written as null.
void write_saved_bench(const SavedBench& saved, json::Writer& w);

// The pretty text of "benchmark.json".
std::string saved_bench_json(const SavedBench& saved);

namespace json {
// The record reader and writer pick these up for members of these kinds.
inline bool read_value(Reader& r, BenchReport& v) { return read_bench_report(r, v); }
inline bool read_value(Reader& r, ServerVerdict& v) { return read_server_verdict(r, v); }
void write_value(Writer& w, const ServerVerdict& v);

template <>
struct record<BenchItem> {
    static constexpr std::string_view name = "BenchItem";
    static constexpr auto members = std::to_array<Member<BenchItem>>({
        field<&BenchItem::id>("id"),
        field<&BenchItem::measured_ms>("measured_ms"),
        field<&BenchItem::output_hash>("output_hash"),
    });
};

template <>
struct record<BenchReport> {
    static constexpr std::string_view name = "BenchReport";
    static constexpr auto members = std::to_array<Member<BenchReport>>({
        field<&BenchReport::version>("version"),
        field<&BenchReport::app_version>("app_version"),
        field<&BenchReport::at_ms>("at_ms"),
        field<&BenchReport::cpu>("cpu", Presence::Default),
        field<&BenchReport::cores>("cores"),
        field<&BenchReport::ram_gb>("ram_gb", Presence::Default),
        field<&BenchReport::gpu_model>("gpu_model", Presence::Default),
        field<&BenchReport::vram_gb>("vram_gb", Presence::Default),
        field<&BenchReport::items>("items"),
    });
};

template <>
struct record<SavedBench> {
    static constexpr std::string_view name = "SavedBench";
    static constexpr auto members = std::to_array<Member<SavedBench>>({
        field<&SavedBench::report>("report"),
        field<&SavedBench::server>("server"),
    });
};
}  // namespace json

}  // namespace tolvek
