// What the machine offers: the capabilities (PUT {prefix}/capabilities,
// answered by a `CapabilityAck`) and the benchmark submission (POST
// {prefix}/benchmarks, answered by a `BenchmarkResult`). The operations are
// `GatewayClient::put_capabilities` and `GatewayClient::post_benchmark`
// (gateway.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway.hpp"
#include "json.hpp"
#include "tickets.hpp"

namespace tolvek {

// Every member is always written; an absent optional value as null.
struct CapabilitiesRequest {
    std::optional<std::string> tier;
    std::optional<std::uint32_t> vram_gb;
    std::vector<Package> packages;
    std::vector<std::string> task_groups;
    std::string region;
    std::optional<std::string> active_hours;
    std::string app_version;
};

std::string capabilities_body(const CapabilitiesRequest& request);

struct CapabilityAck {
    bool accepted = false;
    std::string min_version;
    std::string status;
};

// The five score texts of a benchmark, written as the members "A" to "E".
struct BenchmarkScores {
    std::string a;
    std::string b;
    std::string c;
    std::string d;
    std::string e;
};

// An absent optional member is left out. `signature` is the benchmark's own
// signature over its report, passed on unchanged.
struct BenchmarkSubmission {
    std::optional<std::string> gpu_model;
    std::optional<std::uint32_t> vram_gb;
    BenchmarkScores scores;
    std::string signature;
};

struct BenchmarkResult {
    bool verified = false;
    std::optional<std::string> tier;
};

}  // namespace tolvek

namespace tolvek::json {

template <> struct record<CapabilityAck> {
    static constexpr std::string_view name = "CapabilityAck";
    static constexpr auto members = std::to_array<Member<CapabilityAck>>({
        field<&CapabilityAck::accepted>("accepted"),
        field<&CapabilityAck::min_version>("min_version", Presence::Default),
        field<&CapabilityAck::status>("status", Presence::Default),
    });
};

template <> struct record<BenchmarkScores> {
    static constexpr std::string_view name = "BenchmarkScores";
    static constexpr auto members = std::to_array<Member<BenchmarkScores>>({
        field<&BenchmarkScores::a>("A"),
        field<&BenchmarkScores::b>("B"),
        field<&BenchmarkScores::c>("C"),
        field<&BenchmarkScores::d>("D"),
        field<&BenchmarkScores::e>("E"),
    });
};

template <> struct record<BenchmarkSubmission> {
    static constexpr std::string_view name = "BenchmarkSubmission";
    static constexpr auto members = std::to_array<Member<BenchmarkSubmission>>({
        field<&BenchmarkSubmission::gpu_model>("gpu_model", Presence::Default, NoneAs::Omitted),
        field<&BenchmarkSubmission::vram_gb>("vram_gb", Presence::Default, NoneAs::Omitted),
        field<&BenchmarkSubmission::scores>("scores"),
        field<&BenchmarkSubmission::signature>("signature"),
    });
};

template <> struct record<BenchmarkResult> {
    static constexpr std::string_view name = "BenchmarkResult";
    static constexpr auto members = std::to_array<Member<BenchmarkResult>>({
        field<&BenchmarkResult::verified>("verified"),
        field<&BenchmarkResult::tier>("tier", Presence::Default),
    });
};

}  // namespace tolvek::json
