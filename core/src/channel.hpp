// An unbounded first-in-first-out channel between threads.
//
// `Channel<T>` is the shared queue: any thread may send, any thread may
// receive. Closing it refuses further sends and wakes every waiting
// receiver; values already queued are still delivered, after which receivers
// are told the channel is closed. Nothing here spins: receivers wait on a
// condition variable, always with a deadline, so a caller that waits in
// slices can look at a stop flag between them.
//
// `Sender<T>` and `Receiver<T>` are owning ends over one channel: the channel
// closes when the last sender goes (the receiver drains what is queued, then
// sees `Closed`) or when the receiver goes (further sends fail). So a thread
// that ends, for whatever reason, dropping its end, is noticed by the other
// side instead of leaving it waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tolvek {

enum class RecvError {
    Timeout,  // the deadline came first; the channel is still open
    Closed,   // closed and drained: nothing more will ever arrive
};

template <class T>
class Channel {
public:
    using Clock = std::chrono::steady_clock;

    Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Queues the value; false (and the value dropped) when the channel is
    // closed.
    bool send(T value) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            queue_.push_back(std::move(value));
        }
        ready_.notify_one();
        return true;
    }

    // The oldest queued value without waiting: Timeout when none is queued
    // and the channel is open, Closed when none is queued and it is closed.
    std::expected<T, RecvError> try_recv() {
        std::lock_guard lock(mutex_);
        return take_locked();
    }

    // Waits until a value is queued, the channel is closed and drained, or
    // the deadline on the monotonic clock has passed.
    std::expected<T, RecvError> recv_until(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (std::exchange(interrupt_pending_, false)) return take_locked();
        const std::uint64_t round = interrupts_;
        ++waiting_;
        ready_.wait_until(lock, deadline, [&] { return !queue_.empty() || closed_ || interrupts_ != round; });
        --waiting_;
        return take_locked();
    }

    std::expected<T, RecvError> recv_for(Clock::duration timeout) { return recv_until(Clock::now() + timeout); }

    // Ends every receiver's current wait early, or the next wait when none
    // is waiting: such a wait gives what is queued, else Timeout.
    void interrupt() {
        {
            std::lock_guard lock(mutex_);
            if (waiting_ > 0) ++interrupts_;
            else interrupt_pending_ = true;
        }
        ready_.notify_all();
    }

    // Refuses further sends and wakes every receiver. Closing twice is harmless.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

    // How many receivers wait now.
    std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

private:
    std::expected<T, RecvError> take_locked() {
        if (queue_.empty()) return std::unexpected(closed_ ? RecvError::Closed : RecvError::Timeout);
        T value = std::move(queue_.front());
        queue_.pop_front();
        return value;
    }

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> queue_;
    bool closed_ = false;
    // Interrupts so far that found receivers waiting (each wait ends when
    // the count moves on), and one that found none, for the next wait.
    std::uint64_t interrupts_ = 0;
    bool interrupt_pending_ = false;
    std::size_t waiting_ = 0;
};

namespace detail {
// Closes the channel when the last end holding it goes.
template <class T>
struct ChannelEnd {
    std::shared_ptr<Channel<T>> channel;
    explicit ChannelEnd(std::shared_ptr<Channel<T>> c) : channel(std::move(c)) {}
    ChannelEnd(const ChannelEnd&) = delete;
    ChannelEnd& operator=(const ChannelEnd&) = delete;
    ~ChannelEnd() { channel->close(); }
};
}  // namespace detail

// A sending end. Copies share one count: the channel closes when the last
// copy goes (or when `close` is called on any of them).
template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Channel<T>> channel)
        : end_(std::make_shared<detail::ChannelEnd<T>>(std::move(channel))) {}

    bool send(T value) const { return end_ && end_->channel->send(std::move(value)); }
    void close() const {
        if (end_) end_->channel->close();
    }
    explicit operator bool() const noexcept { return end_ != nullptr; }

private:
    std::shared_ptr<detail::ChannelEnd<T>> end_;
};

// The receiving end; move-only. Dropping it closes the channel, so senders
// see their sends fail.
template <class T>
class Receiver {
public:
    using Clock = std::chrono::steady_clock;

    Receiver() = default;
    explicit Receiver(std::shared_ptr<Channel<T>> channel)
        : end_(std::make_unique<detail::ChannelEnd<T>>(std::move(channel))) {}

    std::expected<T, RecvError> try_recv() { return end_->channel->try_recv(); }
    std::expected<T, RecvError> recv_until(Clock::time_point deadline) { return end_->channel->recv_until(deadline); }
    std::expected<T, RecvError> recv_for(Clock::duration timeout) { return end_->channel->recv_for(timeout); }
    void close() { end_->channel->close(); }
    void interrupt() { end_->channel->interrupt(); }
    std::size_t size() const { return end_->channel->size(); }
    explicit operator bool() const noexcept { return end_ != nullptr; }

private:
    std::unique_ptr<detail::ChannelEnd<T>> end_;
};

// A new channel and its two ends.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto channel = std::make_shared<Channel<T>>();
    return {Sender<T>(channel), Receiver<T>(channel)};
}

}  // namespace tolvek
