/*
 * Runs the node's agent on a background thread and lets other threads start, stop and watch it.
 * start_agent marks the run as running and spawns a body that calls the entry with hooks; the
 * hooks write status, task rows and events into the shared State, and the body records the outcome
 * there when the entry is done. Readers such as status_snapshot copy from that State under its
 * mutex, while stop and pause travel the other way through shared flags. The thread slot has a
 * mutex of its own, and where both are held it is taken before the State's.
 */
#include "control.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <thread>

namespace tolvek {

namespace {

// Indexed by the numeric value of AgentPhase, and searched the other way by read_phase, so the
// order here must match the enum. A word that changes is no longer accepted when older JSON is
// read back.
constexpr std::array<std::string_view, 9> phase_words = {
    "stopped", "starting", "running", "pausing", "paused", "paused_by_owner", "not_open", "stopping", "failed",
};

constexpr std::string_view line_starting = "Starting";
constexpr std::string_view line_stopping = "Stopping \u00b7 returning held tasks";
constexpr std::string_view line_stopped = "Stopped";
constexpr std::string_view line_stopped_prefix = "Stopped \u00b7 ";
constexpr std::string_view line_cannot_start_prefix = "Cannot start \u00b7 ";
constexpr std::string_view internal_error_message = "internal error";

}  // namespace

std::string_view agent_phase_word(AgentPhase phase) noexcept { return phase_words[static_cast<std::size_t>(phase)]; }

std::string agent_status_json(const AgentStatus& status) { return json::to_compact(status); }

std::string agent_start_error_message(const AgentStartError& error) {
    if (const auto* failed = std::get_if<AgentStartError::SpawnFailed>(&error.value))
        return "cannot start the background worker: " + failed->detail;
    return "the node is already running";
}

// The signal is passed as a bare pointer, without a share in its ownership, so the hooks or
// another owner must keep it alive while the condition is in use.
StopCondition stop_condition(const AgentHooks& hooks, std::optional<SteadyClock::time_point> run_deadline) {
    return StopCondition{hooks.stop_requested, run_deadline, hooks.stop_signal.get()};
}

// The order of the tests decides which state wins. Before the first heartbeat a run is Starting
// whatever its other fields say, and a pause by the owner hides a local one. With heartbeats at 3
// and a pause requested, the phase is Pausing until live.paused turns true, then Paused; with
// feature_locked set the request is passed over and the phase is NotOpen.
AgentPhase derive_phase(const AgentShared& s, bool pause_requested) noexcept {
    if (!s.running) return s.error ? AgentPhase::Failed : AgentPhase::Stopped;
    if (s.stopping) return AgentPhase::Stopping;
    if (!s.live_seen || s.live.heartbeats == 0) return AgentPhase::Starting;
    if (s.live.owner_paused) return AgentPhase::PausedByOwner;
    if (pause_requested && !s.live.feature_locked) return s.live.paused ? AgentPhase::Paused : AgentPhase::Pausing;
    if (s.live.feature_locked) return AgentPhase::NotOpen;
    return AgentPhase::Running;
}

// ---- shared state ---------------------------------------------------------------------------

struct AgentControl::State {
    // Guards both s and runs.
    mutable std::mutex mutex;
    // Notified when a run records its end, so `stop_and_wait` returns at once.
    std::condition_variable ended;
    AgentShared s;
    // How many runs were started; numbers the agent thread in the slot.
    std::uint64_t runs = 0;
};

AgentControl::AgentControl(AgentControlOptions options)
    : shared_(std::make_shared<State>()),
      stop_flag_(std::make_shared<StopSignal>()),
      pause_flag_(std::make_shared<std::atomic<bool>>(false)),
      background_threads_(std::make_shared<BackgroundThreads>()),
      clock_(options.clock ? std::move(options.clock) : system_agent_clock()),
      spawn_(options.spawn ? std::move(options.spawn) : ThreadSpawner(&TrackedThread::spawn)) {}

AgentControl::~AgentControl() = default;

std::shared_ptr<AgentControl> new_agent_control(AgentControlOptions options) {
    return std::make_shared<AgentControl>(std::move(options));
}

// Holds the slot mutex throughout, so two starts cannot both replace the thread. The shared mutex
// is taken for short stretches inside it and is free during the join and the spawn, because the
// body needs it to record its end.
std::expected<void, AgentStartError> AgentControl::start_agent(AgentEntry entry) {
    std::lock_guard slot(agent_thread_mutex_);
    std::uint64_t run_number = 0;
    {
        std::lock_guard lock(shared_->mutex);
        AgentShared& s = shared_->s;
        if (s.running) return std::unexpected(AgentStartError{AgentStartError::AlreadyRunning{}});
        // Set before the thread exists, so a snapshot taken meanwhile shows Starting and a second
        // start is refused. The earlier run's error and live status are wiped, while its events
        // and task rows stay.
        s.running = true;
        s.stopping = false;
        s.live_seen = false;
        s.live = LiveStatus{};
        s.error.reset();
        s.started_at_ms = clock_->wall_ms();
        push_event_line(s.events, std::string(line_starting), clock_->wall_ms());
        run_number = ++shared_->runs;
    }

    if (agent_thread_) {
        agent_thread_->join();  // the earlier run has already recorded its end
        agent_thread_.reset();
    }
    stop_flag_->clear();

    auto shared = shared_;
    auto stop = stop_flag_;
    auto pause = pause_flag_;
    auto clock = clock_;
    // The body of "tolvek-agent". It holds its own references to the shared
    // state, the flags and the clock, so it stays valid however long it runs.
    auto body = [shared, stop, pause, clock, entry = std::move(entry)]() mutable {
        AgentHooks hooks;
        hooks.stop_requested = [stop] { return stop->is_set(); };
        hooks.pause_requested = [pause] { return pause->load(); };
        hooks.publish_status = [shared](const LiveStatus& status) {
            std::lock_guard lock(shared->mutex);
            // Set even when the status equals the stored one: a first report may match the default
            // LiveStatus, and it still counts as seen.
            shared->s.live_seen = true;
            if (!(status == shared->s.live)) shared->s.live = status;
        };
        hooks.push_task_row = [shared](const TaskRow& row) {
            std::lock_guard lock(shared->mutex);
            push_task_row(shared->s.tasks, row);
        };
        hooks.emit_event = [shared, clock](std::string text) {
            // The clock is read before locking, which keeps the time under the mutex short.
            const u128 at = clock->wall_ms();
            std::lock_guard lock(shared->mutex);
            push_event_line(shared->s.events, std::move(text), at);
        };
        hooks.stop_signal = stop;

        // The outcome; none when the entry failed unexpectedly.
        std::optional<AgentOutcome> outcome;
        try {
            outcome.emplace(entry(hooks));
        } catch (...) {
            // Nothing may leave the thread body, so an exception from the entry becomes an empty
            // outcome, reported below as an internal error.
            outcome.reset();
        }
        // The entry owns the run's resources (run lock, profile store,
        // worker thread): they go before the end is recorded.
        try {
            entry = nullptr;
        } catch (...) {
            // A failed teardown outweighs the entry's own result: even a run that finished well is
            // then reported as an internal error.
            outcome.reset();
        }

        std::string line;
        std::optional<std::pair<std::string, std::string>> error;
        // Filled after a normal end alone, so that a failed run keeps the error count it last
        // published.
        std::optional<std::uint64_t> errors;
        // Composing the message can itself throw; the fixed text then replaces whatever was half
        // built.
        try {
            if (!outcome) {
                line = std::string(line_stopped_prefix) + std::string(internal_error_message);
                error.emplace(std::string(internal_error_message), std::string(internal_error_code));
            } else if (*outcome) {
                line = std::string(line_stopped);
                errors = (*outcome)->diag.count;
            } else {
                std::string text = message(outcome->error());
                line = std::string(line_stopped_prefix) + text;
                error.emplace(std::move(text), std::string(gateway_error_code(outcome->error())));
            }
        } catch (...) {
            line = std::string(line_stopped_prefix) + std::string(internal_error_message);
            error.emplace(std::string(internal_error_message), std::string(internal_error_code));
        }
        // Whatever the outcome still holds is destroyed before anyone can see the run as ended.
        outcome.reset();

        const u128 at = clock->wall_ms();
        {
            // The final line, the error and the cleared running flag appear under one lock, so no
            // reader sees a stopped run without its reason. stopping may stay true here:
            // derive_phase looks at running first, and the next start clears it.
            std::lock_guard lock(shared->mutex);
            AgentShared& s = shared->s;
            if (errors) s.live.errors = *errors;
            if (error) s.error = std::move(error);
            push_event_line(s.events, std::move(line), at);
            s.live.running.reset();
            s.live.paused = false;
            s.running = false;
        }
        shared->ended.notify_all();
    };

    auto thread = spawn_(std::string(agent_thread_name), std::move(body), agent_thread_stack_bytes);
    // No body runs after a failed spawn, so the running mark is taken back here. s.error stays
    // empty, which makes the phase Stopped and not Failed; the reason goes to the caller and into
    // the event log.
    if (!thread) {
        std::lock_guard lock(shared_->mutex);
        shared_->s.running = false;
        push_event_line(shared_->s.events, std::string(line_cannot_start_prefix) + thread.error(), clock_->wall_ms());
        return std::unexpected(AgentStartError{AgentStartError::SpawnFailed{thread.error()}});
    }
    agent_thread_ = std::move(*thread);
    // Tells stop_and_wait whose thread is in the slot. If it saw run 4 end and a start has since
    // stored run 5, the numbers differ and it does not join.
    agent_thread_run_ = run_number;
    return {};
}

// Returns false when nothing is running. Repeated calls set the flag again but log the stopping
// line once.
bool AgentControl::request_stop() {
    std::lock_guard lock(shared_->mutex);
    AgentShared& s = shared_->s;
    if (!s.running) return false;
    if (!s.stopping) {
        s.stopping = true;
        push_event_line(s.events, std::string(line_stopping), clock_->wall_ms());
    }
    (void)stop_flag_->set();
    return true;
}

// Waits without asking for the stop itself, so request_stop has to come first. The running flag is
// tested before the deadline: a zero timeout still gives true for an agent that has already ended.
bool AgentControl::stop_and_wait(SteadyClock::duration timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
        {
            std::unique_lock lock(shared_->mutex);
            if (!shared_->s.running) {
                const std::uint64_t ended_run = shared_->runs;
                // Released before the slot mutex is taken. start_agent locks the two in the
                // opposite order, and holding this one while waiting for the slot could deadlock.
                lock.unlock();
                // Join the thread of the run seen ended (it is past its last
                // lock and about to finish). A start that slipped in between
                // has put a new run's thread in the slot: that one is left
                // alone rather than waited for past the deadline.
                std::lock_guard slot(agent_thread_mutex_);
                if (agent_thread_ && agent_thread_run_ == ended_run) {
                    agent_thread_->join();
                    agent_thread_.reset();
                }
                return true;
            }
            const auto now = SteadyClock::now();
            if (now >= deadline) return false;
            // Waiting on the condition releases the lock.
            shared_->ended.wait_for(lock, std::min<SteadyClock::duration>(deadline - now, control_wait_slice),
                                    [&] { return !shared_->s.running; });
        }
    }
}

AgentStatus AgentControl::status_snapshot() const {
    std::lock_guard lock(shared_->mutex);
    const AgentShared& s = shared_->s;
    // Read once, so that the phase and pause_requested in the same snapshot cannot contradict each
    // other.
    const bool paused = pause_flag_->load();
    AgentStatus status;
    status.phase = derive_phase(s, paused);
    status.pause_requested = paused;
    status.live = s.live;
    if (s.error) {
        status.error = s.error->first;
        status.error_code = s.error->second;
    }
    status.started_at_ms = s.started_at_ms;
    return status;
}

std::vector<EventLine> AgentControl::events_after(std::uint64_t after) const {
    std::lock_guard lock(shared_->mutex);
    // The namespace is spelled out because the member of the same name hides the free function.
    return tolvek::events_after(shared_->s.events, after);
}

std::vector<TaskRow> AgentControl::task_rows_after(std::uint64_t after) const {
    std::lock_guard lock(shared_->mutex);
    return tolvek::task_rows_after(shared_->s.tasks, after);
}

void AgentControl::log_event(std::string_view text) {
    std::string copy(text);
    const u128 at = clock_->wall_ms();
    std::lock_guard lock(shared_->mutex);
    push_event_line(shared_->s.events, std::move(copy), at);
}

// Sweeps out the threads that have finished, then sleeps for at most one slice and tries again.
// The list's mutex is free during the sleep, so others can reach the list. Even a zero timeout
// gets one sweep; false means some threads were still running at the deadline and remain in the
// list.
bool AgentControl::join_background_threads(SteadyClock::duration timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
        {
            std::lock_guard lock(background_threads_->mutex);
            auto& threads = background_threads_->threads;
            std::erase_if(threads, [](TrackedThread& t) { return t.join_if_finished(); });
            if (threads.empty()) return true;
        }
        const auto now = SteadyClock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<SteadyClock::duration>(deadline - now, control_wait_slice));
    }
}

// ---- roles watch ------------------------------------------------------------------------------------

std::expected<bool, ProfileError> persist_roles(ProfileStore& store, const Roles& roles) {
    auto profile = store.load();
    if (!profile) return std::unexpected(std::move(profile.error()));
    if (!profile->node_id) return false;
    if (profile->roles && *profile->roles == roles) return false;
    profile->roles = roles;
    if (auto saved = store.save(*profile); !saved) return std::unexpected(std::move(saved.error()));
    return true;
}

AgentEntry with_roles_watch(AgentEntry inner, std::unique_ptr<ProfileStore> store) {
    // The call moves the entry and the store out of the closure, so the returned entry serves a
    // single run.
    return [inner = std::move(inner), store = std::move(store)](const AgentHooks& hooks) mutable -> AgentOutcome {
        // One run: the entry and the store go when it is over.
        AgentEntry run = std::move(inner);
        std::unique_ptr<ProfileStore> profile = std::move(store);
        std::optional<Roles> remembered;
        AgentHooks watched = hooks;
        // Captures locals by reference, so the wrapped hooks must not be used after the run
        // returns. The status is forwarded first, and saving comes second.
        watched.publish_status = [&](const LiveStatus& status) {
            hooks.publish_status(status);
            if (!status.roles || status.roles == remembered) return;
            // Remembered whether or not the save succeeds, so an unchanged set of roles is tried
            // once and not on every status. Roles going from A to B and back to A lead to three
            // attempts.
            remembered = status.roles;
            if (profile) (void)persist_roles(*profile, *status.roles);
        };
        return run(watched);
    };
}

}  // namespace tolvek

// Accepts null or an array of exactly two strings, the form write_running produces. On failure out
// is left as it was.
bool tolvek::json::record<tolvek::LiveStatus>::read_running(Reader& r, std::optional<RunningTask>& out) {
    bool is_null = false;
    if (!r.take_null(is_null)) return false;
    if (is_null) {
        out.reset();
        return true;
    }
    std::vector<std::string> pair;
    if (!read_value(r, pair)) return false;
    if (pair.size() != 2) return r.fail("invalid length " + std::to_string(pair.size()) + ", expected 2 elements");
    out.emplace(std::move(pair[0]), std::move(pair[1]));
    return true;
}

void tolvek::json::record<tolvek::LiveStatus>::write_running(Writer& w, const std::optional<RunningTask>& v) {
    if (!v) {
        w.null();
        return;
    }
    w.begin_array();
    w.string(v->first);
    w.string(v->second);
    w.end_array();
}

// The inverse of agent_phase_word: the position of the word becomes the enum value, so "paused" at
// index 4 gives the phase numbered 4. An unknown word fails the read and leaves out unchanged.
bool tolvek::json::record<tolvek::AgentStatus>::read_phase(Reader& r, AgentPhase& out) {
    std::string word;
    if (!r.read_string(word)) return false;
    for (std::size_t i = 0; i < phase_words.size(); ++i) {
        if (phase_words[i] == word) {
            out = static_cast<AgentPhase>(i);
            return true;
        }
    }
    return r.fail("unknown phase `" + word + "`");
}
