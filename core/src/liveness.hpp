// Liveness challenges: the gateway checks that the node is alive and holds
// its key by sending a challenge id and a nonce in its lease grants; the node
// answers at once with a hash binding the challenge, the nonce and its node
// id, signed with the node key.
//
//   answer     = lowercase hex SHA-256 of "tolvek-liveness-answer-v1\n{challenge id}\n{nonce}\n{node id}"
//   signature  = Ed25519 over "tolvek-liveness-v1\n{challenge id}\n{answer}", standard Base64
//   request    = signed POST {prefix}/liveness/{challenge id}/response, body {"answer","signature"}
//
// The challenge id is percent-encoded in the path like every other id the
// gateway hands out, so a hostile id cannot change which path is requested.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "agent_routine.hpp"
#include "errors.hpp"
#include "json.hpp"

namespace tolvek {

class GatewayClient;
struct LivenessChallenge;

struct LivenessAnswer {
    std::string answer;
    std::string signature;
};

std::string liveness_answer(std::string_view challenge_id, std::string_view nonce, std::string_view node_id);

// The answer for the client's node id and its signature with the client's key.
LivenessAnswer sign_liveness(const GatewayClient& client, const LivenessChallenge& challenge);

// "/v1/node-gateway/liveness/{encoded id}/response".
std::string liveness_path(std::string_view challenge_id);

// Sends the signed answer (the client's URL policy, timestamps and replay
// retry apply). Any reply below 400 is accepted; its body is not read.
std::expected<void, GatewayError> post_liveness_answer(const GatewayClient& client,
                                                       const LivenessChallenge& challenge);

// Answers one challenge of a grant. `now_ms` is the gateway's time from the
// grant. A challenge past its deadline is skipped (row "TN-3004") and
// nothing is sent; an answer is sent once more after "E-NODE-REPLAY". The
// outcome is a checker row for "Liveness" and an event line; only an
// outright refusal (HTTP 403, or 401 other than "E-NODE-REPLAY") is given
// back, with no row, for the caller to end the run.
std::expected<void, GatewayError> answer_liveness(const RoutineEnv& env, const LivenessChallenge& challenge,
                                                  u128 now_ms);

}  // namespace tolvek

template <>
struct tolvek::json::record<tolvek::LivenessAnswer> {
    static constexpr std::string_view name = "LivenessAnswer";
    static constexpr auto members = std::to_array<Member<LivenessAnswer>>({
        field<&LivenessAnswer::answer>("answer"),
        field<&LivenessAnswer::signature>("signature"),
    });
};
