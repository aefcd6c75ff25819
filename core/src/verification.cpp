/*
 * Takes one ticket through the deadline check, package lookup, package run, commitment and two
 * gateway posts, in that order. Each way out leaves one row in the shared run summary: skipped,
 * dropped or submitted. The hashes are revealed only after the commitment has been accepted, and
 * both posts rely on the same salt and hashes. A skip is returned as a successful but empty
 * result, so the caller sees an error only when a gateway post failed.
 */
#include "verification.hpp"

#include <chrono>

#include "commitment.hpp"
#include "crypto.hpp"
#include "fraud_proof_queue.hpp"
#include "gateway.hpp"
#include "rfc3339.hpp"
#include "run_summary.hpp"
#include "runner.hpp"

namespace tolvek {

namespace {

// The failure a package that throws is recorded as, the same as on the
// task worker.
const TaskError runner_panicked{TaskError::Failed{"runner panicked"}};

// Stamps the row with the run's own wall clock, so it is built at the moment of the outcome rather
// than in advance.
TaskRow checker_row(const RoutineEnv& env, const VerificationTicket& ticket, TaskOutcome outcome) {
    TaskRow row = new_task_row_at(TaskRole::Checker, outcome, ticket.verification_id, ticket.task,
                                  env.clock.wall_ms());
    row.package = package_label(ticket.package.name, ticket.package.version);
    return row;
}

// Gives 0 when the clock has not advanced, because a negative difference would turn into a huge
// unsigned number. Fractions are cut off: 1.9 ms counts as 1.
std::uint64_t whole_ms_since(AgentClock& clock, SteadyClock::time_point start) {
    auto now = clock.steady_now();
    if (now <= start) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// A skip: one more skipped, the row, the line "Verification {id} skipped · {why}".
std::optional<VerificationOutcome> skip(const RoutineEnv& env, TaskRow row, const VerificationTicket& ticket,
                                        std::string_view why) {
    ++env.summary.skipped;
    env.summary.rows.push_back(std::move(row));
    env.emit("Verification " + ticket.verification_id + " skipped · " + std::string(why));
    // Callers return this directly, where it becomes an `expected` that holds an empty optional,
    // not an error.
    return std::nullopt;
}

// Validation, then the run; a package that throws gives "runner panicked".
std::expected<RunOutput, TaskError> run_package(const TaskPackage& package, const TaskTicket& ticket) {
    try {
        // A ticket that fails validation never reaches `run`, and its error is passed on
        // unchanged.
        if (auto valid = package.validate(ticket); !valid) return std::unexpected(std::move(valid.error()));
        return package.run(ticket);
    } catch (...) {
        // The catch takes any thrown type, not just standard exceptions, so nothing a package
        // throws passes this point.
        return std::unexpected(runner_panicked);
    }
}

}  // namespace

TaskTicket ticket_for_verification(const VerificationTicket& ticket) {
    TaskTicket t;
    t.lease_id = ticket.verification_id;
    t.task = ticket.task;
    t.package = ticket.package;
    t.input = ticket.input;
    t.params = ticket.params;
    t.deadline = ticket.commit_deadline;
    t.check = ticket.check;
    return t;
}

// Takes no clock from the run; `verify_task` therefore sets `at_ms` itself after calling it.
TaskRow task_row_for_verification(std::string_view verification_id, const VerificationTicket& ticket) {
    TaskRow row = new_task_row(TaskRole::Checker, TaskOutcome::Submitted, verification_id, ticket.task);
    row.package = package_label(ticket.package.name, ticket.package.version);
    return row;
}

std::expected<std::optional<VerificationOutcome>, GatewayError> verify_task(const RoutineEnv& env,
                                                                            const PackageRegistry& registry,
                                                                            const VerificationTicket& ticket,
                                                                            u128 now_ms, FraudProofQueue& queue) {
    const std::string& id = ticket.verification_id;

    // Reaching the deadline exactly already counts as passed. A deadline that does not parse does
    // not cause a skip here.
    if (auto deadline = parse_rfc3339_ms(ticket.commit_deadline); deadline && now_ms >= *deadline)
        return skip(env, with_code(checker_row(env, ticket, TaskOutcome::Skipped), "TN-3004"), ticket,
                    "deadline already passed");

    auto found = find_package(registry, ticket.task, ticket.package);
    if (!found)
        return skip(env, with_reason(checker_row(env, ticket, TaskOutcome::Skipped), "no_runner"), ticket,
                    "no package installed for " + ticket.task);

    const TaskTicket task_ticket = ticket_for_verification(ticket);
    const auto started = env.clock.steady_now();
    auto ran = run_package(**found, task_ticket);
    // Measured before the result is looked at, so rows of failed runs carry a run time too. It
    // includes the validation.
    const std::uint64_t runtime_ms = whole_ms_since(env.clock, started);
    if (!ran) {
        TaskRow row = with_code(with_runtime_ms(checker_row(env, ticket, TaskOutcome::Skipped), runtime_ms),
                                task_error_code(ran.error()));
        return skip(env, std::move(row), ticket, task_error_text(ran.error()));
    }

    Salt salt{};
    const bool salted = env.random.fill(salt);
    // The commitment is empty either because no salt was drawn or because the hashes were not
    // accepted; `salted` tells the two apart for the message below, while the code is the same.
    auto commitment = salted ? commitment_hex(ran->output_hash, ran->rounded_hash, salt) : std::nullopt;
    if (!commitment) {
        TaskRow row = with_code(with_runtime_ms(checker_row(env, ticket, TaskOutcome::Skipped), runtime_ms),
                                "TN-3002");
        return skip(env, std::move(row), ticket,
                    salted ? "runner returned an invalid hash" : "no random salt could be drawn");
    }

    // Unlike `skip`, this neither counts a skip nor emits an event line. It must run before the
    // error is moved into the return value.
    auto dropped = [&](const GatewayError& error) {
        env.summary.rows.push_back(with_code(
            with_runtime_ms(checker_row(env, ticket, TaskOutcome::Dropped), runtime_ms), gateway_error_code(error)));
    };
    // Returning here keeps the hashes and salt from being sent when the commitment was not taken.
    if (auto committed = env.client.post_verification_commit(id, *commitment); !committed) {
        dropped(committed.error());
        return std::unexpected(std::move(committed.error()));
    }
    // The salt and both hashes must be the very values the commitment was made from, or the reveal
    // would not match it.
    auto outcome = env.client.post_verification_reveal(id, ran->output_hash, ran->rounded_hash, salt, runtime_ms);
    if (!outcome) {
        dropped(outcome.error());
        return std::unexpected(std::move(outcome.error()));
    }

    // Counted only once the reveal has been answered, so a ticket that was committed but not
    // revealed is not counted as verified.
    ++env.summary.verified;
    TaskRow row = with_check(with_runtime_ms(task_row_for_verification(id, ticket), runtime_ms), outcome->result);
    row.at_ms = env.clock.wall_ms();
    env.summary.rows.push_back(std::move(row));
    env.emit("Verification " + id + " submitted · result " + outcome->result);
    // Has to come before the return, which moves the outcome away.
    enqueue_fraud_proof(queue, ticket, *outcome, ran->output_hash, env.clock.wall_ms(), env.emit);
    return std::optional<VerificationOutcome>(std::move(*outcome));
}

}  // namespace tolvek
