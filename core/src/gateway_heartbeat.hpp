// The heartbeat: POST {prefix}/heartbeat with a `HeartbeatRequest`, answered
// by a `HeartbeatAck` (when to send the next one, the roles granted, the
// gateway's time and commands for the node). The operation is
// `GatewayClient::post_heartbeat` (gateway.hpp).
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

enum class HeartbeatState : std::uint8_t { Idle, Busy, Paused, Throttled };

// "idle", "busy", "paused", "throttled".
std::string_view heartbeat_state_word(HeartbeatState state);

struct HeartbeatRequest {
    std::uint64_t seq = 0;
    HeartbeatState state = HeartbeatState::Idle;
    std::optional<std::int32_t> gpu_temp_c;  // left out when none
    std::uint32_t queue_depth = 0;
    std::uint32_t pending_results = 0;
};

// The compact body: seq, state, gpu_temp_c (only when known), queue_depth,
// pending_results.
std::string heartbeat_body(const HeartbeatRequest& request);

struct HeartbeatAck {
    std::uint64_t next_heartbeat_s = 0;
    std::vector<std::string> commands;
    std::optional<std::string> server_time;
    std::optional<Roles> roles;
};

}  // namespace tolvek

template <> struct tolvek::json::record<tolvek::HeartbeatAck> {
    static constexpr std::string_view name = "HeartbeatAck";
    static constexpr auto members = std::to_array<Member<HeartbeatAck>>({
        field<&HeartbeatAck::next_heartbeat_s>("next_heartbeat_s"),
        field<&HeartbeatAck::commands>("commands", Presence::Default),
        field<&HeartbeatAck::server_time>("server_time", Presence::Default),
        field<&HeartbeatAck::roles>("roles", Presence::Default),
    });
};
