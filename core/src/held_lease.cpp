/*
 * Keeps a lease's deadline on the steady clock, so later wall clock changes do not move it.
 * `hold_lease` builds the lease and `rearm_lease` sets its two instants, then and again after an
 * accepted extension with a readable expiry. `extend_lease` does the request, the counting and the
 * logging, while `apply_extension_reply` makes the decisions from the reply and the times it is
 * given, without input or output of its own.
 */
#include "held_lease.hpp"

#include <algorithm>
#include <limits>

#include "event_log.hpp"
#include "gateway.hpp"
#include "gateway_leases.hpp"
#include "rfc3339.hpp"
#include "run_summary.hpp"
#include "utf8_text.hpp"

namespace tolvek {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// now + d, or none when the sum does not fit the clock.
std::optional<SteadyInstant> after(SteadyInstant now, nanoseconds d) {
    // Compares against the room left before adding, because the sum itself could overflow.
    auto room = SteadyInstant::max() - now;
    if (d > room) return std::nullopt;
    return now + std::chrono::duration_cast<SteadyInstant::duration>(d);
}

// Fractions are cut, so 1.9 s left reads "1"; a missing or passed deadline reads "0".
std::string whole_seconds_left(const std::optional<SteadyInstant>& deadline, SteadyInstant now) {
    if (!deadline || *deadline <= now) return "0";
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*deadline - now).count());
}

}  // namespace

// With 60 s remaining the margin is 2 s, the local deadline now + 58 s and the extension due at
// now + 29 s; with 4 s remaining they are 1 s, 3 s and 1.5 s. An expiry already past sets both
// instants to now, so the lease counts as expired at once and no extension falls due.
void rearm_lease(HeldLease& lease, u128 expiry_ms, SteadyInstant now, u128 gateway_now_ms) {
    u128 remaining_ms = expiry_ms > gateway_now_ms ? std::min(expiry_ms - gateway_now_ms, max_lease_remaining_ms) : 0;
    // The 7-day cap keeps this product near 6 × 10^14, well inside 64 bits.
    nanoseconds remaining(static_cast<std::int64_t>(remaining_ms) * 1'000'000);
    nanoseconds margin = std::min<nanoseconds>(remaining, std::chrono::seconds(8)) / 4;
    nanoseconds span = remaining - margin;
    lease.local_deadline = after(now, span);
    lease.half_lease_at = after(now, span / 2);
    lease.extend_failures = 0;
}

HeldLease hold_lease(TaskTicket ticket, SteadyInstant now, u128 gateway_now_ms) {
    HeldLease lease;
    auto expiry = parse_rfc3339_ms(ticket.deadline);
    // The deadline is parsed above, before this move takes the ticket's strings.
    lease.ticket = std::move(ticket);
    if (expiry) rearm_lease(lease, *expiry, now, gateway_now_ms);
    return lease;
}

milliseconds lease_time_left(const std::optional<std::string>& server_time, u128 deadline_ms, u128 local_now_ms) {
    std::optional<u128> server = server_time ? parse_rfc3339_ms(*server_time) : std::nullopt;
    u128 gateway_now = server.value_or(local_now_ms);
    // The values are unsigned, so a past deadline must return here or the subtraction would wrap
    // to a huge time left.
    if (deadline_ms <= gateway_now) return milliseconds(0);
    u128 left = deadline_ms - gateway_now;
    constexpr u128 cap = static_cast<u128>(std::numeric_limits<milliseconds::rep>::max());
    return milliseconds(static_cast<milliseconds::rep>(std::min(left, cap)));
}

bool lease_expired(const HeldLease& lease, SteadyInstant now) noexcept {
    return lease.local_deadline && now >= *lease.local_deadline;
}

bool extension_due(const HeldLease& lease, SteadyInstant now) noexcept {
    return lease.half_lease_at && now >= *lease.half_lease_at && !lease_expired(lease, now);
}

ExtensionStep apply_extension_reply(HeldLease& lease, const std::expected<LeaseExtendAck, GatewayError>& reply,
                                    SteadyInstant now, u128 local_now_ms, milliseconds backoff) {
    const std::string& task_id = lease.ticket.task_id;
    ExtensionStep step{LeaseStatus::Keep};
    if (reply) {
        step.extended = true;
        auto expiry = parse_rfc3339_ms(reply->expires_at);
        if (!expiry) {
            // The previous local deadline stays in force; only further extending stops.
            lease.half_lease_at.reset();
            step.event = "Lease " + lease.ticket.lease_id + " extended · unreadable expires_at";
            return step;
        }
        std::optional<u128> server = reply->server_time ? parse_rfc3339_ms(*reply->server_time) : std::nullopt;
        auto old_deadline = lease.local_deadline;
        rearm_lease(lease, *expiry, now, server.value_or(local_now_ms));
        // Compares local deadlines, with 250 ms of tolerance for timing noise. If a 60 s lease is
        // extended after 29 s but keeps its old expiry, the 31 s remaining less 2 s give the same
        // local deadline, so this is false. Without the test, such a lease would be extended again
        // and again at ever shorter halves.
        bool later = !old_deadline || !lease.local_deadline ||
                     *lease.local_deadline - *old_deadline > milliseconds(250);
        if (reply->extensions_left > 0 && later) {
            step.event = "Task " + task_id + " lease extended · " + std::to_string(reply->extensions_left) +
                         " extensions left";
            return step;
        }
        lease.half_lease_at.reset();
        step.event = "Task " + task_id + " lease extended for the last time · " +
                     whole_seconds_left(lease.local_deadline, now) + " s left";
        return step;
    }
    const GatewayError& error = reply.error();
    const auto* http = std::get_if<GatewayError::Http>(&error.value);
    // A 401 with "E-NODE-REPLAY" passes this test and ends in the retry below.
    if (http && (http->status == 403 || (http->status == 401 && http->code != "E-NODE-REPLAY"))) {
        step.status = std::unexpected(error);
        return step;
    }
    // Must come before the general 409 test, which would report the lease as gone.
    if (http && http->status == 409 && http->code == "E-LEASE-EXTEND-LIMIT") {
        lease.half_lease_at.reset();
        step.event = "Task " + task_id + " lease cannot be extended again · submitting only if done in time";
        return step;
    }
    std::string text = message(error);
    step.diag = std::string(gateway_error_code(error)) + " extend " + task_id + ": " + text;
    if (http && (http->status == 404 || http->status == 409)) {
        step.status = LeaseStatus::Gone;
        step.event = "Task " + task_id + " lease is no longer active · dropped · " + text;
        return step;
    }
    // With 10 s left, a back-off of 8 s is cut to 5 s, leaving time for another try. The 100 ms
    // floor is applied last, so it wins even when the deadline has passed and the bound is 0.
    nanoseconds bound = std::chrono::seconds(30);
    if (lease.local_deadline) bound = *lease.local_deadline > now ? (*lease.local_deadline - now) / 2 : nanoseconds(0);
    nanoseconds delay = std::max<nanoseconds>(std::min<nanoseconds>(backoff, bound), milliseconds(100));
    if (lease.extend_failures < std::numeric_limits<std::uint32_t>::max()) ++lease.extend_failures;
    lease.half_lease_at = after(now, delay);
    step.event = "Lease extension failed · retrying · " + text;
    return step;
}

std::string release_detail(std::string_view detail) {
    // Mended before the cut, so that the prefix is counted on valid text.
    std::string mended = utf8_lossy(detail);
    return std::string(utf8_prefix(mended, release_detail_max_chars));
}

std::expected<LeaseStatus, GatewayError> extend_lease(const RoutineEnv& env, HeldLease& lease) {
    // Taken from the failures before this request; it is used only if the reply calls for a retry.
    // The clocks are read after the reply, so the time spent waiting for it is not counted as
    // lease time.
    auto backoff = retry_backoff(lease.extend_failures, env.random);
    auto reply = env.client.post_lease_extend(lease.ticket.lease_id);
    auto step = apply_extension_reply(lease, reply, env.clock.steady_now(), env.clock.wall_ms(), backoff);
    if (step.extended) ++env.summary.extended;
    if (step.diag) push_diag_line(env.summary.diag, std::move(*step.diag));
    if (step.event) env.emit(std::move(*step.event));
    return step.status;
}

void release_lease(const RoutineEnv& env, const TaskTicket& ticket, std::string_view reason, std::string_view detail) {
    auto reply = env.client.post_lease_release(ticket.lease_id, reason, release_detail(detail));
    if (reply) {
        ++env.summary.released;
        if (reason == "cancelled") {
            TaskRow row = new_task_row_at(TaskRole::Provider, TaskOutcome::Released, ticket.task_id, ticket.task,
                                          env.clock.wall_ms());
            row.package = package_label(ticket.package.name, ticket.package.version);
            env.summary.rows.push_back(with_reason(std::move(row), "cancelled"));
        }
        env.emit("Task " + ticket.task_id + " released · " + std::string(reason));
        return;
    }
    std::string text = message(reply.error());
    push_diag_line(env.summary.diag,
                   std::string(gateway_error_code(reply.error())) + " release " + ticket.task_id + ": " + text);
    env.emit("Task " + ticket.task_id + " release failed · " + text);
}

}  // namespace tolvek
