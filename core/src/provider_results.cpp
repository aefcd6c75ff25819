/*
 * Submits finished task results in two steps: first a commitment over the hashes and a salt, then
 * the output with that salt. handle_run_result makes the first try, and service_pending_results
 * takes up whatever is still waiting; both go through commit_and_reveal. The state between calls
 * lives in PendingResult: committed selects the step and wake_at the time of the next try. Done
 * means the entry is finished, delivered or dropped, and Keep means it stays with a new wake_at.
 * Commit and reveal pass only authentication failures up as errors; other failures become a retry
 * or a drop.
 */
#include "provider_results.hpp"

#include <algorithm>

#include "bandwidth.hpp"
#include "crypto.hpp"
#include "event_log.hpp"
#include "gateway_leases.hpp"
#include "rfc3339.hpp"

namespace tolvek {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TaskRow provider_row(const RoutineEnv& env, const TaskTicket& ticket, TaskOutcome outcome, std::uint64_t runtime_ms) {
    TaskRow row = new_task_row_at(TaskRole::Provider, outcome, ticket.task_id, ticket.task, env.clock.wall_ms());
    row.package = package_label(ticket.package.name, ticket.package.version);
    return with_runtime_ms(std::move(row), runtime_ms);
}

const GatewayError::Http* http_of(const GatewayError& e) { return std::get_if<GatewayError::Http>(&e.value); }

// Status and code must both match, so a 409 with another code is handled by schedule_submit_retry
// instead.
bool refused_with(const GatewayError& e, std::uint16_t status, std::string_view code) {
    const auto* http = http_of(e);
    return http && http->status == status && http->code == code;
}

// Half the time to the deadline (0 when passed), but at least 100 ms.
nanoseconds bounded_by_deadline(nanoseconds delay, const std::optional<SteadyInstant>& deadline, SteadyInstant now) {
    // With 10 s left, a delay of 8 s becomes 5 s, which leaves time for another try. Without a
    // deadline the delay is unchanged.
    if (!deadline) return delay;
    nanoseconds half = *deadline > now ? (*deadline - now) / 2 : nanoseconds(0);
    return std::max<nanoseconds>(std::min(delay, half), milliseconds(100));
}

// Called once the lease has expired, so the result is recorded as dropped without another request
// to the gateway.
ResultStep lease_over(const RoutineEnv& env, const PendingResult& pending) {
    const TaskTicket& t = pending.lease.ticket;
    ++env.summary.skipped;
    env.summary.rows.push_back(with_code(provider_row(env, t, TaskOutcome::Dropped, pending.runtime_ms), "TN-3004"));
    push_diag_line(env.summary.diag, "TN-3004 result " + t.task_id + ": lease ended before the gateway accepted it");
    env.emit("Task " + t.task_id + " lease ended before the result was accepted · dropped");
    return ResultStep::Done;
}

// go_on is true only when the commitment was accepted and the reveal is already open; the caller
// then reveals in the same pass.
std::expected<ResultStep, GatewayError> commit(const RoutineEnv& env, PendingResult& pending, bool& go_on) {
    const TaskTicket& t = pending.lease.ticket;
    go_on = false;
    auto ack = env.client.post_task_commit(t.task_id, t.lease_id, pending.commitment);
    if (!ack) {
        if (is_auth_failure(ack.error())) return std::unexpected(ack.error());
        return schedule_submit_retry(env, pending, ack.error(), "commit");
    }
    pending.committed = true;
    // attempts counts failures of the current step, so the reveal starts with a fresh count.
    pending.attempts = 0;
    if (ack->reveal_open) {
        go_on = true;
        return ResultStep::Keep;
    }
    SteadyInstant now = env.clock.steady_now();
    nanoseconds wait = std::chrono::seconds(1);
    if (ack->reveal_after)
        if (auto at = parse_rfc3339_ms(*ack->reveal_after))
            wait = lease_time_left(ack->server_time, *at, env.clock.wall_ms());
    // reveal_at keeps the full wait and wake_at the capped one: a 90 s wait with no near deadline
    // wakes after 30 s. The reveal is then posted without looking at reveal_at, and a 425 answer
    // sets both times again.
    pending.reveal_at = now + wait;
    pending.wake_at = now + next_check_delay(pending.lease.local_deadline, now, wait);
    // Written only when the reveal has to wait; a reveal that is open at once goes straight on to
    // its own row.
    env.summary.rows.push_back(provider_row(env, t, TaskOutcome::Committed, pending.runtime_ms));
    env.emit("Task " + t.task_id + " committed · waiting for the other replicas");
    return ResultStep::Keep;
}

std::expected<ResultStep, GatewayError> reveal(const RoutineEnv& env, PendingResult& pending) {
    const TaskTicket& t = pending.lease.ticket;
    if (const auto& throttle = env.client.throttle()) {
        // The charge is the compact JSON size plus 512, so 1000 bytes of output ask for 1512. A
        // returned wait means nothing is sent yet, and no attempt is counted.
        std::uint64_t bytes = 512 + json::to_compact(pending.run_output.output).size();
        if (auto wait = take_upload_tokens(*throttle, bytes)) {
            pending.wake_at = env.clock.steady_now() + *wait;
            return ResultStep::Keep;
        }
    }
    // Hashes and salt must be the same values commitment_hex was given, or the reveal cannot match
    // the commitment.
    auto reply = env.client.post_task_result(t.task_id, t.lease_id, pending.run_output.output_hash,
                                             pending.run_output.rounded_hash, pending.run_output.output,
                                             pending.runtime_ms, to_hex(pending.salt));
    if (reply) {
        ++env.summary.submitted;
        env.summary.rows.push_back(provider_row(env, t, TaskOutcome::Submitted, pending.runtime_ms));
        env.emit("Task " + t.task_id + " done · " + std::to_string(pending.runtime_ms) + " ms");
        return ResultStep::Done;
    }
    const GatewayError& error = reply.error();
    if (is_auth_failure(error)) return std::unexpected(error);
    SteadyInstant now = env.clock.steady_now();
    // 425 means too early, not failed: attempts stays as it is and the commitment stands. A
    // missing or zero retry time becomes 1 s.
    if (const auto* http = http_of(error); http && http->status == 425) {
        // At least 1 s; a month stands in for anything longer (the check
        // comes back within 30 s anyway).
        std::uint64_t seconds = std::clamp<std::uint64_t>(http->retry_after.value_or(1), 1, 30 * 24 * 3600);
        nanoseconds wait = std::chrono::seconds(seconds);
        pending.reveal_at = now + wait;
        pending.wake_at = now + next_check_delay(pending.lease.local_deadline, now, wait);
        return ResultStep::Keep;
    }
    // Once max_recommits is reached, this 409 falls through to schedule_submit_retry, which does
    // not retry a 409 and drops the result.
    if (refused_with(error, 409, "E-COMMIT-REQUIRED") && pending.recommits < max_recommits) {
        // The gateway lost the commitment: commit again after the retry
        // delay. The count survives accepted commits, so a gateway that
        // keeps losing it cannot keep the node busy for ever.
        nanoseconds delay = bounded_by_deadline(retry_backoff(pending.recommits, env.random),
                                                pending.lease.local_deadline, now);
        ++pending.recommits;
        // Sends the next pass through commit again, with the stored commitment and salt.
        pending.committed = false;
        pending.wake_at = now + delay;
        env.emit("Task " + t.task_id + " commit missing on the gateway · committing again");
        return ResultStep::Keep;
    }
    // Final, since a retry would send the same values again.
    if (refused_with(error, 422, "E-REVEAL-MISMATCH")) {
        std::string code(gateway_error_code(error));
        env.summary.rows.push_back(with_code(provider_row(env, t, TaskOutcome::Dropped, pending.runtime_ms), code));
        push_diag_line(env.summary.diag, code + " result " + t.task_id + ": " + message(error));
        env.emit("Task " + t.task_id +
                 " result did not match its commitment · dropped (the gateway gave the task to another machine)");
        return ResultStep::Done;
    }
    return schedule_submit_retry(env, pending, error, "result");
}

}  // namespace

// Never sleeps past 30 s and aims to wake 200 ms before the deadline. A 90 s wait gives 30 s, or
// 9.8 s with a deadline 10 s away. With 250 ms left the result is 50 ms, raised to 100 ms so that
// a near or passed deadline does not cause a busy loop.
nanoseconds next_check_delay(std::optional<SteadyInstant> local_deadline, SteadyInstant now, nanoseconds wait) {
    nanoseconds d = std::min<nanoseconds>(wait, std::chrono::seconds(30));
    if (local_deadline) {
        nanoseconds left = *local_deadline > now ? *local_deadline - now : nanoseconds(0);
        d = std::min(d, left > milliseconds(200) ? left - milliseconds(200) : nanoseconds(0));
    }
    return std::max<nanoseconds>(d, milliseconds(100));
}

ResultStep schedule_submit_retry(const RoutineEnv& env, PendingResult& pending, const GatewayError& error,
                                 std::string_view step) {
    const TaskTicket& t = pending.lease.ticket;
    const auto* http = http_of(error);
    // Only failures that may pass are retried: no connection, 429, 5xx and a 401 for a replay.
    // Other answers, such as 404, drop the result at once.
    bool retryable = std::holds_alternative<GatewayError::Unreachable>(error.value) ||
                     (http && (http->status == 429 || (http->status >= 500 && http->status <= 599) ||
                               (http->status == 401 && http->code == "E-NODE-REPLAY")));
    // A deadline needs no count, because the expiry check in commit_and_reveal ends the retries.
    // Without one, three failures are retried and the fourth drops the result.
    bool out_of_tries = !pending.lease.local_deadline && pending.attempts >= 3;
    if (retryable && !out_of_tries) {
        SteadyInstant now = env.clock.steady_now();
        nanoseconds delay = retry_backoff(pending.attempts, env.random);
        if (http && http->retry_after)
            delay = std::min<nanoseconds>(delay, std::chrono::seconds(std::min<std::uint64_t>(*http->retry_after, 30)));
        delay = bounded_by_deadline(delay, pending.lease.local_deadline, now);
        // Stops at the maximum; wrapping to 0 would make the next failure count as the first.
        if (pending.attempts < 0xFFFFFFFFu) ++pending.attempts;
        pending.wake_at = now + delay;
        env.emit("Submit failed · retrying (" + std::string(step) + ") · " + message(error));
        return ResultStep::Keep;
    }
    std::string code(gateway_error_code(error));
    std::string text = message(error);
    env.summary.rows.push_back(with_code(provider_row(env, t, TaskOutcome::Dropped, pending.runtime_ms), code));
    push_diag_line(env.summary.diag, code + " " + std::string(step) + " " + t.task_id + ": " + text);
    env.emit("Task " + t.task_id + " " + std::string(step) + " rejected · " + text);
    return ResultStep::Done;
}

// Expiry is checked before each try, so an ended lease costs no request. An entry that is not
// committed must commit first, and it goes on to the reveal only when commit allows it.
std::expected<ResultStep, GatewayError> commit_and_reveal(const RoutineEnv& env, PendingResult& pending) {
    if (lease_expired(pending.lease, env.clock.steady_now())) return lease_over(env, pending);
    if (!pending.committed) {
        bool go_on = false;
        auto step = commit(env, pending, go_on);
        if (!step || !go_on) return step;
    }
    return reveal(env, pending);
}

std::expected<std::optional<PendingResult>, GatewayError> handle_run_result(const RoutineEnv& env, HeldLease lease,
                                                                            bool lease_lost, WorkerResult result) {
    const TaskTicket& t = lease.ticket;
    // Tested before the run's own outcome, so a failed run whose lease is gone is also recorded as
    // dropped with TN-3004.
    if (lease_lost || lease_expired(lease, env.clock.steady_now())) {
        ++env.summary.skipped;
        env.summary.rows.push_back(with_code(provider_row(env, t, TaskOutcome::Dropped, result.runtime_ms), "TN-3004"));
        env.emit("Task " + t.task_id + " finished after the lease ended · not submitted");
        return std::nullopt;
    }
    if (!result.result) {
        const TaskError& e = result.result.error();
        std::string code(task_error_code(e));
        std::string text = task_error_text(e);
        env.summary.rows.push_back(with_code(provider_row(env, t, TaskOutcome::Failed, result.runtime_ms), code));
        push_diag_line(env.summary.diag, code + " run " + t.task_id + ": " + text);
        env.emit("Task " + t.task_id + " failed · " + text);
        release_lease(env, t, "failed", text);
        return std::nullopt;
    }
    PendingResult pending;
    // The salt is drawn once and kept in the entry, because the reveal must send the bytes the
    // commitment was made with. If drawing fails, no commitment is computed.
    const bool salted = env.random.fill(pending.salt);
    auto commitment = salted ? commitment_hex(result.result->output_hash, result.result->rounded_hash, pending.salt)
                             : std::nullopt;
    if (!commitment) {
        // Either the runner's hash is unusable or the system gave no random
        // salt; each is said as what it is.
        const std::string why = salted ? "invalid output hash" : "no random salt could be drawn";
        TaskRow row = with_code(provider_row(env, t, TaskOutcome::Failed, result.runtime_ms), "TN-3002");
        env.summary.rows.push_back(with_reason(std::move(row), why));
        push_diag_line(env.summary.diag, "run " + t.task_id + ": " +
                                             (salted ? "output hash is not sha256 hex" : why));
        env.emit(salted ? "Task " + t.task_id + " produced an invalid output hash · returned"
                        : "Task " + t.task_id + " not committed · no random salt could be drawn · returned");
        release_lease(env, t, "failed", why);
        return std::nullopt;
    }
    // This empties the ticket `t` refers to, so nothing below may use `t`; the later steps read
    // pending.lease.ticket.
    pending.lease = std::move(lease);
    pending.run_output = std::move(*result.result);
    pending.commitment = std::move(*commitment);
    pending.wake_at = env.clock.steady_now();
    pending.runtime_ms = result.runtime_ms;
    auto step = commit_and_reveal(env, pending);
    if (!step) return std::unexpected(std::move(step.error()));
    if (*step == ResultStep::Done) return std::nullopt;
    return std::optional<PendingResult>(std::move(pending));
}

// Two passes: leases due for extension first, so that the second pass submits against the renewed
// deadlines. An error ends the call at once and leaves the remaining entries in the vector for a
// later one.
std::expected<void, GatewayError> service_pending_results(const RoutineEnv& env, std::vector<PendingResult>& pending) {
    auto remove_at = [&](std::size_t i) {
        // The last entry fills the gap, so order is not kept: removing A from A, B, C leaves C, B.
        // Callers must not advance the index afterwards, or the moved entry would be skipped. The
        // test avoids moving an entry onto itself.
        if (i + 1 != pending.size()) pending[i] = std::move(pending.back());
        pending.pop_back();
    };
    for (std::size_t i = 0; i < pending.size();) {
        PendingResult& p = pending[i];
        if (!extension_due(p.lease, env.clock.steady_now())) {
            ++i;
            continue;
        }
        auto extended = extend_lease(env, p.lease);
        if (!extended) return std::unexpected(std::move(extended.error()));
        if (*extended == LeaseStatus::Gone) {
            ++env.summary.skipped;
            remove_at(i);
            continue;
        }
        // The old wake_at may have been cut short by the old deadline, so it is worked out again
        // from the new one. The committed test matters because reveal_at keeps its old value after
        // a lost commitment.
        if (p.reveal_at && p.committed) {
            SteadyInstant now = env.clock.steady_now();
            nanoseconds until = *p.reveal_at > now ? *p.reveal_at - now : nanoseconds(0);
            p.wake_at = now + next_check_delay(p.lease.local_deadline, now, until);
        }
        ++i;
    }
    for (std::size_t i = 0; i < pending.size();) {
        PendingResult& p = pending[i];
        SteadyInstant now = env.clock.steady_now();
        // An expired lease is taken up even before wake_at, so that commit_and_reveal can record
        // the drop without waiting out a retry delay.
        if (now < p.wake_at && !lease_expired(p.lease, now)) {
            ++i;
            continue;
        }
        auto step = commit_and_reveal(env, p);
        if (!step) return std::unexpected(std::move(step.error()));
        if (*step == ResultStep::Done) remove_at(i);
        else ++i;
    }
    return {};
}

}  // namespace tolvek
