// The pool of threads on which the slow commands run (unlinking, the
// system check, the support bundle, the GPU list), so that the thread that
// serves the window's commands never waits for them.
//
// A job is queued and taken by an idle worker; when none is idle and fewer
// than `max_threads` exist, a new worker "tolvek-blocking" is started. Jobs
// overlap up to that many; beyond it they wait in arrival order. A worker
// that has been idle for `idle_timeout` ends.
//
// Failures: a job that throws is caught on its worker, which carries on (the
// dispatcher's jobs answer their call themselves). When no worker exists and
// none can be started, `submit` gives the operating system's text and drops
// the job unrun, which answers its call through the reply channel's own
// "ended without a reply".
//
// Lifetime: destroying the pool drops the jobs still queued and lets the
// running ones finish on their own; it never waits for them. Workers keep
// what they use by reference count.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>


namespace tolvek::app {

inline constexpr std::string_view blocking_thread_name = "tolvek-blocking";

class BlockingPool {
public:
    using Job = std::move_only_function<void()>;
    // Starts a worker thread running the body; the operating system's text
    // when it cannot.
    using Spawner = std::function<std::expected<void, std::string>(Job body)>;

    struct Options {
        std::size_t max_threads = 8;
        std::chrono::milliseconds idle_timeout{10'000};
        Spawner spawn;  // empty: a detached std::thread
    };

    BlockingPool();
    explicit BlockingPool(Options options);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues the job. Fails only when no worker is left to take it and a new
    // one cannot be started; the job is then destroyed unrun.
    std::expected<void, std::string> submit(Job job);

    // Workers alive now, and jobs running or queued now.
    std::size_t threads() const;
    std::size_t pending() const;
    // Waits until no job runs or waits; false when the timeout passed first.
    bool wait_idle(std::chrono::milliseconds timeout) const;

private:
    struct Shared;
    static void worker(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> shared_;
};

}  // namespace tolvek::app
