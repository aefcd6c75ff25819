#include "liveness.hpp"

#include "crypto.hpp"
#include "gateway.hpp"
#include "tickets.hpp"

namespace tolvek {

std::string liveness_answer(std::string_view challenge_id, std::string_view nonce, std::string_view node_id) {
    std::string text = "tolvek-liveness-answer-v1\n";
    text += challenge_id;
    text += '\n';
    text += nonce;
    text += '\n';
    text += node_id;
    return sha256_hex(text);
}

LivenessAnswer sign_liveness(const GatewayClient& client, const LivenessChallenge& challenge) {
    LivenessAnswer out;
    out.answer = liveness_answer(challenge.challenge_id, challenge.nonce, client.node_id());
    std::string text = "tolvek-liveness-v1\n";
    text += challenge.challenge_id;
    text += '\n';
    text += out.answer;
    out.signature = sign_text_b64(client.key(), text);
    return out;
}

std::string liveness_path(std::string_view challenge_id) {
    std::string path(gateway_path_prefix);
    path += "/liveness/";
    path += gateway_path_id(challenge_id);
    path += "/response";
    return path;
}

std::expected<void, GatewayError> post_liveness_answer(const GatewayClient& client,
                                                       const LivenessChallenge& challenge) {
    SignedRequest request;
    request.method = "POST";
    request.path = liveness_path(challenge.challenge_id);
    request.body = json::to_compact(sign_liveness(client, challenge));
    request.timeout = client.request_timeout();
    auto reply = client.send_signed(request);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};
}

}  // namespace tolvek
