/*
 * Runs a body on a raw pthread and lets other threads wait for its end with a deadline. `spawn`
 * hands the body to `thread_start` in a heap block, while the end record is shared by reference
 * count between the thread and its handle. The thread runs the body, destroys it, and only then
 * marks the record finished, which wakes `join_until`. `joinable_` decides whether the pthread
 * handle may still be joined or detached, so it is cleared as soon as either happens or the handle
 * is moved from.
 */
#include "tracked_thread.hpp"

#include <cxxabi.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include "errors.hpp"
#include "thread_name.hpp"

namespace tolvek {

// Held by both sides through `shared_ptr`, so a detached thread can still mark its end after the
// handle is gone. `name` is set before the thread starts and not changed afterwards, which is why
// it is read without the lock.
struct ThreadEnd {
    std::string name;
    std::atomic<bool> finished{false};
    std::atomic<bool> by_exception{false};
    std::mutex mutex;
    std::condition_variable cv;

    void mark(bool exception) noexcept {
        // Relaxed is enough because the release store to `finished` comes after it, and
        // `ended_by_exception` reads this flag only after seeing `finished` with acquire.
        by_exception.store(exception, std::memory_order_relaxed);
        {
            // Setting the flag under the mutex keeps a waiter from testing it, finding it false
            // and then missing the notification before it sleeps.
            std::lock_guard lock(mutex);
            finished.store(true, std::memory_order_release);
        }
        cv.notify_all();
    }
};

namespace {

struct Start {
    std::shared_ptr<ThreadEnd> end;
    TrackedThread::Body body;
};

void* thread_start(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    // A separate reference, because `start` is destroyed before the end is marked.
    std::shared_ptr<ThreadEnd> end = start->end;
    set_current_thread_name(end->name);
    bool exception = false;
    try {
        start->body();
    }
#if defined(__GLIBCXX__)
    catch (const abi::__forced_unwind&) {
        // Thread cancellation must unwind all the way; the node never
        // cancels threads, but the flag is set for it all the same.
        // (libc++ names no such type.)
        end->mark(true);
        throw;
    }
#endif
    catch (...) {
        exception = true;
    }
    // The body and what it captured go before the thread reports its end,
    // so a joined thread has released everything it held.
    try {
        start.reset();
    } catch (...) {
        exception = true;
    }
    end->mark(exception);
    return nullptr;
}

}  // namespace

std::expected<TrackedThread, std::string> TrackedThread::spawn(std::string name, Body body, std::size_t stack_bytes) {
    auto end = std::make_shared<ThreadEnd>();
    end->name = std::move(name);
    auto start = std::make_unique<Start>(Start{end, std::move(body)});

    pthread_attr_t attr;
    if (int rc = ::pthread_attr_init(&attr); rc != 0) return std::unexpected(io_error_text({rc, std::generic_category()}));
    int rc = 0;
    if (stack_bytes != 0) rc = ::pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t handle{};
    // `start` keeps ownership during the call, so a failed creation still destroys the body. On
    // success the new thread may already have freed the block, so from here the pointer may only
    // be given up, not dereferenced.
    if (rc == 0) rc = ::pthread_create(&handle, &attr, &thread_start, start.get());
    ::pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(io_error_text({rc, std::generic_category()}));
    (void)start.release();  // the thread owns it now

    TrackedThread thread;
    thread.end_ = std::move(end);
    thread.handle_ = handle;
    thread.joinable_ = true;
    return thread;
}

// The source keeps its old `handle_` value, but with `joinable_` false nothing uses it.
TrackedThread::TrackedThread(TrackedThread&& other) noexcept
    : end_(std::move(other.end_)), handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

TrackedThread& TrackedThread::operator=(TrackedThread&& other) noexcept {
    if (this != &other) {
        // Lets go of the thread held so far, joining or detaching it, before its handle is
        // overwritten.
        release();
        end_ = std::move(other.end_);
        handle_ = other.handle_;
        joinable_ = std::exchange(other.joinable_, false);
    }
    return *this;
}

TrackedThread::~TrackedThread() { release(); }

void TrackedThread::release() noexcept {
    if (!joinable_) return;
    // A finished thread has only its return left, so this join is brief.
    if (finished()) ::pthread_join(handle_, nullptr);
    else ::pthread_detach(handle_);
    joinable_ = false;
}

const std::string& TrackedThread::name() const noexcept {
    static const std::string none;
    // `end_` outlives the join, so the name and the end flags can still be asked for afterwards.
    return end_ ? end_->name : none;
}

bool TrackedThread::finished() const noexcept { return end_ && end_->finished.load(std::memory_order_acquire); }

bool TrackedThread::ended_by_exception() const noexcept {
    return finished() && end_->by_exception.load(std::memory_order_relaxed);
}

void TrackedThread::join() {
    if (!joinable_) return;
    ::pthread_join(handle_, nullptr);
    joinable_ = false;
}

// The flag is tested before the deadline, so a finished thread is joined even when the deadline
// has already passed. With 120 ms left and a body that keeps running, the waits are about 50, 50
// and 20 ms, then the result is false.
bool TrackedThread::join_until(Clock::time_point deadline) {
    if (!joinable_) return true;
    for (;;) {
        if (finished()) {
            join();
            return true;
        }
        const auto now = Clock::now();
        if (now >= deadline) return false;
        const auto slice = std::min<Clock::duration>(deadline - now, join_slice);
        std::unique_lock lock(end_->mutex);
        end_->cv.wait_for(lock, slice, [&] { return end_->finished.load(std::memory_order_acquire); });
    }
}

bool TrackedThread::join_if_finished() {
    if (!joinable_) return true;
    if (!finished()) return false;
    join();
    return true;
}

}  // namespace tolvek
