/*
 * Writes a heartbeat request as a compact JSON body, posts it through the client under its usual
 * request timeout, and hands back either the decoded acknowledgement or a gateway error.
 */
#include "gateway_heartbeat.hpp"

namespace tolvek {

std::string_view heartbeat_state_word(HeartbeatState state) {
    switch (state) {
        case HeartbeatState::Idle: return "idle";
        case HeartbeatState::Busy: return "busy";
        case HeartbeatState::Paused: return "paused";
        case HeartbeatState::Throttled: return "throttled";
    }
    // Reached only by a value outside the four enumerators, such as one cast from an integer; it
    // then reads as idle.
    return "idle";
}

std::string heartbeat_body(const HeartbeatRequest& request) {
    json::Writer w;
    w.begin_object();
    w.key("seq");
    w.unsigned_number(request.seq);
    w.key("state");
    w.string(heartbeat_state_word(request.state));
    // Tests presence, not value: a reading of 0 is still written.
    if (request.gpu_temp_c) {
        w.key("gpu_temp_c");
        w.signed_number(*request.gpu_temp_c);
    }
    w.key("queue_depth");
    w.unsigned_number(std::uint64_t{request.queue_depth});
    w.key("pending_results");
    w.unsigned_number(std::uint64_t{request.pending_results});
    w.end_object();
    return w.take();
}

std::expected<HeartbeatAck, GatewayError> GatewayClient::post_heartbeat(const HeartbeatRequest& request) const {
    return exchange_record<HeartbeatAck>(*this, signed_json_request("POST", std::string(gateway_path_prefix) + "/heartbeat",
                                                                     heartbeat_body(request), request_timeout()));
}

}  // namespace tolvek
