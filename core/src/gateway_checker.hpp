// The checker's gateway endpoints. The operations are members of
// `GatewayClient` (gateway.hpp):
//
//   post_verification_commit  POST {prefix}/verifications/{id}/commit  -> nothing (reply unread)
//   post_verification_reveal  POST {prefix}/verifications/{id}/reveal  -> VerificationOutcome
//   post_fraud_proof          POST {prefix}/fraud-proofs                -> FraudProof
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gateway.hpp"
#include "json.hpp"

namespace tolvek {

// The body of a commit. The verification id stands only in the path and in the signed text, so the
// signature ties this commitment to that one verification.
struct VerificationCommitRequest {
    std::string commitment;
    std::string signature;
};

// The body of a reveal, with the verification id again only in the path. The signature covers the
// id, the output hash and the rounded hash.
struct VerificationRevealRequest {
    std::string output_hash;
    // None is left out here but becomes an empty line in `verification_result_text`.
    std::optional<std::string> rounded_hash;  // left out when none
    std::string salt;                         // 64 lowercase hexadecimal characters
    // Milliseconds, as passed by the caller; not part of the signed result text.
    std::uint64_t runtime_ms = 0;
    std::string signature;
};

// The two hashes a fraud proof rests on, nested in the request under "evidence". In the signed
// text they are the fourth and sixth lines, with the empty fifth line between them.
struct FraudEvidence {
    std::string input_hash;
    std::string checker_output_hash;
};

// Unlike the commit and reveal bodies, this one carries its ids itself, because the path of a
// fraud proof names none.
struct FraudProofRequest {
    std::string task_id;
    std::string verification_id;
    FraudEvidence evidence;
    std::string signature;
};

// The gateway's answer to a reveal. `result` is kept as the text received and is not checked
// against a list of known values here.
struct VerificationOutcome {
    std::string verification_id;
    std::string result;
    // Starts as false, so an outcome suggests a fraud proof only when the reply says so.
    bool fraud_proof_suggested = false;
    std::optional<std::string> task_id;
};

// The gateway's record of a submitted proof, not the proof itself, which is `FraudProofRequest`.
struct FraudProof {
    std::string id;
    std::string status;
};

// "tolvek-verification-commit-v1\n{verification id}\n{commitment}"
std::string verification_commit_text(std::string_view verification_id, std::string_view commitment);
// "tolvek-verification-result-v1\n{verification id}\n{output hash}\n{rounded hash or empty}"
std::string verification_result_text(std::string_view verification_id, std::string_view output_hash,
                                     const std::optional<std::string>& rounded_hash);
// "tolvek-fraud-proof-v1\n{task id}\n{verification id}\n{input hash}\n\n{checker output hash}"
// (six lines, the fifth always empty).
std::string fraud_proof_text(std::string_view task_id, std::string_view verification_id,
                             std::string_view input_hash, std::string_view checker_output_hash);

}  // namespace tolvek

namespace tolvek::json {

// The quoted names are the ones used in the JSON, so renaming a C++ field leaves the request
// unchanged while editing a string alters it.
template <> struct record<VerificationCommitRequest> {
    static constexpr std::string_view name = "VerificationCommitRequest";
    static constexpr auto members = std::to_array<Member<VerificationCommitRequest>>({
        field<&VerificationCommitRequest::commitment>("commitment"),
        field<&VerificationCommitRequest::signature>("signature"),
    });
};

// `NoneAs::Omitted` applies to the rounded hash alone: without one the body has four members, with
// one it has five.
template <> struct record<VerificationRevealRequest> {
    static constexpr std::string_view name = "VerificationRevealRequest";
    static constexpr auto members = std::to_array<Member<VerificationRevealRequest>>({
        field<&VerificationRevealRequest::output_hash>("output_hash"),
        field<&VerificationRevealRequest::rounded_hash>("rounded_hash", Presence::Default, NoneAs::Omitted),
        field<&VerificationRevealRequest::salt>("salt"),
        field<&VerificationRevealRequest::runtime_ms>("runtime_ms"),
        field<&VerificationRevealRequest::signature>("signature"),
    });
};

template <> struct record<FraudEvidence> {
    static constexpr std::string_view name = "FraudEvidence";
    static constexpr auto members = std::to_array<Member<FraudEvidence>>({
        field<&FraudEvidence::input_hash>("input_hash"),
        field<&FraudEvidence::checker_output_hash>("checker_output_hash"),
    });
};

// `evidence` is written through the record of `FraudEvidence` above, as an object within the
// object.
template <> struct record<FraudProofRequest> {
    static constexpr std::string_view name = "FraudProofRequest";
    static constexpr auto members = std::to_array<Member<FraudProofRequest>>({
        field<&FraudProofRequest::task_id>("task_id"),
        field<&FraudProofRequest::verification_id>("verification_id"),
        field<&FraudProofRequest::evidence>("evidence"),
        field<&FraudProofRequest::signature>("signature"),
    });
};

// The last two members are marked `Presence::Default` and have initial values to fall back on,
// false and none; the id and the result carry no such mark.
template <> struct record<VerificationOutcome> {
    static constexpr std::string_view name = "VerificationOutcome";
    static constexpr auto members = std::to_array<Member<VerificationOutcome>>({
        field<&VerificationOutcome::verification_id>("verification_id"),
        field<&VerificationOutcome::result>("result"),
        field<&VerificationOutcome::fraud_proof_suggested>("fraud_proof_suggested", Presence::Default),
        field<&VerificationOutcome::task_id>("task_id", Presence::Default),
    });
};

// Read by `read_reply_record`; a reply that doesn't fit this record reaches the caller as
// `GatewayError::Unreadable`, although the gateway has already answered with a status below 400.
template <> struct record<FraudProof> {
    static constexpr std::string_view name = "FraudProof";
    static constexpr auto members = std::to_array<Member<FraudProof>>({
        field<&FraudProof::id>("id"),
        field<&FraudProof::status>("status"),
    });
};

}  // namespace tolvek::json
