/*
 * Answers a liveness challenge from the gateway and records how it went. The deadline is tested
 * first, then the answer is built, signed and posted, and the result becomes a summary row and an
 * event line. An authorization refusal leaves through the return value; other failures end in the
 * summary and diagnostics, so one bad challenge does not stop the caller.
 */
#include "liveness.hpp"

#include "crypto.hpp"
#include "event_log.hpp"
#include "gateway.hpp"
#include "rfc3339.hpp"
#include "run_summary.hpp"
#include "tickets.hpp"

namespace tolvek {

std::string liveness_answer(std::string_view challenge_id, std::string_view nonce, std::string_view node_id) {
    return sha256_hex(join_lines({"tolvek-liveness-answer-v1", challenge_id, nonce, node_id}));
}

// The signed text holds the challenge id and the answer but not the nonce; nonce and node id are
// covered through the hash. The answer must therefore be filled in before the signature is made.
LivenessAnswer sign_liveness(const GatewayClient& client, const LivenessChallenge& challenge) {
    LivenessAnswer out;
    out.answer = liveness_answer(challenge.challenge_id, challenge.nonce, client.node_id());
    out.signature = sign_text_b64(client.key(), join_lines({"tolvek-liveness-v1", challenge.challenge_id, out.answer}));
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

std::expected<void, GatewayError> answer_liveness(const RoutineEnv& env, const LivenessChallenge& challenge,
                                                  u128 now_ms) {
    // The wall clock is read when the row is built, so the row of a sent answer carries the time
    // after the exchange.
    auto row = [&](TaskOutcome outcome) {
        return new_task_row_at(TaskRole::Checker, outcome, challenge.challenge_id, "Liveness", env.clock.wall_ms());
    };
    // A deadline that does not parse counts as none, and the answer is still sent. A time equal to
    // the deadline is already too late.
    if (auto deadline = parse_rfc3339_ms(challenge.deadline); deadline && now_ms >= *deadline) {
        env.summary.rows.push_back(with_code(row(TaskOutcome::Skipped), "TN-3004"));
        env.emit("Liveness " + challenge.challenge_id + " skipped · deadline already passed");
        return {};
    }
    // Durations come from the steady clock, which adjustments of the wall clock do not move.
    auto started = env.clock.steady_now();
    auto elapsed_ms = [&] {
        auto now = env.clock.steady_now();
        return now > started ? static_cast<std::uint64_t>(
                                   std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count())
                             : std::uint64_t{0};
    };
    auto sent = post_liveness_answer(env.client, challenge);
    if (sent) {
        env.summary.rows.push_back(with_check(with_runtime_ms(row(TaskOutcome::Submitted), elapsed_ms()), "answered"));
        env.emit("Liveness challenge answered in " + std::to_string(elapsed_ms()) + " ms");
        return {};
    }
    // Tested before the row is pushed; failures past this point are recorded and returned as
    // success.
    if (is_auth_failure(sent.error())) return std::unexpected(std::move(sent.error()));
    std::string text = message(sent.error());
    env.summary.rows.push_back(with_code(row(TaskOutcome::Failed), gateway_error_code(sent.error())));
    push_diag_line(env.summary.diag, "liveness " + challenge.challenge_id + ": " + text);
    env.emit("Liveness " + challenge.challenge_id + " not accepted · " + text);
    return {};
}

}  // namespace tolvek
