// A clock and a random source for agent tests: time moves only when a wait
// sleeps or the test advances it, so hours of timers pass in microseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "agent_clock.hpp"

namespace tolvek::test {

class FakeAgentClock final : public AgentClock {
public:
    // Starts at an arbitrary monotonic instant and the given wall time.
    explicit FakeAgentClock(u128 wall_ms = 1'800'000'000'000);

    SteadyClock::time_point steady_now() override;
    u128 wall_ms() override;
    // Advances both clocks by the slice at once (a set `wake` ends the
    // sleep without advancing), records the slice, then calls `on_sleep`.
    void sleep_slice(SteadyClock::duration slice, const StopSignal* wake) override;

    void advance(SteadyClock::duration by);
    // Called after every sleep with the time slept so far (a test requests
    // a stop at a chosen moment).
    void on_sleep(std::function<void(SteadyClock::duration elapsed)> callback);

    SteadyClock::duration elapsed() const;
    std::vector<SteadyClock::duration> slices() const;

private:
    mutable std::mutex mutex_;
    SteadyClock::time_point start_;
    SteadyClock::duration elapsed_{};
    u128 wall_start_;
    std::vector<SteadyClock::duration> slices_;
    std::function<void(SteadyClock::duration)> on_sleep_;
};

// Random bytes from a fixed script, repeated; or from a seeded generator.
class ScriptedRandom final : public RandomSource {
public:
    explicit ScriptedRandom(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    bool fill(std::span<std::uint8_t> out) override;
    void fail_next(bool fail) { fail_ = fail; }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t next_ = 0;
    bool fail_ = false;
};

}  // namespace tolvek::test
