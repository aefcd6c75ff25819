/*
 * Carries a task through its lease at the gateway: poll for work, commit, send the result, and
 * extend or release the lease. Each operation builds a JSON body, sends it signed, returns early
 * with the gateway error if sending fails, and otherwise decodes the reply. Commit and result
 * bodies also carry their own signature, made with the client's key over newline-joined text that
 * must match the fields sent.
 */
#include "gateway_leases.hpp"

#include <algorithm>

namespace tolvek {

namespace {

// The collection and action bring their own leading slash, while the id gets one here: "/tasks"
// and "/commit" give {prefix}/tasks/{id}/commit. Only the id goes through gateway_path_id.
std::string path_with_id(std::string_view collection, std::string_view id, std::string_view action) {
    std::string path(gateway_path_prefix);
    path += collection;
    path += '/';
    path += gateway_path_id(id);
    path += action;
    return path;
}

}  // namespace

std::string task_commit_text(std::string_view task_id, std::string_view lease_id, std::string_view commitment) {
    return join_lines({"tolvek-task-commit-v1", task_id, lease_id, commitment});
}

std::string task_result_text(std::string_view task_id, std::string_view lease_id, std::string_view output_hash,
                             const std::optional<std::string>& rounded_hash) {
    // An absent rounded hash still takes its place as an empty last entry, so the text has five
    // parts either way and signs the same as an empty hash.
    return join_lines({"tolvek-task-result-v1", task_id, lease_id, output_hash, rounded_hash.value_or("")});
}

std::chrono::milliseconds lease_poll_timeout(std::chrono::milliseconds lease_timeout, std::uint64_t wait_s) {
    // Capping before the addition keeps wait + 10 from wrapping on a huge input. A wait of 5 gives
    // 15000 ms, and 60 is cut to 25 and gives 35000 ms, unless the lease timeout is shorter.
    std::uint64_t wait = std::min(wait_s, max_lease_wait_s);
    auto by_wait = std::chrono::milliseconds((wait + 10) * 1000);
    return std::min(lease_timeout, by_wait);
}

std::expected<LeaseGrant, GatewayError> GatewayClient::post_leases(std::uint32_t max_tasks, std::uint64_t wait_s) const {
    // Uses the same cap as lease_poll_timeout, so the wait asked for and the timeout derived from
    // it agree.
    LeaseRequest body{max_tasks, std::min(wait_s, max_lease_wait_s)};
    auto reply = send_signed(signed_json_post(std::string(gateway_path_prefix) + "/leases", json::to_compact_checked(body),
                                  lease_poll_timeout(lease_timeout(), wait_s)));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return read_reply_record<LeaseGrant>(*reply);
}

std::expected<TaskCommitAck, GatewayError> GatewayClient::post_task_commit(std::string_view task_id,
                                                                           std::string_view lease_id,
                                                                           std::string_view commitment) const {
    // The signature covers the task id, which the body leaves out because it travels in the path.
    TaskCommitRequest body{std::string(lease_id), std::string(commitment),
                           sign_text_b64(key(), task_commit_text(task_id, lease_id, commitment))};
    auto reply = send_signed(signed_json_post(path_with_id("/tasks", task_id, "/commit"), json::to_compact_checked(body), request_timeout()));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return read_reply_record<TaskCommitAck>(*reply);
}

std::expected<nlohmann::json, GatewayError> GatewayClient::post_task_result(
    std::string_view task_id, std::string_view lease_id, std::string_view output_hash,
    const std::optional<std::string>& rounded_hash, std::optional<nlohmann::json> output, std::uint64_t runtime_ms,
    std::string_view salt) const {
    TaskResultRequest body;
    body.lease_id = lease_id;
    body.output_hash = output_hash;
    body.rounded_hash = rounded_hash;
    body.output = std::move(output);
    body.runtime_ms = runtime_ms;
    body.salt = salt;
    // Signs the ids and hashes as passed in; output, runtime_ms and salt are not part of the
    // signed text.
    body.signature = sign_text_b64(key(), task_result_text(task_id, lease_id, output_hash, rounded_hash));
    auto reply = send_signed(signed_json_post(path_with_id("/tasks", task_id, "/result"), json::to_compact_checked(body), request_timeout()));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return read_reply_json(*reply);
}

std::expected<LeaseExtendAck, GatewayError> GatewayClient::post_lease_extend(std::string_view lease_id) const {
    auto reply = send_signed(signed_json_post(path_with_id("/leases", lease_id, "/extend"), "{}", request_timeout()));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return read_reply_record<LeaseExtendAck>(*reply);
}

std::expected<nlohmann::json, GatewayError> GatewayClient::post_lease_release(
    std::string_view lease_id, std::string_view reason, const std::optional<std::string>& detail) const {
    // Positional initialization: the order must follow the struct, reason and then detail.
    LeaseReleaseRequest body{std::string(reason), detail};
    auto reply = send_signed(signed_json_post(path_with_id("/leases", lease_id, "/release"), json::to_compact_checked(body), request_timeout()));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return read_reply_json(*reply);
}

}  // namespace tolvek
