/*
 * Runs queued jobs on detached worker threads whose number follows demand. submit queues a job and
 * then either wakes a waiting worker or adds one; worker takes jobs from the front until it has
 * idled too long or the pool is closed and empty. Both work on one Shared block under its mutex,
 * and each worker holds a reference to it, so the block outlives the BlockingPool while a job is
 * still running. Jobs run without the lock, so a slow one does not hold up submit or the counters.
 */
#include "blocking_pool.hpp"

#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "thread_name.hpp"

namespace tolvek::app {

// The mutex guards everything here except options, which the constructor sets before a worker can
// exist and which is only read afterwards.
struct BlockingPool::Shared {
    mutable std::mutex mutex;
    std::condition_variable work;          // a job was queued, or the pool closed
    mutable std::condition_variable idle;  // a job ended
    struct Queued {
        // Lets submit find its own job again after it has released the lock.
        std::uint64_t id = 0;
        Job job;
    };
    std::deque<Queued> queue;
    std::uint64_t next_id = 0;
    // Includes workers whose thread is still being started, so that submits running in parallel
    // cannot exceed max_threads together.
    std::size_t workers = 0;
    std::size_t idle_workers = 0;
    std::size_t running = 0;
    bool closed = false;
    Options options;
};

BlockingPool::BlockingPool() : BlockingPool(Options{}) {}

BlockingPool::BlockingPool(Options options) : shared_(std::make_shared<Shared>()) {
    // With a limit of 0, submit would take the pool for full each time and no worker would ever
    // start.
    if (options.max_threads == 0) options.max_threads = 1;
    shared_->options = std::move(options);
}

BlockingPool::~BlockingPool() {
    std::deque<Shared::Queued> dropped;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->closed = true;
        dropped.swap(shared_->queue);
    }
    shared_->work.notify_all();
    shared_->idle.notify_all();
    // `dropped` goes here, outside the lock: a job's captures may answer a
    // reply channel when destroyed.
}

void BlockingPool::worker(const std::shared_ptr<Shared>& shared) {
    set_current_thread_name(blocking_thread_name);
    std::unique_lock lock(shared->mutex);
    for (;;) {
        ++shared->idle_workers;
        // wait_for returns the predicate's final value, so a job that arrives right at the
        // deadline is still taken; woke is false only when the queue is empty and the pool open.
        const bool woke = shared->work.wait_for(lock, shared->options.idle_timeout,
                                                [&] { return shared->closed || !shared->queue.empty(); });
        --shared->idle_workers;
        if (!woke || shared->queue.empty()) break;  // idle too long, or closed with nothing left
        Job job = std::move(shared->queue.front().job);
        shared->queue.pop_front();
        // Counted under the same lock as the pop, so wait_idle never sees the job as neither
        // queued nor running.
        ++shared->running;
        lock.unlock();
        try {
            job();
        } catch (...) {
            // The job answers for itself; the worker carries on.
        }
        job = nullptr;  // its captures go before the job counts as ended
        lock.lock();
        --shared->running;
        shared->idle.notify_all();
    }
    --shared->workers;
    shared->idle.notify_all();
}

std::expected<void, std::string> BlockingPool::submit(Job job) {
    std::shared_ptr<Shared> shared = shared_;
    std::unique_lock lock(shared->mutex);
    const std::uint64_t id = ++shared->next_id;
    shared->queue.push_back({id, std::move(job)});
    // An idle worker that is not yet claimed by an earlier job takes it.
    const std::size_t unclaimed = shared->idle_workers >= shared->queue.size() - 1
                                      ? shared->idle_workers - (shared->queue.size() - 1)
                                      : 0;
    // Each job ahead of this one uses up one idle worker. With 2 idle workers and 3 jobs queued,
    // this one included, 2 - 2 = 0 are unclaimed, so a worker is added if the limit allows.
    if (unclaimed > 0 || shared->workers >= shared->options.max_threads) {
        lock.unlock();
        shared->work.notify_one();
        return {};
    }
    ++shared->workers;
    lock.unlock();

    // The body captures the shared block and not the pool, which may be gone before the worker
    // ends.
    Job body = [shared] { worker(shared); };
    std::expected<void, std::string> started;
    if (shared->options.spawn) {
        started = shared->options.spawn(std::move(body));
    } else {
        try {
            std::thread(
                [](Job run) noexcept {
                    try {
                        run();
                    } catch (...) {
                    }
                },
                std::move(body))
                .detach();
        } catch (const std::system_error& e) {
            started = std::unexpected(e.code().message());
        } catch (const std::exception& e) {
            started = std::unexpected(std::string(e.what()));
        }
    }
    if (started) return {};

    lock.lock();
    // Gives back the place that was counted before the thread was tried.
    --shared->workers;
    if (shared->workers > 0) {
        // Someone is left to take the job later.
        lock.unlock();
        shared->work.notify_one();
        return {};
    }
    Job unrun;
    // The search goes by id because other submits and workers may have changed the queue while the
    // lock was released, so the job need not be last.
    for (auto it = shared->queue.begin(); it != shared->queue.end(); ++it) {
        if (it->id != id) continue;
        unrun = std::move(it->job);
        shared->queue.erase(it);
        break;
    }
    lock.unlock();
    if (!unrun) return {};  // a worker started meanwhile took it
    // Destroyed after the unlock, since its captures may run code of their own.
    unrun = nullptr;
    return std::unexpected(started.error());
}

std::size_t BlockingPool::threads() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->workers;
}

std::size_t BlockingPool::pending() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->running + shared_->queue.size();
}

bool BlockingPool::wait_idle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(shared_->mutex);
    // A job submitted during the wait prolongs it, but not beyond the timeout.
    return shared_->idle.wait_for(lock, timeout, [&] { return shared_->running == 0 && shared_->queue.empty(); });
}

}  // namespace tolvek::app
