// Waiting in tests: for a condition with a deadline, and at a gate that the
// test opens. Nothing here sleeps for a fixed time to let something happen.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tolvek::test {

// True once the condition holds; false when the time ran out first.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Holds whoever waits at it until the test opens it (at most `limit`, 20 s
// unless the test says otherwise).
class Gate {
public:
    explicit Gate(std::chrono::milliseconds limit = std::chrono::seconds(20)) : limit_(limit) {}

    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit_, [&] { return open_; });
    }
    bool is_open() {
        std::lock_guard lock(mutex_);
        return open_;
    }

private:
    std::chrono::milliseconds limit_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace tolvek::test
