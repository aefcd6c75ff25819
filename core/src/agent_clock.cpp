/*
 * Implements waiting that a stop can interrupt, and the arithmetic around it: backoff,
 * Retry-After, clock skew. A wait runs through `sleep_until_or_stop`, which asks the stop
 * condition, then sleeps one slice on the given clock; the system clock passes that slice to
 * `StopSignal` when there is one, so `set` cuts it short. The retry helpers merely compute
 * durations or instants, and the caller does the waiting.
 */
#include "agent_clock.hpp"

#include <algorithm>
#include <ctime>
#include <limits>
#include <thread>

#include "crypto.hpp"
#include "numbers.hpp"
#include "rfc3339.hpp"

namespace tolvek {

// ---- stop signal -------------------------------------------------------------------------------

bool StopSignal::set() {
    bool previous;
    {
        std::lock_guard lock(mutex_);
        // The flag changes under the mutex so that a waiter between its test of the flag and its
        // sleep cannot miss the notification.
        previous = flag_.exchange(true, std::memory_order_acq_rel);
        for (const auto& wake : wakers_) (*wake)();
    }
    cv_.notify_all();
    return previous;
}

// Registering does not look at the flag: a signal that is already set does not call `wake`, so the
// caller checks `is_set` itself. The handle's deleter uses `this`, so the signal must outlive the
// handle.
std::shared_ptr<void> StopSignal::on_set(std::function<void()> wake) const {
    auto entry = std::make_shared<std::function<void()>>(std::move(wake));
    {
        std::lock_guard lock(mutex_);
        wakers_.push_back(entry);
    }
    // Dropping the handle takes the entry out under the lock, so `wake` never
    // runs once the handle is gone.
    return std::shared_ptr<void>(entry.get(), [this, entry](void*) {
        std::lock_guard lock(mutex_);
        // Entries are compared by pointer, so registering the same function twice gives two
        // independent handles.
        std::erase(wakers_, entry);
    });
}

bool StopSignal::wait_for(SteadyClock::duration timeout) const {
    if (is_set()) return true;
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return flag_.load(std::memory_order_acquire); });
}

// ---- clock and random source ---------------------------------------------------------------------

namespace {

class SystemAgentClock final : public AgentClock {
public:
    SteadyClock::time_point steady_now() override { return SteadyClock::now(); }

    u128 wall_ms() override {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
        return ms < 0 ? 0 : static_cast<u128>(ms);
    }

    void sleep_slice(SteadyClock::duration slice, const StopSignal* wake) override {
        if (slice <= SteadyClock::duration::zero()) return;
        // Waiting on the signal's condition variable, unlike a plain sleep, lets `set` end the
        // slice early.
        if (wake) {
            (void)wake->wait_for(slice);
            return;
        }
        // sleep_until on the monotonic clock resumes after signals until the
        // slice is over.
        std::this_thread::sleep_until(SteadyClock::now() + slice);
    }
};

class SystemRandomSource final : public RandomSource {
public:
    bool fill(std::span<std::uint8_t> out) override { return random_bytes(out); }
};

}  // namespace

std::shared_ptr<AgentClock> system_agent_clock() {
    static const std::shared_ptr<AgentClock> clock = std::make_shared<SystemAgentClock>();
    return clock;
}

std::shared_ptr<RandomSource> system_random_source() {
    static const std::shared_ptr<RandomSource> random = std::make_shared<SystemRandomSource>();
    return random;
}

std::uint64_t RandomSource::below(std::uint64_t bound) {
    if (bound <= 1) return 0;
    // Rejection sampling: draws from the largest multiple of `bound` keep
    // the result uniform.
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() -
                                std::numeric_limits<std::uint64_t>::max() % bound;
    // For bound 500 the limit is 2^64 − 116, so the top 116 values are drawn again. At most half
    // of all draws are rejected whatever the bound, which makes 64 rejections in a row practically
    // impossible with a working source.
    for (int tries = 0; tries < 64; ++tries) {
        std::uint8_t bytes[8];
        if (!fill(bytes)) return 0;
        std::uint64_t v = 0;
        for (std::uint8_t b : bytes) v = (v << 8) | b;
        if (v < limit) return v % bound;
    }
    return 0;
}

// ---- stopping and waiting --------------------------------------------------------------------------

bool should_stop(const StopCondition& stop, SteadyClock::time_point now) {
    if (stop.wake && stop.wake->is_set()) return true;
    if (stop.stop_requested && stop.stop_requested()) return true;
    return stop.run_deadline && now >= *stop.run_deadline;
}

bool sleep_until_or_stop(AgentClock& clock, SteadyClock::duration duration, const StopCondition& stop) {
    // The deadline is fixed once, so slices that oversleep do not add up. A wait of 500 ms sleeps
    // 200, 200 and 100 ms and asks the condition four times; a stop found at the last check still
    // counts as a stop.
    const auto deadline = clock.steady_now() + duration;
    for (;;) {
        const auto now = clock.steady_now();
        if (should_stop(stop, now)) return true;
        const auto remaining = deadline - now;
        if (remaining <= SteadyClock::duration::zero()) return false;
        clock.sleep_slice(std::min<SteadyClock::duration>(remaining, max_wait_slice), stop.wake);
    }
}

// ---- gateway failures and retries --------------------------------------------------------------------

bool is_auth_failure(const GatewayError& error) {
    const auto* http = std::get_if<GatewayError::Http>(&error.value);
    if (!http) return false;
    if (http->status == 403) return true;
    return http->status == 401 && http->code != "E-NODE-REPLAY";
}

std::chrono::milliseconds retry_backoff_base(std::uint32_t attempt) noexcept {
    // Limiting the exponent first keeps the shift defined for a large attempt count; 2^5 = 32 is
    // then cut to 30.
    const std::uint32_t exponent = std::min<std::uint32_t>(attempt, 5);
    const std::uint64_t seconds = std::min<std::uint64_t>(std::uint64_t{1} << exponent, 30);
    return std::chrono::milliseconds(seconds * 1000);
}

std::chrono::milliseconds retry_backoff(std::uint32_t attempt, std::uint64_t jitter_ms) noexcept {
    return retry_backoff_base(attempt) + std::chrono::milliseconds(std::min<std::uint64_t>(jitter_ms, 499));
}

std::chrono::milliseconds retry_backoff(std::uint32_t attempt, RandomSource& random) {
    return retry_backoff(attempt, random.below(500));
}

std::chrono::seconds retry_after_wait(std::optional<std::uint64_t> retry_after, std::chrono::seconds cap) noexcept {
    std::uint64_t s = retry_after.value_or(static_cast<std::uint64_t>(retry_after_default.count()));
    // With a cap of 60 s, a missing value gives 5 s, 0 gives 1 s and 120 gives 60 s.
    if (s == 0) s = 1;
    const auto cap_s = static_cast<std::uint64_t>(std::max<std::chrono::seconds::rep>(cap.count(), 0));
    // The cap is applied before the cast, so a huge Retry-After cannot turn into a negative
    // duration.
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(s, cap_s)));
}

std::chrono::seconds retry_after_wait(const GatewayError& error, std::chrono::seconds cap) noexcept {
    const auto* http = std::get_if<GatewayError::Http>(&error.value);
    return retry_after_wait(http ? http->retry_after : std::nullopt, cap);
}

SteadyClock::time_point retry_after_at(SteadyClock::time_point now, std::optional<std::uint64_t> retry_after,
                                       std::chrono::seconds cap) noexcept {
    return now + retry_after_wait(retry_after, cap);
}

// ---- the gateway's time ----------------------------------------------------------------------------------

u128 server_now_ms(const std::optional<std::string>& server_time, u128 local_now_ms) {
    if (server_time) {
        if (auto parsed = parse_rfc3339_ms(*server_time)) return *parsed;
    }
    return local_now_ms;
}

std::optional<std::string> clock_skew_warning(const std::optional<std::string>& server_time, u128 local_now_ms,
                                              bool& skew_warned) {
    std::optional<u128> server;
    if (server_time) server = parse_rfc3339_ms(*server_time);
    if (!server) {
        skew_warned = false;
        return std::nullopt;
    }
    __extension__ using i128 = __int128;
    // The difference is taken signed, as the unsigned one would wrap when the local clock is
    // behind.
    const i128 skew = static_cast<i128>(local_now_ms) - static_cast<i128>(*server);
    const u128 magnitude = skew < 0 ? static_cast<u128>(-skew) : static_cast<u128>(skew);
    if (magnitude < static_cast<u128>(clock_skew_warn_ms)) {
        skew_warned = false;
        return std::nullopt;
    }
    if (skew_warned) return std::nullopt;
    skew_warned = true;
    std::string line = "System clock is ";
    // Rounds to the nearest second: a skew of 12,600 ms is shown as 13 s.
    line += u128_to_string((magnitude + 500) / 1000);
    line += skew > 0 ? " s ahead of the gateway" : " s behind the gateway";
    line += " \u00b7 sync the clock (requests are rejected beyond 30 s)";
    return line;
}

}  // namespace tolvek
