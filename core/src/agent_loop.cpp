/*
 * Runs the agent's main loop on a single thread, with task execution handed to one worker thread
 * over a pair of channels. After the capabilities are accepted, repeated passes send heartbeats,
 * look after leases, collect worker results, service pending ones and either wait or poll for new
 * work. A ticket's lease moves from the queue to the running slot and, if its result still needs
 * work, to the pending list. A step that fails with an error ends the passes, and the stop
 * sequence then settles what is still held.
 */
#include "agent_loop.hpp"

#include <algorithm>
#include <deque>
#include <limits>

#include "channel.hpp"
#include "fraud_proof_queue.hpp"
#include "gateway_heartbeat.hpp"
#include "gateway_leases.hpp"
#include "held_lease.hpp"
#include "lease_poll.hpp"
#include "liveness.hpp"
#include "net_probe.hpp"
#include "task_worker.hpp"
#include "ticket_check.hpp"
#include "tracked_thread.hpp"
#include "verification.hpp"

namespace tolvek {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Instant = SteadyClock::time_point;

CapabilitiesRequest build_capabilities(const PackageRegistry& registry, const AgentSettings& settings) {
    CapabilitiesRequest request;
    request.packages = installed_packages(registry);
    request.task_groups = settings.task_groups;
    request.region = settings.region;
    request.app_version = TOLVEK_VERSION;
    return request;
}

// Gives the first instant at which some pending result needs attention, which may already be past.
// Since `wake_at` is not optional, an empty result means an empty list.
std::optional<Instant> earliest_pending_wake(const std::vector<PendingResult>& pending) {
    std::optional<Instant> earliest;
    auto take = [&](const std::optional<Instant>& at) {
        if (at && (!earliest || *at < *earliest)) earliest = at;
    };
    for (const auto& p : pending) {
        take(p.wake_at);
        take(p.lease.half_lease_at);
        take(p.lease.local_deadline);
    }
    return earliest;
}

bool checker_may_run(const std::vector<PendingResult>& pending, Instant now) {
    // A verification runs on the agent thread, so pending results get no service until it returns.
    // It may start only if nothing is due within the quiet time; with no pending results it may
    // start at once.
    auto wake = earliest_pending_wake(pending);
    return !wake || *wake >= now + checker_quiet_time;
}

bool is_feature_locked(const GatewayError& error) noexcept {
    const auto* http = std::get_if<GatewayError::Http>(&error.value);
    return http && http->status == 404 && http->code == "E-FEATURE-LOCKED";
}

milliseconds feature_lock_retry_delay(RandomSource& random) {
    // Between 300 s and 899.999 s, so nodes refused at the same moment do not all come back
    // together. A failing random source gives exactly 300 s.
    return seconds(300) + milliseconds(random.below(600'000));
}

namespace {

constexpr std::string_view stop_release_detail = "node stopping";

// Whole seconds of a duration, 0 when negative.
std::uint64_t whole_seconds(nanoseconds d) {
    // Rounds down, so 12.7 s gives 12: a poll wait computed from it does not ask for more time
    // than is left.
    if (d <= nanoseconds::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<seconds>(d).count());
}

// Moves `into` forward to `at` when that is sooner; an absent instant changes nothing. The wait
// computations use it to fold many deadlines into one.
void earliest(Instant& into, const std::optional<Instant>& at) {
    if (at && *at < into) into = *at;
}

bool has_status(const GatewayError& error, std::uint16_t status, std::string_view code) {
    const auto* http = std::get_if<GatewayError::Http>(&error.value);
    return http && http->status == status && http->code == code;
}

bool is_rate_limited(const GatewayError& error) {
    const auto* http = std::get_if<GatewayError::Http>(&error.value);
    return http && http->status == 429;
}

GatewayError update_required(std::string minimum = {}) {
    return GatewayError{GatewayError::UpdateRequired{std::move(minimum)}};
}

// Not an authentication failure, so the stop sequence still returns queued leases and services
// pending results after it.
GatewayError worker_gone() { return GatewayError{GatewayError::Unreachable{"the task worker stopped"}}; }

// How a step leaves the pass: on to the next step, the next pass at once, or
// (only from the pass's own stop check) into the stop sequence.
enum class Next : std::uint8_t { Go, Pass, Stop };
using Step = std::expected<Next, GatewayError>;

// ["T-ECHO@1", "T-CORE@1"]
std::string package_id_list(const PackageRegistry& registry) {
    std::string out = "[";
    bool first = true;
    for (const auto& package : registry.entries()) {
        if (!first) out += ", ";
        first = false;
        out += '"';
        out += package->id();
        out += '"';
    }
    return out + "]";
}

// The state of one run, touched by the agent thread alone. A lease sits in one place at a time:
// `queued_` before it starts, `running_` while the worker has it, `pending_` once its result waits
// for the gateway. Whoever takes a lease out of one of these must move it on, release it or
// account for it, since the stop sequence sees only what is still there.
class AgentRun {
public:
    // The context and hooks are held by reference and must outlive the run. An empty event hook is
    // replaced by one that does nothing, so `emit_` can be called without a test. The heartbeat
    // cap is clamped to between 1 s and 365 days, which also keeps it within the range of a
    // duration.
    AgentRun(AgentContext& context, const AgentHooks& hooks)
        : context_(context),
          hooks_(hooks),
          client_(context.client),
          clock_(*context.clock),
          random_(*context.random),
          registry_(*context.registry),
          settings_(context.settings),
          emit_(hooks.emit_event ? hooks.emit_event : [](std::string) {}),
          heartbeat_cap_(seconds(std::clamp<std::uint64_t>(settings_.heartbeat_cap_s, 1, 365ull * 24 * 3600))) {}

    AgentOutcome run();

private:
    RoutineEnv env() { return RoutineEnv{client_, clock_, random_, summary_, emit_}; }
    Instant now() { return clock_.steady_now(); }
    bool should_stop_now() { return should_stop(stop_, now()); }
    bool pause_requested() const { return hooks_.pause_requested && hooks_.pause_requested(); }
    // True when no lease is held at any stage. The heartbeat step may then sleep through a whole
    // retry wait, because no lease deadline can pass meanwhile.
    bool idle() const { return !running_ && queued_.empty() && pending_.empty(); }
    void diag(std::string line) { push_diag_line(summary_.diag, std::move(line)); }
    void diag_error(std::string_view what, const GatewayError& error) {
        diag(std::string(gateway_error_code(error)) + " " + std::string(what) + ": " + message(error));
    }

    std::expected<bool, GatewayError> announce_capabilities();
    std::expected<void, std::string> start_worker();

    Step pass();
    void hand_over_rows();
    void publish();
    LiveStatus live_status() const;
    Step heartbeat_step();
    Step capabilities_refresh_step();
    Step running_lease_step();
    void drop_run_out_queued();
    Step worker_result_step();
    Step handle_result(WorkerResult result);
    Step queue_and_worker_step();
    Step schedule_step();
    Step busy_wait();
    Step lease_path(std::uint32_t max_tasks, std::optional<Instant> pending_wake);
    Step lease_outcome(LeasePollOutcome outcome);
    Step handle_grant(LeaseGrant grant);

    AgentOutcome stop_sequence(std::optional<GatewayError> error);
    void service_results_on_stop();

    AgentContext& context_;
    const AgentHooks& hooks_;
    const GatewayClient& client_;
    AgentClock& clock_;
    RandomSource& random_;
    const PackageRegistry& registry_;
    const AgentSettings& settings_;
    std::function<void(std::string)> emit_;
    StopCondition stop_;

    RunSummary summary_;
    FraudProofQueue fraud_proofs_;
    std::optional<HeldLease> running_;
    // Has meaning only while `running_` is set. The worker is not interrupted when its lease ends,
    // so the task stays in the running slot with this flag until its result arrives.
    bool lease_lost_ = false;
    std::deque<HeldLease> queued_;
    std::vector<PendingResult> pending_;
    Sender<TaskTicket> jobs_;
    Receiver<WorkerResult> results_;
    std::optional<TrackedThread> worker_;
    Instant next_heartbeat_at_{};
    std::uint64_t heartbeat_seq_ = 0;
    // Three views of pausing: `pause_seen_` is the local hook's answer at the latest pass,
    // `owner_paused_` follows the heartbeat's "pause" command, and `paused_` is what gets
    // published, updated by a successful heartbeat.
    bool pause_seen_ = false;
    bool owner_paused_ = false;
    bool heartbeat_ok_ = false;
    bool paused_ = false;
    std::optional<Roles> roles_;
    bool feature_locked_ = false;
    bool skew_warned_ = false;
    // Shared by heartbeat and lease failures, so either kind lengthens the next backoff; a
    // successful heartbeat or a handled grant clears it.
    std::uint32_t failure_streak_ = 0;
    bool polled_since_heartbeat_ = false;
    std::optional<Instant> refresh_capabilities_at_;
    // Used when a refused poll must not block because results are pending. Without pending results
    // the wait is slept through on the spot.
    std::optional<Instant> lease_retry_at_;
    std::optional<Instant> not_open_retry_at_;
    std::optional<Instant> run_deadline_;
    seconds heartbeat_cap_;
    std::optional<NetProbe> probe_;
};

void bump_streak(std::uint32_t& streak) {
    // Stops at the maximum, as wrapping to 0 would bring the backoff back to its shortest.
    if (streak < std::numeric_limits<std::uint32_t>::max()) ++streak;
}

// ---- start ----------------------------------------------------------------------------------

AgentOutcome AgentRun::run() {
    std::optional<std::filesystem::path> queue_file;
    if (settings_.fraud_proof_dir) queue_file = fraud_proof_queue_path(*settings_.fraud_proof_dir, client_.node_id());
    fraud_proofs_ = load_fraud_proof_queue(std::move(queue_file), emit_);

    if (settings_.run_for_s > 0) {
        // A 64-bit count of nanoseconds holds about 292 years, so the 100-year limit keeps the
        // deadline from overflowing.
        const auto limit = std::min<std::uint64_t>(settings_.run_for_s, 100ull * 365 * 24 * 3600);
        run_deadline_ = now() + seconds(limit);
    }
    // Must follow the deadline, which it takes in, and precede the announcement, whose rate-limit
    // wait can be ended by it.
    stop_ = stop_condition(hooks_, run_deadline_);

    auto announced = announce_capabilities();
    // No worker and no leases exist yet, so the error can be returned without the stop sequence.
    if (!announced) return std::unexpected(std::move(announced.error()));
    if (!*announced) return std::move(summary_);  // stopped while rate limited: nothing to hand back

    if (auto started = start_worker(); !started)
        return std::unexpected(GatewayError{GatewayError::Unreachable{"cannot start the task worker: " + started.error()}});

    // Starting from the current answer keeps the first pass from seeing a pause change; the first
    // heartbeat is due at once and already carries the state.
    pause_seen_ = pause_requested();
    next_heartbeat_at_ = now();
    if (settings_.net_probe) probe_.emplace(now());

    for (;;) {
        Step step = pass();
        if (!step) return stop_sequence(std::move(step.error()));
        if (*step == Next::Stop) return stop_sequence(std::nullopt);
    }
}

// True when accepted, false when a stop ended a rate-limit wait.
std::expected<bool, GatewayError> AgentRun::announce_capabilities() {
    for (;;) {
        auto ack = client_.put_capabilities(build_capabilities(registry_, settings_));
        if (ack) {
            if (!ack->accepted) return std::unexpected(update_required(ack->min_version));
            emit_("Capabilities accepted · status " + ack->status + " · tasks " + package_id_list(registry_));
            return true;
        }
        // Only a rate limit is waited out here. Any other failure ends the run before it has
        // begun, unlike a failed refresh later, which ends it only on an authentication failure.
        if (!is_rate_limited(ack.error())) return std::unexpected(std::move(ack.error()));
        const seconds wait = retry_after_wait(ack.error(), retry_after_cap_capabilities);
        emit_("Capabilities rate limited · retrying in " + std::to_string(wait.count()) + " s");
        if (sleep_until_or_stop(clock_, wait, stop_)) return false;
    }
}

std::expected<void, std::string> AgentRun::start_worker() {
    auto [job_sender, job_receiver] = make_channel<TaskTicket>();
    auto [result_sender, result_receiver] = make_channel<WorkerResult>();
    // The thread gets its own channel ends and its own share of the registry, not references into
    // this object, because a busy worker may outlive the run.
    auto thread = TrackedThread::spawn(
        "tolvek-task-worker",
        [jobs = std::move(job_receiver), results = std::move(result_sender), throttle = client_.throttle(),
         registry = context_.registry]() mutable {
            task_worker_main(std::move(jobs), std::move(results), std::move(throttle), std::move(registry));
        });
    if (!thread) return std::unexpected(std::move(thread.error()));
    worker_ = std::move(*thread);
    jobs_ = std::move(job_sender);
    results_ = std::move(result_receiver);
    return {};
}

// ---- one pass --------------------------------------------------------------------------------

// Stop when the stop condition holds, else Pass; an error ends the run.
Step AgentRun::pass() {
    if (should_stop_now()) return Next::Stop;

    // A change of the local pause brings the heartbeat forward to now, so the gateway hears of it
    // in this pass and not at the next scheduled time.
    if (bool asked = pause_requested(); asked != pause_seen_) {
        pause_seen_ = asked;
        next_heartbeat_at_ = now();
    }
    // Comes before the steps because they can block for long; rows and state left by the previous
    // pass are shown first.
    publish();

    for (auto step : {&AgentRun::heartbeat_step, &AgentRun::capabilities_refresh_step, &AgentRun::running_lease_step}) {
        Step s = (this->*step)();
        // `Pass` abandons the remaining steps, so the stop condition is asked again before
        // anything else happens.
        if (!s || *s == Next::Pass) return s;
    }
    // Has to precede the step that feeds the worker, or a ticket whose lease has already ended
    // could be started.
    drop_run_out_queued();
    // Comes before the servicing of pending results, so a result that has just arrived is serviced
    // in the same pass.
    if (Step s = worker_result_step(); !s) return s;
    if (auto serviced = service_pending_results(env(), pending_); !serviced)
        return std::unexpected(std::move(serviced.error()));
    Step s = queue_and_worker_step();
    if (!s || *s == Next::Pass) return s;
    s = schedule_step();
    if (!s) return s;
    return Next::Pass;
}

void AgentRun::hand_over_rows() {
    if (hooks_.push_task_row)
        for (const auto& row : summary_.rows) hooks_.push_task_row(row);
    // Rows are dropped even when no hook takes them, which keeps the list from growing over a long
    // run.
    summary_.rows.clear();
}

LiveStatus AgentRun::live_status() const {
    LiveStatus s;
    s.heartbeats = summary_.heartbeats;
    s.leased = summary_.leased;
    s.submitted = summary_.submitted;
    s.skipped = summary_.skipped;
    s.released = summary_.released;
    s.extended = summary_.extended;
    s.verified = summary_.verified;
    s.errors = summary_.diag.count;
    if (running_) s.running = RunningTask{running_->ticket.task_id, running_->ticket.task};
    s.queued = static_cast<std::uint32_t>(queued_.size());
    s.pending_results = static_cast<std::uint32_t>(pending_.size());
    s.paused = paused_;
    s.heartbeat_ok = heartbeat_ok_;
    s.owner_paused = owner_paused_;
    s.roles = roles_;
    s.feature_locked = feature_locked_;
    return s;
}

void AgentRun::publish() {
    hand_over_rows();
    if (hooks_.publish_status) hooks_.publish_status(live_status());
}

// ---- heartbeat and capabilities ---------------------------------------------------------------

Step AgentRun::heartbeat_step() {
    if (now() < next_heartbeat_at_) {
        // Probing waits for a successful heartbeat and pauses after a failed one, until the next
        // success.
        if (heartbeat_ok_ && probe_) probe_->tick(client_, now());
        return Next::Go;
    }
    // Counted before sending, so a retry after a failure carries a new number.
    ++heartbeat_seq_;
    const bool was_running = running_.has_value();
    HeartbeatRequest request;
    request.seq = heartbeat_seq_;
    // Running work outranks a pause: the node reports busy until the task is finished. The depth
    // below includes the running task, so one running and two queued give 3.
    request.state = was_running ? HeartbeatState::Busy : pause_seen_ ? HeartbeatState::Paused : HeartbeatState::Idle;
    request.queue_depth = static_cast<std::uint32_t>(queued_.size() + (was_running ? 1 : 0));
    request.pending_results = static_cast<std::uint32_t>(pending_.size());
    auto ack = client_.post_heartbeat(request);

    if (ack) {
        ++summary_.heartbeats;
        paused_ = !was_running && pause_seen_;
        if (auto line = clock_skew_warning(ack->server_time, clock_.wall_ms(), skew_warned_)) emit_(std::move(*line));
        if (ack->roles) roles_ = ack->roles;
        const Instant at = now();
        const auto cap_s = static_cast<std::uint64_t>(heartbeat_cap_.count());
        // With the cap at 30 s, an answer of 0 gives 1 s, 20 gives 20 s and 120 gives 30 s. The
        // minimum is taken before the conversion, so a huge value cannot overflow.
        next_heartbeat_at_ = at + (ack->next_heartbeat_s == 0 ? seconds(1)
                                                              : seconds(std::min(ack->next_heartbeat_s, cap_s)));
        auto has = [&](std::string_view command) {
            return std::ranges::find(ack->commands, command) != ack->commands.end();
        };
        if (has("update_required")) return std::unexpected(update_required());
        // Due immediately: the refresh is the next step of this same pass.
        if (has("refresh_capabilities")) refresh_capabilities_at_ = at;
        // The command is a state, not an event. A heartbeat answer without "pause" means the owner
        // has resumed, and the flag limits the event line to the changes.
        if (has("pause")) {
            if (!owner_paused_) {
                owner_paused_ = true;
                emit_("Paused by owner in Tolvek App · running tasks finish, no new tasks");
            }
        } else if (owner_paused_) {
            owner_paused_ = false;
            emit_("Resumed by owner · taking tasks again");
        }
        polled_since_heartbeat_ = false;
        failure_streak_ = 0;
        heartbeat_ok_ = true;
        if (probe_) probe_->tick(client_, now());
        return Next::Go;
    }

    const GatewayError& error = ack.error();
    if (is_auth_failure(error)) return std::unexpected(error);
    if (is_rate_limited(error)) {
        const seconds wait = retry_after_wait(error, retry_after_cap_heartbeat);
        emit_("Heartbeat rate limited · next in " + std::to_string(wait.count()) + " s");
        next_heartbeat_at_ = now() + wait;
        // With nothing held, the whole wait is slept here. Otherwise the pass goes on, so that
        // leases and results are still served while the heartbeat is held back.
        if (idle()) {
            (void)sleep_until_or_stop(clock_, wait, stop_);
            return Next::Pass;
        }
        if (heartbeat_ok_ && probe_) probe_->tick(client_, now());
        return Next::Go;
    }
    const std::string text = message(error);
    diag_error("heartbeat", error);
    emit_("Heartbeat failed · retrying · " + text);
    const Instant at = now();
    // The streak is read before it grows: the first failure waits 1 s plus jitter, the second 2 s,
    // the third 4 s.
    next_heartbeat_at_ = at + retry_backoff(failure_streak_, random_);
    bump_streak(failure_streak_);
    heartbeat_ok_ = false;
    if (idle()) {
        (void)sleep_until_or_stop(clock_, next_heartbeat_at_ - at, stop_);
        return Next::Pass;
    }
    return Next::Go;
}

Step AgentRun::capabilities_refresh_step() {
    if (!refresh_capabilities_at_ || now() < *refresh_capabilities_at_) return Next::Go;
    auto ack = client_.put_capabilities(build_capabilities(registry_, settings_));
    if (ack) {
        refresh_capabilities_at_.reset();  // the answer itself is not looked at
        return Next::Go;
    }
    const GatewayError& error = ack.error();
    if (is_auth_failure(error)) return std::unexpected(error);
    if (is_rate_limited(error)) {
        const seconds wait = retry_after_wait(error, retry_after_cap_capabilities);
        emit_("Capabilities rate limited · retrying in " + std::to_string(wait.count()) + " s");
        // The refresh is moved to a later time without sleeping, unlike the first announcement,
        // because leases may be held by now.
        refresh_capabilities_at_ = now() + wait;
        return Next::Go;
    }
    diag_error("capabilities", error);
    emit_("Capabilities refresh failed · will retry · " + message(error));
    refresh_capabilities_at_.reset();
    return Next::Go;
}

// ---- leases and the worker ----------------------------------------------------------------------

Step AgentRun::running_lease_step() {
    // A lost lease needs neither extension nor expiry check; only the worker's result is still
    // awaited.
    if (!running_ || lease_lost_) return Next::Go;
    if (extension_due(*running_, now())) {
        auto extended = extend_lease(env(), *running_);
        if (!extended) return std::unexpected(std::move(extended.error()));
        if (*extended == LeaseStatus::Gone) lease_lost_ = true;
    }
    // The time is read again because the extension request may itself have taken long enough for
    // the lease to end.
    if (!lease_lost_ && lease_expired(*running_, now())) {
        lease_lost_ = true;
        running_->half_lease_at.reset();
        emit_("Task " + running_->ticket.task_id + " lease ended while running · result will not be submitted");
    }
    return Next::Go;
}

void AgentRun::drop_run_out_queued() {
    const Instant at = now();
    for (auto it = queued_.begin(); it != queued_.end();) {
        if (!lease_expired(*it, at)) {
            ++it;
            continue;
        }
        // Nothing is sent to the gateway here: a lease that has ended can no longer be released.
        ++summary_.skipped;
        emit_("Task " + it->ticket.task_id + " lease ended before it started · skipped");
        it = queued_.erase(it);
    }
}

Step AgentRun::handle_result(WorkerResult result) {
    if (!running_) return Next::Go;  // nothing runs: a stray result is dropped
    HeldLease lease = std::move(*running_);
    // The slot and the lost flag are cleared before the result is handled. If handling fails, the
    // stop sequence finds no running lease and does not treat this one a second time.
    running_.reset();
    const bool lost = std::exchange(lease_lost_, false);
    auto handled = handle_run_result(env(), std::move(lease), lost, std::move(result));
    if (!handled) return std::unexpected(std::move(handled.error()));
    if (*handled) pending_.push_back(std::move(**handled));
    return Next::Go;
}

Step AgentRun::worker_result_step() {
    if (!running_) return Next::Go;
    auto result = results_.try_recv();
    if (result) return handle_result(std::move(*result));
    // `Timeout` from a receive that does not wait means the task is still running.
    if (result.error() == RecvError::Timeout) return Next::Go;
    // The worker has ended.
    HeldLease lease = std::move(*running_);
    running_.reset();
    diag("TN-3003 worker stopped");
    // A lost lease is not released, as it is no longer this node's to give back.
    if (!std::exchange(lease_lost_, false)) release_lease(env(), lease.ticket, "failed", "worker stopped");
    return std::unexpected(worker_gone());
}

Step AgentRun::queue_and_worker_step() {
    if (running_) {
        const Instant at = now();
        for (auto it = queued_.begin(); it != queued_.end();) {
            // While the worker is busy, a queued ticket is given back at half its lease, so the
            // gateway gets it with time left on it. A lease without a half-time mark stays queued
            // until it expires.
            if (!it->half_lease_at || at < *it->half_lease_at) {
                ++it;
                continue;
            }
            HeldLease lease = std::move(*it);
            it = queued_.erase(it);
            emit_("Task " + lease.ticket.task_id +
                  " still waiting for the worker at half its lease · returned to the gateway");
            release_lease(env(), lease.ticket, "cancelled", "node busy · task not started by half its lease");
        }
        return Next::Go;
    }
    if (queued_.empty()) return Next::Go;
    HeldLease lease = std::move(queued_.front());
    queued_.pop_front();
    // One ticket is sent at a time; the others stay in the queue, where they can still be
    // returned. On failure the lease must be released here, since it has already left the queue
    // and the stop sequence would not see it.
    if (!jobs_.send(lease.ticket)) {
        release_lease(env(), lease.ticket, "failed", "worker stopped");
        return std::unexpected(worker_gone());
    }
    running_ = std::move(lease);
    lease_lost_ = false;
    // Starting over publishes the running task at once and asks for a stop before any wait.
    return Next::Pass;
}

// ---- scheduling ------------------------------------------------------------------------------------

Step AgentRun::schedule_step() {
    // No polling while a task runs or is queued. With nothing held the poll may last until the
    // next timed duty; with results pending it is allowed only under the conditions below.
    if (running_ || !queued_.empty()) return busy_wait();
    if (pending_.empty()) return lease_path(settings_.max_tasks, std::nullopt);
    const Instant at = now();
    const auto wake = earliest_pending_wake(pending_);
    const bool all_committed = std::ranges::all_of(pending_, [](const PendingResult& p) { return p.committed; });
    // A poll blocks this thread, so every pending result must be committed and the next one due no
    // sooner than the quiet time. There must also be room for one more result, and an earlier
    // refusal's wait must be over.
    if ((!lease_retry_at_ || at >= *lease_retry_at_) && pending_.size() < max_pending_results && all_committed &&
        wake && *wake >= at + lease_quiet_time) {
        // At least 1, as the list is below its limit here. Asking for no more than this leaves
        // room for the results of the new tickets.
        const auto room = static_cast<std::uint32_t>(max_pending_results - pending_.size());
        // The poll is told about the pending wake so that it ends before that result is due.
        return lease_path(std::max<std::uint32_t>(1, std::min(settings_.max_tasks, room)), wake);
    }
    return busy_wait();
}

Step AgentRun::busy_wait() {
    const Instant at = now();
    // The slice is the upper bound: however far off the next deadline is, the loop comes round
    // within 200 ms to notice stops and pauses.
    Instant deadline = at + max_wait_slice;
    earliest(deadline, next_heartbeat_at_);
    // The deadline of a lost lease may already be past. Including it would make the slice zero,
    // and the loop would spin until the worker finished.
    if (running_ && !lease_lost_) {
        earliest(deadline, running_->local_deadline);
        earliest(deadline, running_->half_lease_at);
    }
    for (const auto& q : queued_) {
        earliest(deadline, q.local_deadline);
        earliest(deadline, q.half_lease_at);
    }
    for (const auto& p : pending_) {
        earliest(deadline, p.wake_at);
        earliest(deadline, p.lease.half_lease_at);
    }
    earliest(deadline, refresh_capabilities_at_);
    // A retry time already reached is left out: if the poll is held back for another reason, such
    // as an uncommitted result, it would reduce the wait to zero on each pass.
    if (lease_retry_at_ && *lease_retry_at_ > at) earliest(deadline, lease_retry_at_);
    earliest(deadline, run_deadline_);
    const nanoseconds slice = deadline > at ? deadline - at : nanoseconds::zero();

    if (!running_) {
        if (slice > nanoseconds::zero()) clock_.sleep_slice(slice, stop_.wake);
        return Next::Pass;
    }
    // Wait for the worker's result. The channel waits on the system's
    // monotonic clock; whatever of the slice the agent's clock has not seen
    // pass meanwhile is slept on it, so a clock that only moves when slept
    // on moves by the slice.
    auto result = results_.recv_for(slice);
    if (result) return handle_result(std::move(*result));
    if (result.error() == RecvError::Timeout) {
        const nanoseconds passed = now() - at;
        if (passed < slice) clock_.sleep_slice(slice - passed, stop_.wake);
    }
    return Next::Pass;  // a closed channel is found by the next pass
}

Step AgentRun::lease_path(std::uint32_t max_tasks, std::optional<Instant> pending_wake) {
    // `wake` becomes the earliest moment another duty is due: the heartbeat, a capabilities
    // refresh, a pending result or the end of the run. The waits and the poll below are bounded by
    // it.
    Instant wake = next_heartbeat_at_;
    earliest(wake, refresh_capabilities_at_);
    earliest(wake, pending_wake);
    if (run_deadline_) {
        lease_retry_at_.reset();
        if (now() >= *run_deadline_) return Next::Pass;  // the next pass begins the stop sequence
        earliest(wake, run_deadline_);
    }
    const Instant at = now();
    const nanoseconds remaining = wake > at ? wake - at : nanoseconds::zero();

    // A local pause is asked about at least every 200 ms so that taking tasks resumes quickly. The
    // wait still ends at `wake`, which keeps heartbeats going during the pause.
    if (pause_seen_) {
        publish();
        if (!should_stop_now()) {
            while (pause_requested()) {
                const Instant t = now();
                if (t >= wake || should_stop(stop_, t)) break;
                clock_.sleep_slice(std::min<nanoseconds>(wake - t, max_wait_slice), stop_.wake);
            }
        }
        lease_retry_at_.reset();
        return Next::Pass;
    }
    if (owner_paused_) {
        publish();
        // The copy keeps the run deadline and the wake signal and adds the local pause. A pause
        // requested during an owner's pause thus ends the wait, and the next pass reports it.
        StopCondition stop_or_pause = stop_;
        stop_or_pause.stop_requested = [this] {
            return (hooks_.stop_requested && hooks_.stop_requested()) || pause_requested();
        };
        (void)sleep_until_or_stop(clock_, remaining, stop_or_pause);
        lease_retry_at_.reset();
        return Next::Pass;
    }
    if (not_open_retry_at_ && at < *not_open_retry_at_) {
        publish();
        (void)sleep_until_or_stop(clock_, std::min<nanoseconds>(*not_open_retry_at_ - at, remaining), stop_);
        lease_retry_at_.reset();
        return Next::Pass;
    }
    // With less than a second left the poll would ask for a wait of 0 s. One such short poll is
    // allowed between heartbeats; after that the rest is slept, so polls do not follow each other
    // rapidly.
    if (remaining < seconds(1) && polled_since_heartbeat_) {
        (void)sleep_until_or_stop(clock_, remaining, stop_);
        lease_retry_at_.reset();
        return Next::Pass;
    }
    // Last chance to show the current state before a poll that may block for many seconds.
    publish();
    // With 12.7 s until the next duty the poll asks for at most 12 s.
    const std::uint64_t wait_s = std::min<std::uint64_t>(whole_seconds(remaining), max_lease_wait_s);
    return lease_outcome(poll_leases(client_, max_tasks, wait_s, stop_, clock_));
}

Step AgentRun::lease_outcome(LeasePollOutcome outcome) {
    if (std::holds_alternative<LeasePollStopped>(outcome)) {
        polled_since_heartbeat_ = true;
        lease_retry_at_.reset();
        return Next::Pass;
    }
    if (auto* grant = std::get_if<LeaseGrant>(&outcome)) {
        if (feature_locked_) emit_("Tolvek Node is open for this network · taking tasks");
        // The stop may have come while the poll was held. The tickets go back directly instead of
        // through the queue, and the next pass begins the stop sequence.
        if (should_stop_now()) {
            release_all_leases(client_, grant->tickets);
        } else if (pause_requested() || owner_paused_) {
            // Paused while the poll was held: nothing new starts. The tickets
            // go back as a stopping node's do; the rest of the grant goes
            // unanswered, as under a pause no grant arrives at all.
            release_all_leases(client_, grant->tickets, paused_release_detail);
        } else if (Step handled = handle_grant(std::move(*grant)); !handled) {
            return handled;
        }
        // Any grant, even one without tickets, shows that the network is open and the gateway
        // answers, so the lock, its retry time and the failure streak are cleared.
        feature_locked_ = false;
        polled_since_heartbeat_ = true;
        lease_retry_at_.reset();
        not_open_retry_at_.reset();
        failure_streak_ = 0;
        return Next::Pass;
    }
    const GatewayError& error = std::get<GatewayError>(outcome);
    // Being locked is an expected state, not a failure: no diagnostic is written and the streak
    // does not grow. The event is emitted once, when the lock is first seen.
    if (is_feature_locked(error)) {
        if (!feature_locked_)
            emit_("Tolvek Node is not open yet for this network · we'll keep checking");
        not_open_retry_at_ = now() + feature_lock_retry_delay(random_);
        feature_locked_ = true;
        lease_retry_at_.reset();
        polled_since_heartbeat_ = true;
        return Next::Pass;
    }
    if (has_status(error, 422, "update_required")) return std::unexpected(update_required());
    if (is_rate_limited(error)) {
        const seconds wait = retry_after_wait(error, retry_after_cap_lease);
        // Sleeping would hold up the pending results, so only the time is noted and
        // `schedule_step` refrains from polling until then.
        if (!pending_.empty()) lease_retry_at_ = now() + wait;
        else (void)sleep_until_or_stop(clock_, wait, stop_);
        polled_since_heartbeat_ = true;
        return Next::Pass;
    }
    if (is_auth_failure(error)) return std::unexpected(error);
    diag_error("lease", error);
    emit_("Lease failed · retrying · " + message(error));
    // With a streak of 2 this gives 4 s plus up to 499 ms, even if heartbeats caused part of the
    // streak.
    const milliseconds backoff = retry_backoff(failure_streak_, random_);
    if (!pending_.empty()) lease_retry_at_ = now() + backoff;
    else (void)sleep_until_or_stop(clock_, backoff, stop_);
    bump_streak(failure_streak_);
    polled_since_heartbeat_ = true;
    return Next::Pass;
}

Step AgentRun::handle_grant(LeaseGrant grant) {
    // The gateway's time goes with the monotonic instant it was read at:
    // every later step adds the time passed since, so the work of the grant
    // (a slow verification) never makes a ticket look younger than it is.
    const Instant read_at = now();
    const u128 gateway_read = server_now_ms(grant.server_time, clock_.wall_ms());
    auto gateway_at = [&](Instant at) -> u128 {
        // Keeps a negative difference out of the unsigned conversion. With 1,000,000 read from the
        // gateway, an instant 2.5 s later gives 1,002,500.
        if (at <= read_at) return gateway_read;
        return gateway_read + static_cast<u128>(std::chrono::duration_cast<milliseconds>(at - read_at).count());
    };
    for (const auto& challenge : grant.liveness)
        if (auto answered = answer_liveness(env(), challenge, gateway_at(now())); !answered)
            return std::unexpected(std::move(answered.error()));

    for (const auto& verification : grant.verifications) {
        const std::string& id = verification.verification_id;
        // Asked afresh for each verification, since the ones before it took time and a pending
        // result may have come closer.
        if (!checker_may_run(pending_, now())) {
            ++summary_.skipped;
            emit_("Verification " + id + " skipped · results waiting to be revealed");
            continue;
        }
        auto verified = verify_task(env(), registry_, verification, gateway_at(now()), fraud_proofs_);
        if (verified) continue;
        // Only an authentication failure ends the grant. Any other error is recorded, and the
        // remaining verifications and tickets are still handled.
        if (is_auth_failure(verified.error())) return std::unexpected(std::move(verified.error()));
        const std::string text = message(verified.error());
        diag("verification " + id + ": " + text);
        emit_("Verification " + id + " failed · " + text);
    }

    // Comes after the verifications, which are given the same queue, so it works on the queue as
    // they leave it.
    if (auto submitted = submit_fraud_proofs(env(), fraud_proofs_); !submitted)
        return std::unexpected(std::move(submitted.error()));

    // Read after the slow work, so tickets are judged by the time now and not by the time the
    // grant arrived.
    const Instant at = now();
    const u128 gateway_now = gateway_at(at);
    for (auto& ticket : grant.tickets) {
        ++summary_.leased;
        TicketVerdict verdict = check_ticket(registry_, ticket, gateway_now);
        if (!verdict.runnable()) {
            (void)skip_ticket(env(), ticket, verdict);
            continue;
        }
        TaskRow row = task_row_for_ticket(TaskOutcome::Leased, ticket);
        row.at_ms = clock_.wall_ms();
        summary_.rows.push_back(std::move(row));
        // Takes the pair read at the start, not `at`. A lease whose local deadline lies 60 s after
        // `read_at`, reached here 20 s later, is announced with 40 s left. The ticket is moved in,
        // so the code below uses `lease.ticket`.
        HeldLease lease = hold_lease(std::move(ticket), read_at, gateway_read);
        const std::uint64_t lease_s = lease.local_deadline ? whole_seconds(*lease.local_deadline - at) : 0;
        emit_(ticket_verdict_event(lease.ticket, verdict, lease_s));
        queued_.push_back(std::move(lease));
    }
    return Next::Go;
}

// ---- stop sequence -----------------------------------------------------------------------------------

AgentOutcome AgentRun::stop_sequence(std::optional<GatewayError> error) {
    // After an authentication failure no releases or results are sent; what is held is simply
    // dropped.
    const bool auth_end = error && is_auth_failure(*error);
    // Stays true when no task is running or its result has already arrived, the two cases in which
    // joining the thread does not wait for a task to finish.
    bool worker_idle = true;
    if (running_) {
        HeldLease lease = std::move(*running_);
        running_.reset();
        const bool lost = std::exchange(lease_lost_, false);
        // A result that arrived since the last pass can still be handled and may join the pending
        // ones serviced below.
        auto result = results_.try_recv();
        if (result) {
            if (!auth_end) {
                auto handled = handle_run_result(env(), std::move(lease), lost, std::move(*result));
                // The run is already ending, so a second error is only recorded and the original
                // outcome stands.
                if (!handled) diag_error("on stop", handled.error());
                else if (*handled) pending_.push_back(std::move(**handled));
            }
        } else {
            worker_idle = false;
            if (!lost && !auth_end && !lease_expired(lease, now()))
                release_lease(env(), lease.ticket, "cancelled", stop_release_detail);
        }
    }
    if (!auth_end) {
        for (const auto& lease : queued_)
            if (!lease_expired(lease, now())) release_lease(env(), lease.ticket, "cancelled", stop_release_detail);
        queued_.clear();
        // Comes after the releases because it can wait up to its time window; the queued tickets
        // are back with the gateway before that.
        service_results_on_stop();
    }
    queued_.clear();
    pending_.clear();

    // Must precede the join: a worker waiting for its next job would otherwise keep the join
    // waiting.
    jobs_.close();
    if (worker_ && worker_idle) worker_->join();
    worker_.reset();  // a busy worker is left to finish on its own; its result finds no receiver

    // No pass follows, so rows added during the stop are handed over here. With an error, the
    // caller receives the error alone and not the summary.
    hand_over_rows();
    if (error) return std::unexpected(std::move(*error));
    return std::move(summary_);
}

void AgentRun::service_results_on_stop() {
    const Instant stop_deadline = now() + stop_results_window;
    bool announced = false;
    for (;;) {
        if (auto serviced = service_pending_results(env(), pending_); !serviced) {
            diag_error("on stop", serviced.error());
            return;
        }
        if (pending_.empty()) return;
        const Instant at = now();
        Instant next = Instant::max();
        for (const auto& p : pending_) {
            // An ended lease counts as due now, so the loop comes round without sleeping and the
            // servicing step sees it.
            if (lease_expired(p.lease, at)) {
                next = at;
                continue;
            }
            Instant due = p.wake_at;
            earliest(due, p.lease.half_lease_at);
            earliest(next, due);
        }
        // `next` is the earliest due time of all, so when it lies past the window nothing more can
        // be achieved. With 5 s left and the next due in 8 s, the results are recorded as dropped
        // at once instead of after the wait.
        if (next > stop_deadline) {
            for (const auto& p : pending_) {
                const TaskTicket& t = p.lease.ticket;
                TaskRow row = new_task_row_at(TaskRole::Provider, TaskOutcome::Dropped, t.task_id, t.task,
                                              clock_.wall_ms());
                row.package = package_label(t.package.name, t.package.version);
                summary_.rows.push_back(
                    with_reason(with_runtime_ms(std::move(row), p.runtime_ms), "stopped before the result was accepted"));
                diag("result " + t.task_id + ": not accepted before stop");
            }
            pending_.clear();
            return;
        }
        if (!announced && next > at) {
            emit_("Stopping · waiting up to " + std::to_string(whole_seconds(stop_deadline - at)) + " s to submit " +
                  std::to_string(pending_.size()) + " committed result(s)");
            announced = true;
        }
        // No wake signal is passed: it may already be set by the stop itself, which would end
        // every sleep immediately and make the loop spin. The sleep is bounded by `stop_deadline`.
        if (next > at) clock_.sleep_slice(next - at, nullptr);
    }
}

}  // namespace

AgentOutcome run_agent(AgentContext& context, const AgentHooks& hooks) {
    // The run object lives on this stack frame and borrows both arguments, so it is gone before
    // the caller destroys the context.
    AgentRun run(context, hooks);
    return run.run();
}

}  // namespace tolvek
