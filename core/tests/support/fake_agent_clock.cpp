/*
 * Keeps one elapsed time that only sleep_slice and advance move. Both clocks add it to their own
 * start, so they stay in step. One mutex guards this state, while the random source keeps an
 * unlocked position in its script.
 */
#include "support/fake_agent_clock.hpp"

namespace tolvek::test {

FakeAgentClock::FakeAgentClock(u128 wall_ms) : start_(SteadyClock::time_point{} + std::chrono::hours(1000)), wall_start_(wall_ms) {}

SteadyClock::time_point FakeAgentClock::steady_now() {
    std::lock_guard lock(mutex_);
    return start_ + elapsed_;
}

u128 FakeAgentClock::wall_ms() {
    std::lock_guard lock(mutex_);
    return wall_start_ + static_cast<u128>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_).count());
}

void FakeAgentClock::sleep_slice(SteadyClock::duration slice, const StopSignal* wake) {
    // The callback is copied under the lock and called after it is released, because it may call
    // back into this clock and the mutex is not recursive.
    std::function<void(SteadyClock::duration)> callback;
    SteadyClock::duration now{};
    {
        std::lock_guard lock(mutex_);
        slices_.push_back(slice);
        if (wake && wake->is_set()) return;
        elapsed_ += slice;
        now = elapsed_;
        callback = on_sleep_;
    }
    if (callback) callback(now);
}

void FakeAgentClock::advance(SteadyClock::duration by) {
    std::lock_guard lock(mutex_);
    elapsed_ += by;
}

void FakeAgentClock::on_sleep(std::function<void(SteadyClock::duration)> callback) {
    std::lock_guard lock(mutex_);
    on_sleep_ = std::move(callback);
}

SteadyClock::duration FakeAgentClock::elapsed() const {
    std::lock_guard lock(mutex_);
    return elapsed_;
}

std::vector<SteadyClock::duration> FakeAgentClock::slices() const {
    std::lock_guard lock(mutex_);
    return slices_;
}

bool ScriptedRandom::fill(std::span<std::uint8_t> out) {
    if (fail_) return false;
    for (auto& b : out) {
        // With the script {7, 9}, a fill of three gives 7, 9, 7 and the next begins with 9; an
        // empty script gives zeros.
        b = bytes_.empty() ? 0 : bytes_[next_ % bytes_.size()];
        ++next_;
    }
    return true;
}

}  // namespace tolvek::test
