// Whether a leased provider ticket can be run at all, and what the agent
// says and hands back when it cannot.
//
// The check, in this order: a package for the ticket's task must be built in
// (a missing package wins over an expired lease), the lease must not have
// expired by the gateway's clock (an unreadable deadline is not expired), and
// the package must accept the ticket. A validation that throws counts as a
// refusal ("task failed: runner panicked").
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "agent_routine.hpp"
#include "event_log.hpp"
#include "json.hpp"

namespace tolvek {

class PackageRegistry;
struct TaskTicket;

struct TicketVerdict {
    struct Runnable {};
    struct NoRunner { std::string task; };
    struct PackageMissing { std::string package; };  // "{name}@{version}"
    struct Expired {};
    struct Invalid { std::string message; };          // the package's validation message

    std::variant<Runnable, NoRunner, PackageMissing, Expired, Invalid> value;

    bool runnable() const noexcept { return std::holds_alternative<Runnable>(value); }
};

// `now_ms` is the gateway's time (the main loop's estimate from the grant).
TicketVerdict check_ticket(const PackageRegistry& registry, const TaskTicket& ticket, u128 now_ms);

// The event line for a verdict: "Task {} leased · lease {} s" for a runnable
// ticket (with `lease_s`), else why it was skipped.
std::string ticket_verdict_event(const TaskTicket& ticket, const TicketVerdict& verdict, std::uint64_t lease_s);

// The hand-back a skipped ticket gets: reason and detail; none for runnable
// and expired tickets.
struct LeaseHandBack {
    std::string reason;
    std::string detail;
};
std::optional<LeaseHandBack> ticket_verdict_release(const TicketVerdict& verdict);

// The skipped row of a ticket that is not runnable (none for a runnable
// one): reason "no_runner" or "package_missing", code "TN-3004" for an
// expired lease, code "TN-3001" and the message as reason for an invalid
// ticket. Stamped with `at_ms`.
std::optional<TaskRow> ticket_verdict_row(const TaskTicket& ticket, const TicketVerdict& verdict, u128 at_ms);

// What the main loop does with a ticket that is not runnable: one more
// skipped, its row, its line, and the hand-back where there is one. Gives
// false (and does nothing) for a runnable ticket.
bool skip_ticket(const RoutineEnv& env, const TaskTicket& ticket, const TicketVerdict& verdict);

}  // namespace tolvek
