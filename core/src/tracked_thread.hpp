// A named thread that says when it has finished.
//
// The agent and its helpers start threads whose end others wait for with a
// deadline ("tolvek-agent", "tolvek-task-worker", "tolvek-lease-poll").
// `TrackedThread` starts the body on a thread with the given name (the kernel
// gets its first 15 bytes, thread_name.hpp) and, optionally, its own stack
// size, and sets its `finished` flag once the body is over, however it ended.
// An exception escaping the body is caught there, never reaching
// `std::terminate`; `ended_by_exception` tells it happened.
//
// Waiting is always bounded: `join_until` waits on a condition variable in
// slices of at most 50 ms and joins only a thread whose body is over.
// Destroying a handle never blocks on a running thread and never terminates
// the process: a finished thread is joined, a running one is detached (its
// body owns, by reference count, everything it uses).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <pthread.h>


namespace tolvek {

// What the thread and its handles share.
struct ThreadEnd;

class TrackedThread {
public:
    using Clock = std::chrono::steady_clock;
    using Body = std::move_only_function<void()>;

    // The longest single wait inside `join_until`.
    static constexpr std::chrono::milliseconds join_slice{50};

    // Starts `body` on a new thread named `name`. `stack_bytes` 0 keeps the
    // system's default stack size. Gives the operating system's error text
    // when the thread cannot be created (the body is then destroyed unrun).
    static std::expected<TrackedThread, std::string> spawn(std::string name, Body body, std::size_t stack_bytes = 0);

    TrackedThread() noexcept = default;
    TrackedThread(TrackedThread&& other) noexcept;
    TrackedThread& operator=(TrackedThread&& other) noexcept;
    TrackedThread(const TrackedThread&) = delete;
    TrackedThread& operator=(const TrackedThread&) = delete;
    ~TrackedThread();

    // The full name given at the start (empty for an empty handle).
    const std::string& name() const noexcept;
    // A thread is attached to this handle (not yet joined or detached).
    bool joinable() const noexcept { return joinable_; }
    // The body is over (false for an empty handle).
    bool finished() const noexcept;
    // The body ended by an exception (caught on the thread).
    bool ended_by_exception() const noexcept;

    // Waits for the body's end without a deadline, then joins.
    void join();
    // Waits until the body is over or the deadline has passed; joins and
    // gives true in the first case, leaves the thread attached and gives
    // false in the second. An empty handle gives true at once.
    bool join_until(Clock::time_point deadline);
    bool join_for(Clock::duration timeout) { return join_until(Clock::now() + timeout); }
    // Joins when the body is already over; gives whether the handle is now
    // empty. Never waits beyond the thread's last few instructions.
    bool join_if_finished();

private:
    void release() noexcept;

    std::shared_ptr<ThreadEnd> end_;
    pthread_t handle_{};
    bool joinable_ = false;
};

// Starts threads the way `TrackedThread::spawn` does; the agent and the lease
// poll take one so tests can make starting fail.
using ThreadSpawner = std::function<std::expected<TrackedThread, std::string>(std::string name, TrackedThread::Body body,
                                                                             std::size_t stack_bytes)>;

}  // namespace tolvek
