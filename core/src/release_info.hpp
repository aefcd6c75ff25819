// The gateway's description of the newest release on one platform channel,
// the reply of the release check. The reader checks form, not meaning; the
// node never writes this record to the gateway.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"

namespace tolvek {

struct ReleaseInfo {
    std::string latest;
    std::string minimum;
    std::string channel;
    std::string download_url;
    std::string sha256;
    std::optional<std::uint32_t> rollout_pct;
    std::optional<std::uint64_t> size_bytes;
    std::optional<std::string> notes;

    bool operator==(const ReleaseInfo&) const = default;
};

template <>
struct json::record<ReleaseInfo> {
    static constexpr std::string_view name = "ReleaseInfo";
    static constexpr auto members = std::to_array<json::Member<ReleaseInfo>>({
        json::field<&ReleaseInfo::latest>("latest"),
        json::field<&ReleaseInfo::minimum>("minimum"),
        json::field<&ReleaseInfo::channel>("channel"),
        json::field<&ReleaseInfo::download_url>("download_url"),
        json::field<&ReleaseInfo::sha256>("sha256"),
        json::field<&ReleaseInfo::rollout_pct>("rollout_pct", json::Presence::Default),
        json::field<&ReleaseInfo::size_bytes>("size_bytes", json::Presence::Default),
        json::field<&ReleaseInfo::notes>("notes", json::Presence::Default),
    });
};

// Reads a whole reply body.
std::expected<ReleaseInfo, json::Error> read_release_info(std::string_view text);

}  // namespace tolvek
