/*
 * Builds the tagged texts a checker signs and sends its commit, reveal and fraud proof. Each
 * request is signed twice with the node key: once inside the body over the tagged text, then by
 * `send_signed` over the canonical request text, which includes a hash of that body. The tag on
 * the first line keeps a signature for one kind of text from passing as another. Failures from
 * `send_signed` are returned unchanged.
 */
#include "gateway_checker.hpp"

namespace tolvek {

namespace {

// The id is encoded but `action` is appended as it stands, so it must bring its own leading slash.
// Id "a b" with "/commit" gives "/v1/node-gateway/verifications/a%20b/commit".
std::string verification_path(std::string_view verification_id, std::string_view action) {
    std::string path(gateway_path_prefix);
    path += "/verifications/";
    path += gateway_path_id(verification_id);
    path += action;
    return path;
}

}  // namespace

std::string verification_commit_text(std::string_view verification_id, std::string_view commitment) {
    return join_lines({"tolvek-verification-commit-v1", verification_id, commitment});
}

// An absent rounded hash still takes up its line, so id "v7" and hash "ab" without one sign as the
// tag, "v7", "ab" and an empty line, and the text ends in a line feed. An absent hash and an empty
// one therefore give the same signed text.
std::string verification_result_text(std::string_view verification_id, std::string_view output_hash,
                                     const std::optional<std::string>& rounded_hash) {
    return join_lines({"tolvek-verification-result-v1", verification_id, output_hash, rounded_hash.value_or("")});
}

std::string fraud_proof_text(std::string_view task_id, std::string_view verification_id,
                             std::string_view input_hash, std::string_view checker_output_hash) {
    // The fifth line is always empty.
    return join_lines({"tolvek-fraud-proof-v1", task_id, verification_id, input_hash, "", checker_output_hash});
}

std::expected<void, GatewayError> GatewayClient::post_verification_commit(std::string_view verification_id,
                                                                          std::string_view commitment) const {
    // The signed text holds the id as passed in, not the encoded form used in the path.
    VerificationCommitRequest body{std::string(commitment),
                                   sign_text_b64(key(), verification_commit_text(verification_id, commitment))};
    auto reply = send_signed(signed_json_post(verification_path(verification_id, "/commit"), json::to_compact_checked(body),
                                  request_timeout()));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};  // the reply is not read
}

std::expected<VerificationOutcome, GatewayError> GatewayClient::post_verification_reveal(
    std::string_view verification_id, std::string_view output_hash, const std::optional<std::string>& rounded_hash,
    const std::array<std::uint8_t, 32>& salt, std::uint64_t runtime_ms) const {
    VerificationRevealRequest body;
    body.output_hash = output_hash;
    body.rounded_hash = rounded_hash;
    // Salt and runtime travel in the body but are not part of the result text, so only the request
    // signature covers them.
    body.salt = to_hex(salt);
    body.runtime_ms = runtime_ms;
    body.signature = sign_text_b64(key(), verification_result_text(verification_id, output_hash, rounded_hash));
    auto reply = send_signed(signed_json_post(verification_path(verification_id, "/reveal"), json::to_compact_checked(body),
                                  request_timeout()));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return read_reply_record<VerificationOutcome>(*reply);
}

std::expected<FraudProof, GatewayError> GatewayClient::post_fraud_proof(std::string_view task_id,
                                                                        std::string_view verification_id,
                                                                        std::string_view input_hash,
                                                                        std::string_view checker_output_hash) const {
    FraudProofRequest body;
    body.task_id = task_id;
    body.verification_id = verification_id;
    body.evidence = FraudEvidence{std::string(input_hash), std::string(checker_output_hash)};
    // Signs the same four values that were just copied into the body; the two must stay in step.
    body.signature =
        sign_text_b64(key(), fraud_proof_text(task_id, verification_id, input_hash, checker_output_hash));
    auto reply = send_signed(signed_json_post(std::string(gateway_path_prefix) + "/fraud-proofs", json::to_compact_checked(body),
                                  request_timeout()));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return read_reply_record<FraudProof>(*reply);
}

}  // namespace tolvek
