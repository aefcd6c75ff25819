// The work the gateway hands out inside its replies: provider task tickets,
// checker verification tickets, liveness challenges, and the package, input
// and roles records they carry. The node only reads these; it checks their
// form, the agent decides what they mean.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"

namespace tolvek {

// The identity of a task package.
struct Package {
    std::string name;
    std::string version;
    std::string sha256;

    bool operator==(const Package&) const = default;
};

// The market snapshot a task works on.
struct TaskInput {
    std::string url;
    std::string snapshot_hash;

    bool operator==(const TaskInput&) const = default;
};

// One provider task.
struct TaskTicket {
    std::string lease_id;
    std::string task_id;
    std::string task;               // the package id, e.g. "T-CORE@1"
    Package package;
    TaskInput input;
    nlohmann::json params;          // null when missing
    std::string deadline;           // RFC 3339
    std::string check;              // e.g. "exact_hash"
    std::optional<std::uint32_t> jobtime_unit_s;
};

// One checker verification.
struct VerificationTicket {
    std::string verification_id;
    std::string task;
    Package package;
    TaskInput input;
    nlohmann::json params;
    std::string check;
    std::string commit_deadline;
    std::optional<std::string> reveal_deadline;
};

// One liveness challenge.
struct LivenessChallenge {
    std::string challenge_id;
    std::string nonce;
    std::string deadline;
};

// The roles the gateway grants the machine.
struct Roles {
    bool provider = false;
    bool checker = false;

    bool operator==(const Roles&) const = default;
};

namespace json {
template <> struct record<Package> {
    static constexpr std::string_view name = "Package";
    static constexpr auto members = std::to_array<Member<Package>>({
        field<&Package::name>("name"),
        field<&Package::version>("version"),
        field<&Package::sha256>("sha256"),
    });
};
template <> struct record<TaskInput> {
    static constexpr std::string_view name = "TaskInput";
    static constexpr auto members = std::to_array<Member<TaskInput>>({
        field<&TaskInput::url>("url"),
        field<&TaskInput::snapshot_hash>("snapshot_hash"),
    });
};
template <> struct record<TaskTicket> {
    static constexpr std::string_view name = "TaskTicket";
    static constexpr auto members = std::to_array<Member<TaskTicket>>({
        field<&TaskTicket::lease_id>("lease_id"),
        field<&TaskTicket::task_id>("task_id"),
        field<&TaskTicket::task>("task"),
        field<&TaskTicket::package>("package"),
        field<&TaskTicket::input>("input"),
        field<&TaskTicket::params>("params", Presence::Default),
        field<&TaskTicket::deadline>("deadline"),
        field<&TaskTicket::check>("check"),
        field<&TaskTicket::jobtime_unit_s>("jobtime_unit_s", Presence::Default),
    });
};
template <> struct record<VerificationTicket> {
    static constexpr std::string_view name = "VerificationTicket";
    static constexpr auto members = std::to_array<Member<VerificationTicket>>({
        field<&VerificationTicket::verification_id>("verification_id"),
        field<&VerificationTicket::task>("task"),
        field<&VerificationTicket::package>("package"),
        field<&VerificationTicket::input>("input"),
        field<&VerificationTicket::params>("params", Presence::Default),
        field<&VerificationTicket::check>("check"),
        field<&VerificationTicket::commit_deadline>("commit_deadline"),
        field<&VerificationTicket::reveal_deadline>("reveal_deadline", Presence::Default),
    });
};
template <> struct record<LivenessChallenge> {
    static constexpr std::string_view name = "LivenessChallenge";
    static constexpr auto members = std::to_array<Member<LivenessChallenge>>({
        field<&LivenessChallenge::challenge_id>("challenge_id"),
        field<&LivenessChallenge::nonce>("nonce"),
        field<&LivenessChallenge::deadline>("deadline"),
    });
};
template <> struct record<Roles> {
    static constexpr std::string_view name = "Roles";
    static constexpr auto members = std::to_array<Member<Roles>>({
        field<&Roles::provider>("provider"),
        field<&Roles::checker>("checker"),
    });
};
}  // namespace json

// Readers of one value at the reader's position.
inline bool read_task_ticket(json::Reader& r, TaskTicket& out) { return json::read_value(r, out); }
inline bool read_verification_ticket(json::Reader& r, VerificationTicket& out) { return json::read_value(r, out); }
inline bool read_liveness_challenge(json::Reader& r, LivenessChallenge& out) { return json::read_value(r, out); }
inline bool read_package(json::Reader& r, Package& out) { return json::read_value(r, out); }
inline bool read_task_input(json::Reader& r, TaskInput& out) { return json::read_value(r, out); }
// An optional `Roles`: null gives none.
inline bool read_roles(json::Reader& r, std::optional<Roles>& out) { return json::read_value(r, out); }

// Appends one `Package` as a compact object to the text being built.
void write_package(const Package& package, std::string& out);

}  // namespace tolvek
