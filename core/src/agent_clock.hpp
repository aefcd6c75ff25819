// The agent's clock, random source, stop signal, and the small rules the
// whole agent shares: which gateway errors end a run, how long to wait after
// a refusal or a failure, how a wait is cut short by a stop, how the
// gateway's times are read, and when the local clock is too far off.
//
// Time and chance enter only through `AgentClock` and `RandomSource`, both
// carried by the agent's context and real by default, so tests walk a fake
// clock through minutes, hours or days without sleeping. Every rule here is
// a free function that keeps no state and takes the current time as an
// argument where time matters.
//
// Waits are sliced: `sleep_until_or_stop` never sleeps longer than
// `max_wait_slice` (200 ms) before it asks its stop condition again, and a
// wait given a `StopSignal` ends as soon as the signal is set.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"
#include "json.hpp"

namespace tolvek {

using SteadyClock = std::chrono::steady_clock;

// The longest single sleep of any wait of the agent.
inline constexpr std::chrono::milliseconds max_wait_slice{200};

// ---- stop signal -----------------------------------------------------------------------

// A flag that waiting threads can be woken by. Setting it wakes every
// `wait_for` at once; reading it never blocks.
class StopSignal {
public:
    bool is_set() const noexcept { return flag_.load(std::memory_order_acquire); }
    // Sets the flag; gives its previous value.
    bool set();
    void clear() noexcept { flag_.store(false, std::memory_order_release); }
    // Waits until the flag is set or the timeout has passed; gives the flag.
    bool wait_for(SteadyClock::duration timeout) const;
    // Calls `wake` on every `set` while the returned handle lives, so a wait
    // on something else (a channel) can be cut short too. `wake` runs on the
    // setting thread under the signal's lock: it must only notify.
    [[nodiscard]] std::shared_ptr<void> on_set(std::function<void()> wake) const;

private:
    std::atomic<bool> flag_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    mutable std::vector<std::shared_ptr<std::function<void()>>> wakers_;
};

// ---- clock and random source ------------------------------------------------------------

class AgentClock {
public:
    virtual ~AgentClock() = default;
    // The monotonic clock, on which every deadline of a run lives.
    virtual SteadyClock::time_point steady_now() = 0;
    // The wall clock in unix milliseconds; 0 when it reads earlier than 1970.
    virtual u128 wall_ms() = 0;
    // Sleeps for `slice`; returns early once `wake` (when given) is set. A
    // sleep cut short by a signal goes on for the rest of its slice.
    virtual void sleep_slice(SteadyClock::duration slice, const StopSignal* wake) = 0;
};

// The system's clocks; one instance serves the whole process.
std::shared_ptr<AgentClock> system_agent_clock();

class RandomSource {
public:
    virtual ~RandomSource() = default;
    // Fills `out` with uniformly random bytes; false when the source failed
    // (the bytes must then not be used).
    virtual bool fill(std::span<std::uint8_t> out) = 0;
    // A whole number drawn uniformly from 0 to bound − 1 (0 for bound 0 or
    // 1). Only for jitter and delays: a failing source gives 0.
    std::uint64_t below(std::uint64_t bound);
};

// The system random source (the crypto library's generator).
std::shared_ptr<RandomSource> system_random_source();

// ---- stopping and waiting -----------------------------------------------------------------

// What ends a wait of a run: the stop hook says so, or the run's optional
// deadline on the monotonic clock has been reached. `wake`, when given, is
// the signal behind the stop hook: a wait ends as soon as it is set instead
// of at the end of its slice.
struct StopCondition {
    std::function<bool()> stop_requested;
    std::optional<SteadyClock::time_point> run_deadline;
    const StopSignal* wake = nullptr;
};

bool should_stop(const StopCondition& stop, SteadyClock::time_point now);

// Waits `duration` on the clock in slices of at most 200 ms, asking `stop`
// before each; true when the condition ended the wait, false when the
// duration ran out. A zero duration asks the condition once.
bool sleep_until_or_stop(AgentClock& clock, SteadyClock::duration duration, const StopCondition& stop);

// ---- gateway failures and retries -----------------------------------------------------------

// Whether the failure ends the run: HTTP 403 with any code, HTTP 401 unless
// the code is exactly "E-NODE-REPLAY". Nothing else, non-HTTP failures
// included.
bool is_auth_failure(const GatewayError& error);

// The wait after the attempt-th consecutive failure without jitter:
// min(2^min(attempt, 5), 30) s, so 1, 2, 4, 8, 16, then 30 s.
std::chrono::milliseconds retry_backoff_base(std::uint32_t attempt) noexcept;
// The base plus `jitter_ms` (a whole number from 0 to 499).
std::chrono::milliseconds retry_backoff(std::uint32_t attempt, std::uint64_t jitter_ms) noexcept;
// The base plus a jitter drawn uniformly from 0 to 499 ms.
std::chrono::milliseconds retry_backoff(std::uint32_t attempt, RandomSource& random);

// The caps of the wait after an HTTP 429 answer, per request.
inline constexpr std::chrono::seconds retry_after_cap_capabilities{60};
inline constexpr std::chrono::seconds retry_after_cap_heartbeat{60};
inline constexpr std::chrono::seconds retry_after_cap_lease{30};
// The wait when a 429 answer carries no Retry-After.
inline constexpr std::chrono::seconds retry_after_default{5};

// The wait after an HTTP 429 answer: its Retry-After seconds, else 5 s; 0
// counts as 1 s; never more than `cap`.
std::chrono::seconds retry_after_wait(std::optional<std::uint64_t> retry_after, std::chrono::seconds cap) noexcept;
// The same for a gateway error: the Retry-After of an HTTP refusal, none
// for any other failure.
std::chrono::seconds retry_after_wait(const GatewayError& error, std::chrono::seconds cap) noexcept;
// now + the wait: when the refused request may be made again.
SteadyClock::time_point retry_after_at(SteadyClock::time_point now, std::optional<std::uint64_t> retry_after,
                                       std::chrono::seconds cap) noexcept;

// ---- the gateway's time ------------------------------------------------------------------------

// The gateway's time now: the text read as an RFC 3339 time (rfc3339.hpp)
// when present and readable, else `local_now_ms`.
u128 server_now_ms(const std::optional<std::string>& server_time, u128 local_now_ms);

// The local clock counts as off from the gateway's by this much or more.
inline constexpr std::int64_t clock_skew_warn_ms = 10'000;

// One look at the skew between the local clock and a reply's server time.
// Gives the event line to emit, if any, and keeps `skew_warned` (the loop's
// flag: the warning was given and the skew has stayed large since):
//   no or unreadable server time, or |skew| below 10 s: flag cleared, no line;
//   |skew| 10 s or more with the flag set: no line;
//   otherwise "System clock is {s} s {ahead of|behind} the gateway · sync the
//   clock (requests are rejected beyond 30 s)", s = (|skew| + 500) / 1000,
//   and the flag set.
// skew = local − server: positive means the local clock is ahead.
std::optional<std::string> clock_skew_warning(const std::optional<std::string>& server_time, u128 local_now_ms,
                                              bool& skew_warned);

}  // namespace tolvek
