// The agent's control handle: the desktop app's only handle on the agent.
//
// Through `AgentControl` the app starts the agent on its own thread
// "tolvek-agent", asks it to stop and waits for it with a deadline, reads a
// status snapshot with a derived phase, pages through the event log and the
// task history (event_log.hpp), appends its own event lines, steers the
// pause flag and joins the agent's background threads. The agent sees the
// same state from the other side through `AgentHooks`.
//
// One handle lives for the whole process; the agent can be started and
// stopped on it any number of times. A new start clears the live status, the
// last error, the stopping mark and the start time; the event log, the task
// history and their numbering carry on.
//
// Locks: the shared state's lock is taken only for short steps, never while
// waiting, sleeping, joining or calling out; the agent-thread slot is taken
// before the shared state's lock, never after; the background-thread list is
// never held with either. The stop and pause flags are atomics read without
// a lock.
//
// Failures: anything that escapes the agent's entry, exceptions included,
// is caught on the agent thread and recorded as "internal error" (TN-3003);
// the entry and everything it owns (run lock, profile store, worker thread)
// is destroyed on that thread before the end is recorded, so once the status
// says the agent stopped, the run lock is free.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent_clock.hpp"
#include "errors.hpp"
#include "event_log.hpp"
#include "gateway.hpp"
#include "json.hpp"
#include "profile.hpp"
#include "run_summary.hpp"
#include "tickets.hpp"
#include "tracked_thread.hpp"

namespace tolvek {

inline constexpr std::string_view agent_thread_name = "tolvek-agent";
inline constexpr std::size_t agent_thread_stack_bytes = 2 * 1024 * 1024;
// The longest single sleep of `stop_and_wait` and `join_background_threads`.
inline constexpr std::chrono::milliseconds control_wait_slice{50};
// The deadlines the app uses: for the agent to stop, for background threads
// on unlink.
inline constexpr std::chrono::seconds agent_stop_timeout{60};
inline constexpr std::chrono::seconds background_join_timeout{5};

// The code of an unexpected failure inside the agent.
inline constexpr std::string_view internal_error_code = "TN-3003";

// ---- status ------------------------------------------------------------------------------

// The task the worker runs now: its task_id and its task kind.
using RunningTask = std::pair<std::string, std::string>;

// What the agent publishes at the top of each pass of its loop.
struct LiveStatus {
    std::uint64_t heartbeats = 0;
    std::uint64_t leased = 0;
    std::uint64_t submitted = 0;
    std::uint64_t skipped = 0;
    std::uint64_t released = 0;
    std::uint64_t extended = 0;
    std::uint64_t verified = 0;
    std::uint64_t errors = 0;  // the run's diagnostic line count
    std::optional<RunningTask> running;
    std::uint32_t queued = 0;
    std::uint32_t pending_results = 0;
    bool paused = false;        // the pause is in effect
    bool heartbeat_ok = false;
    bool owner_paused = false;  // paused from the companion app
    std::optional<Roles> roles;
    bool feature_locked = false;  // "E-FEATURE-LOCKED": the network is not open to this node yet

    bool operator==(const LiveStatus&) const = default;
};

enum class AgentPhase : std::uint8_t {
    Stopped,
    Starting,
    Running,
    Pausing,
    Paused,
    PausedByOwner,
    NotOpen,
    Stopping,
    Failed,
};
// "stopped", "starting", "running", "pausing", "paused", "paused_by_owner",
// "not_open", "stopping", "failed".
std::string_view agent_phase_word(AgentPhase phase) noexcept;

// The snapshot the app reads.
struct AgentStatus {
    AgentPhase phase = AgentPhase::Stopped;
    bool pause_requested = false;
    LiveStatus live;
    std::optional<std::string> error;       // message of the failure that ended the last run
    std::optional<std::string> error_code;  // present exactly when `error` is
    std::optional<u128> started_at_ms;

    bool operator==(const AgentStatus&) const = default;
};

// The compact JSON the front end reads (members in declaration order,
// absent ones as null).
std::string agent_status_json(const AgentStatus& status);

// ---- the agent's side -------------------------------------------------------------------------

// The callbacks the agent's code receives.
struct AgentHooks {
    std::function<bool()> stop_requested;
    std::function<bool()> pause_requested;
    std::function<void(const LiveStatus&)> publish_status;
    std::function<void(const TaskRow&)> push_task_row;
    std::function<void(std::string)> emit_event;
    // The signal behind `stop_requested`: waits given it end as soon as a
    // stop is requested rather than at the end of their slice. May be null.
    std::shared_ptr<const StopSignal> stop_signal;
};

// The stop condition of a run's waits: the hooks' stop request and the run's
// optional deadline.
StopCondition stop_condition(const AgentHooks& hooks, std::optional<SteadyClock::time_point> run_deadline = {});

// How a run ends: normally with its summary, or on the gateway failure that
// ended it.
using AgentOutcome = std::expected<RunSummary, GatewayError>;
// The agent entry: a one-shot callable that runs the agent with the hooks.
using AgentEntry = std::move_only_function<AgentOutcome(const AgentHooks&)>;

struct AgentStartError {
    struct AlreadyRunning {};
    struct SpawnFailed { std::string detail; };
    std::variant<AlreadyRunning, SpawnFailed> value;
};
// "the node is already running" / "cannot start the background worker: {}".
std::string agent_start_error_message(const AgentStartError& error);

// ---- shared state -------------------------------------------------------------------------------

struct AgentShared {
    std::optional<u128> started_at_ms;
    EventLog events;
    TaskHistory tasks;
    std::optional<std::pair<std::string, std::string>> error;  // (message, code)
    LiveStatus live;
    bool running = false;    // an agent thread owns this state
    bool stopping = false;   // a stop was requested during this run
    bool live_seen = false;  // the agent has published its status in this run
};

// The phase by the first rule that holds: not running: failed with an error,
// else stopped; stopping; no status yet or no heartbeat: starting; owner
// paused; pause requested and not feature-locked: paused or pausing;
// feature-locked: not open; running.
AgentPhase derive_phase(const AgentShared& shared, bool pause_requested) noexcept;

// ---- the handle ------------------------------------------------------------------------------------

struct AgentControlOptions {
    // The wall clock of the start time and of the event lines; null: the
    // system's.
    std::shared_ptr<AgentClock> clock;
    // Starts the agent thread; empty: `TrackedThread::spawn`.
    ThreadSpawner spawn;
};

class AgentControl {
public:
    explicit AgentControl(AgentControlOptions options = {});
    AgentControl(const AgentControl&) = delete;
    AgentControl& operator=(const AgentControl&) = delete;
    // Does not wait for a running agent: its thread keeps what it uses.
    ~AgentControl();

    // Starts a run of the entry on "tolvek-agent". A run already active
    // gives `AlreadyRunning`, and the entry is destroyed uncalled.
    std::expected<void, AgentStartError> start_agent(AgentEntry entry);
    // Asks a running agent to stop: false when none runs. Logs "Stopping ·
    // returning held tasks" once per run. Does not wait.
    bool request_stop();
    // Waits up to `timeout` for the agent thread to end and joins it; false
    // when the timeout passed first (the thread is joined later). Does not
    // request the stop.
    bool stop_and_wait(SteadyClock::duration timeout);

    AgentStatus status_snapshot() const;
    std::vector<EventLine> events_after(std::uint64_t after) const;
    std::vector<TaskRow> task_rows_after(std::uint64_t after) const;
    // Appends a copy of the text to the event log.
    void log_event(std::string_view text);

    // The pause flag: swapped by the app, read by the agent.
    bool exchange_pause(bool paused) noexcept { return pause_flag_->exchange(paused); }
    bool pause_requested() const noexcept { return pause_flag_->load(); }

    // The background-thread list shared with the agent's gateway client.
    const std::shared_ptr<BackgroundThreads>& background_threads() const noexcept { return background_threads_; }
    // Joins every listed thread that has finished, waiting up to `timeout`
    // for the others; true when none is left.
    bool join_background_threads(SteadyClock::duration timeout);

private:
    struct State;

    std::shared_ptr<State> shared_;
    std::shared_ptr<StopSignal> stop_flag_;
    std::shared_ptr<std::atomic<bool>> pause_flag_;
    std::shared_ptr<BackgroundThreads> background_threads_;
    std::mutex agent_thread_mutex_;
    std::optional<TrackedThread> agent_thread_;
    std::uint64_t agent_thread_run_ = 0;  // the run the slot's thread belongs to
    std::shared_ptr<AgentClock> clock_;
    ThreadSpawner spawn_;
};

std::shared_ptr<AgentControl> new_agent_control(AgentControlOptions options = {});

// ---- roles watch -------------------------------------------------------------------------------------

// Writes changed roles into the machine profile: true when it saved, false
// when nothing needed saving (not linked, or the same roles), or the
// profile's load or save failure.
std::expected<bool, ProfileError> persist_roles(ProfileStore& store, const Roles& roles);

// An entry that runs `inner` with every published status also passing
// through the roles watch: roles that differ from the ones last seen in this
// run are written with `persist_roles` (its failure is dropped). The store
// is destroyed when the run is over.
AgentEntry with_roles_watch(AgentEntry inner, std::unique_ptr<ProfileStore> store);

}  // namespace tolvek

template <>
struct tolvek::json::record<tolvek::LiveStatus> {
    static constexpr std::string_view name = "LiveStatus";
    static bool read_running(Reader& r, std::optional<RunningTask>& out);
    static void write_running(Writer& w, const std::optional<RunningTask>& v);
    static constexpr auto members = std::to_array<Member<LiveStatus>>({
        field<&LiveStatus::heartbeats>("heartbeats"),
        field<&LiveStatus::leased>("leased"),
        field<&LiveStatus::submitted>("submitted"),
        field<&LiveStatus::skipped>("skipped"),
        field<&LiveStatus::released>("released"),
        field<&LiveStatus::extended>("extended"),
        field<&LiveStatus::verified>("verified"),
        field<&LiveStatus::errors>("errors"),
        custom_field<&LiveStatus::running, &read_running, &write_running>("running"),
        field<&LiveStatus::queued>("queued"),
        field<&LiveStatus::pending_results>("pending_results"),
        field<&LiveStatus::paused>("paused"),
        field<&LiveStatus::heartbeat_ok>("heartbeat_ok"),
        field<&LiveStatus::owner_paused>("owner_paused"),
        field<&LiveStatus::roles>("roles"),
        field<&LiveStatus::feature_locked>("feature_locked"),
    });
};

template <>
struct tolvek::json::record<tolvek::AgentStatus> {
    static constexpr std::string_view name = "AgentStatus";
    static bool read_phase(Reader& r, AgentPhase& out);
    static void write_phase(Writer& w, const AgentPhase& v) { w.string(agent_phase_word(v)); }
    static constexpr auto members = std::to_array<Member<AgentStatus>>({
        custom_field<&AgentStatus::phase, &read_phase, &write_phase>("phase"),
        field<&AgentStatus::pause_requested>("pause_requested"),
        field<&AgentStatus::live>("live"),
        field<&AgentStatus::error>("error"),
        field<&AgentStatus::error_code>("error_code"),
        field<&AgentStatus::started_at_ms>("started_at_ms"),
    });
};
