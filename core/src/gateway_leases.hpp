// The provider's gateway endpoints: the lease poll, the task commit and the
// task result, and the lease extension and release. The operations are
// members of `GatewayClient` (gateway.hpp); this file holds their records and
// the writers of their request bodies.
//
//   post_leases        POST {prefix}/leases               LeaseRequest -> LeaseGrant
//   post_task_commit   POST {prefix}/tasks/{id}/commit    TaskCommitRequest -> TaskCommitAck
//   post_task_result   POST {prefix}/tasks/{id}/result    TaskResultRequest -> any JSON value
//   post_lease_extend  POST {prefix}/leases/{id}/extend   "{}" -> LeaseExtendAck
//   post_lease_release POST {prefix}/leases/{id}/release  LeaseReleaseRequest -> any JSON value
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canonical.hpp"
#include "gateway.hpp"
#include "json.hpp"
#include "tickets.hpp"

namespace tolvek {

// The longest wait a lease poll asks the gateway for, in seconds.
inline constexpr std::uint64_t max_lease_wait_s = 25;

// ---- replies -----------------------------------------------------------------------------------

// The reply to a lease poll. Read whole or not at all: one malformed ticket
// refuses the grant.
struct LeaseGrant {
    std::vector<TaskTicket> tickets;
    std::vector<VerificationTicket> verifications;
    std::vector<LivenessChallenge> liveness;
    std::optional<std::string> server_time;
};

// The reply to a task commit.
struct TaskCommitAck {
    bool reveal_open = true;
    std::optional<std::string> reveal_after;
    std::optional<std::string> server_time;
};

// The reply to a lease extension.
struct LeaseExtendAck {
    std::string expires_at;
    std::uint32_t extensions_left = 0;
    std::optional<std::string> server_time;
};

// ---- request bodies ----------------------------------------------------------------------------

struct LeaseRequest {
    std::uint32_t max_tasks = 0;
    std::uint64_t wait_s = 0;
};

struct TaskCommitRequest {
    std::string lease_id;
    std::string commitment;
    std::string signature;
};

struct TaskResultRequest {
    std::string lease_id;
    std::string output_hash;
    std::optional<std::string> rounded_hash;  // left out when none
    std::optional<nlohmann::json> output;     // left out when none
    std::uint64_t runtime_ms = 0;
    std::string salt;
    std::string signature;
};

struct LeaseReleaseRequest {
    std::string reason;
    std::optional<std::string> detail;  // left out when none
};

// "tolvek-task-commit-v1\n{task id}\n{lease id}\n{commitment}"
std::string task_commit_text(std::string_view task_id, std::string_view lease_id, std::string_view commitment);
// "tolvek-task-result-v1\n{task id}\n{lease id}\n{output hash}\n{rounded hash or empty}"
std::string task_result_text(std::string_view task_id, std::string_view lease_id, std::string_view output_hash,
                             const std::optional<std::string>& rounded_hash);

// The lease poll's timeout: the client's lease timeout or wait + 10 s,
// whichever is shorter (the wait capped at 25 s first).
std::chrono::milliseconds lease_poll_timeout(std::chrono::milliseconds lease_timeout, std::uint64_t wait_s);

}  // namespace tolvek

namespace tolvek::json {

template <> struct record<LeaseGrant> {
    static constexpr std::string_view name = "LeaseGrant";
    static constexpr auto members = std::to_array<Member<LeaseGrant>>({
        field<&LeaseGrant::tickets>("tickets", Presence::Default),
        field<&LeaseGrant::verifications>("verifications", Presence::Default),
        field<&LeaseGrant::liveness>("liveness", Presence::Default),
        field<&LeaseGrant::server_time>("server_time", Presence::Default),
    });
};

template <> struct record<TaskCommitAck> {
    static constexpr std::string_view name = "TaskCommitAck";
    static constexpr auto members = std::to_array<Member<TaskCommitAck>>({
        field<&TaskCommitAck::reveal_open>("reveal_open", Presence::Default),
        field<&TaskCommitAck::reveal_after>("reveal_after", Presence::Default),
        field<&TaskCommitAck::server_time>("server_time", Presence::Default),
    });
};

template <> struct record<LeaseExtendAck> {
    static constexpr std::string_view name = "LeaseExtendAck";
    static constexpr auto members = std::to_array<Member<LeaseExtendAck>>({
        field<&LeaseExtendAck::expires_at>("expires_at"),
        field<&LeaseExtendAck::extensions_left>("extensions_left"),
        field<&LeaseExtendAck::server_time>("server_time", Presence::Default),
    });
};

template <> struct record<LeaseRequest> {
    static constexpr std::string_view name = "LeaseRequest";
    static constexpr auto members = std::to_array<Member<LeaseRequest>>({
        field<&LeaseRequest::max_tasks>("max_tasks"),
        field<&LeaseRequest::wait_s>("wait_s"),
    });
};

template <> struct record<TaskCommitRequest> {
    static constexpr std::string_view name = "TaskCommitRequest";
    static constexpr auto members = std::to_array<Member<TaskCommitRequest>>({
        field<&TaskCommitRequest::lease_id>("lease_id"),
        field<&TaskCommitRequest::commitment>("commitment"),
        field<&TaskCommitRequest::signature>("signature"),
    });
};

template <> struct record<TaskResultRequest> {
    static constexpr std::string_view name = "TaskResultRequest";
    static constexpr auto members = std::to_array<Member<TaskResultRequest>>({
        field<&TaskResultRequest::lease_id>("lease_id"),
        field<&TaskResultRequest::output_hash>("output_hash"),
        field<&TaskResultRequest::rounded_hash>("rounded_hash", Presence::Default, NoneAs::Omitted),
        // The output document is written in canonical JSON (keys in byte
        // order, the number forms every machine writes alike).
        Member<TaskResultRequest>{
            "output", Presence::Default,
            [](Reader& r, TaskResultRequest& obj) { return read_value(r, obj.output); },
            [](Writer& w, const TaskResultRequest& obj) {
                if (obj.output) w.raw_value(canonical_json(*obj.output));
                else w.null();
            },
            [](const TaskResultRequest& obj) { return !obj.output.has_value(); }},
        field<&TaskResultRequest::runtime_ms>("runtime_ms"),
        field<&TaskResultRequest::salt>("salt"),
        field<&TaskResultRequest::signature>("signature"),
    });
};

template <> struct record<LeaseReleaseRequest> {
    static constexpr std::string_view name = "LeaseReleaseRequest";
    static constexpr auto members = std::to_array<Member<LeaseReleaseRequest>>({
        field<&LeaseReleaseRequest::reason>("reason"),
        field<&LeaseReleaseRequest::detail>("detail", Presence::Default, NoneAs::Omitted),
    });
};

}  // namespace tolvek::json
