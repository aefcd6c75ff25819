/*
 * Decides whether a leased ticket can run on this node and records the tickets that cannot.
 * check_ticket gives the verdict, and three helpers turn it into an event text, a lease hand-back
 * and a summary row. skip_ticket ties them together and is the one function here that changes the
 * run summary, emits an event or releases a lease.
 */
#include "ticket_check.hpp"

#include "held_lease.hpp"
#include "rfc3339.hpp"
#include "run_summary.hpp"
#include "runner.hpp"

namespace tolvek {

// The first failing test decides: package, then deadline, then the package's own validation. An
// expired ticket for an unknown task is therefore NoRunner, not Expired.
TicketVerdict check_ticket(const PackageRegistry& registry, const TaskTicket& ticket, u128 now_ms) {
    auto found = find_package(registry, ticket.task, ticket.package);
    if (!found) {
        // The lookup error tells whether the task id was matched: if so, only the package named by
        // the ticket is missing; if not, nothing here serves the task.
        if (found.error().id_matched)
            return {TicketVerdict::PackageMissing{ticket.package.name + "@" + ticket.package.version}};
        return {TicketVerdict::NoRunner{ticket.task}};
    }
    // The deadline itself already counts as expired.
    if (auto deadline = parse_rfc3339_ms(ticket.deadline); deadline && now_ms >= *deadline)
        return {TicketVerdict::Expired{}};
    // The check runs on the agent thread: a package that throws is refused
    // the way the task worker records it, never taking the agent down.
    try {
        if (auto valid = (*found)->validate(ticket); !valid)
            return {TicketVerdict::Invalid{task_error_text(valid.error())}};
    } catch (...) {
        return {TicketVerdict::Invalid{task_error_text(TaskError{TaskError::Failed{"runner panicked"}})}};
    }
    return {TicketVerdict::Runnable{}};
}

// lease_s appears only in the Runnable text. The last branch takes whatever the others leave and
// needs a message member, so a new verdict without one does not compile.
std::string ticket_verdict_event(const TaskTicket& ticket, const TicketVerdict& verdict, std::uint64_t lease_s) {
    const std::string& id = ticket.task_id;
    return std::visit(
        [&](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, TicketVerdict::Runnable>)
                return "Task " + id + " leased · lease " + std::to_string(lease_s) + " s";
            else if constexpr (std::is_same_v<V, TicketVerdict::NoRunner>)
                return "Task " + v.task + " skipped · no package installed for it";
            else if constexpr (std::is_same_v<V, TicketVerdict::PackageMissing>)
                return "Task " + id + " skipped · package " + v.package + " needs a Tolvek Node update";
            else if constexpr (std::is_same_v<V, TicketVerdict::Expired>)
                return "Task " + id + " skipped · lease already expired";
            else
                return "Task " + id + " skipped · " + v.message;
        },
        verdict.value);
}

// Runnable and Expired give nothing to hand back: the first keeps its lease, and the second has
// already lost it.
std::optional<LeaseHandBack> ticket_verdict_release(const TicketVerdict& verdict) {
    if (const auto* v = std::get_if<TicketVerdict::NoRunner>(&verdict.value))
        return LeaseHandBack{"no_runner", "no runner for " + v->task};
    if (const auto* v = std::get_if<TicketVerdict::PackageMissing>(&verdict.value))
        return LeaseHandBack{"package_missing", "package " + v->package + " not installed"};
    if (const auto* v = std::get_if<TicketVerdict::Invalid>(&verdict.value))
        return LeaseHandBack{"failed", v->message};
    return std::nullopt;
}

// A missing runner or package is recorded by reason, expiry by code, and an invalid ticket by
// both.
std::optional<TaskRow> ticket_verdict_row(const TaskTicket& ticket, const TicketVerdict& verdict, u128 at_ms) {
    if (verdict.runnable()) return std::nullopt;
    TaskRow row = task_row_for_ticket(TaskOutcome::Skipped, ticket);
    row.at_ms = at_ms;
    if (std::holds_alternative<TicketVerdict::NoRunner>(verdict.value)) return with_reason(std::move(row), "no_runner");
    if (std::holds_alternative<TicketVerdict::PackageMissing>(verdict.value))
        return with_reason(std::move(row), "package_missing");
    if (std::holds_alternative<TicketVerdict::Expired>(verdict.value)) return with_code(std::move(row), "TN-3004");
    // std::get throws if the verdict is anything but Invalid, so a new kind needs its own branch
    // above.
    const auto& invalid = std::get<TicketVerdict::Invalid>(verdict.value);
    return with_reason(with_code(std::move(row), "TN-3001"), invalid.message);
}

// Returns false, with nothing touched, for a runnable ticket; true means the ticket has been dealt
// with and must not be run.
bool skip_ticket(const RoutineEnv& env, const TaskTicket& ticket, const TicketVerdict& verdict) {
    auto row = ticket_verdict_row(ticket, verdict, env.clock.wall_ms());
    if (!row) return false;
    ++env.summary.skipped;
    env.summary.rows.push_back(std::move(*row));
    // The 0 is never shown, since a runnable verdict has already returned.
    env.emit(ticket_verdict_event(ticket, verdict, 0));
    // Runs after the row and the event, so the skip is on record locally before the lease is given
    // up.
    if (auto back = ticket_verdict_release(verdict)) release_lease(env, ticket, back->reason, back->detail);
    return true;
}

}  // namespace tolvek
