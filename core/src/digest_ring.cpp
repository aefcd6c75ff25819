/*
 * Runs the digests of a byte stream over a shared ring of buffers. Two kinds of running total
 * drive it: produced_ counts buffers handed over, consumed_ those each digest has finished, and a
 * total modulo slots gives the buffer. The mutex guards the totals, not the bytes.
 */
#include "digest_ring.hpp"

#include <algorithm>
#include <limits>

namespace tolvek {

DigestRing::DigestRing(const ByteSink& sink) : storage_(slots * slot_bytes), sink_(sink) {
    const std::size_t workers = sink_ ? 2 : 1;
    for (std::size_t w = 0; w < workers; ++w) {
        auto thread = TrackedThread::spawn(w == 0 ? "tolvek-sha256" : "tolvek-digest", [this, w] { work(w); });
        if (thread) threads_[w] = std::move(*thread);
        else inline_[w] = true;
    }
    // Without a sink nobody advances the second total, so the maximum keeps it from holding back
    // the minimum.
    if (!sink_) consumed_[1] = std::numeric_limits<std::uint64_t>::max();
}

DigestRing::~DigestRing() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

std::span<std::uint8_t> DigestRing::next() {
    std::unique_lock lock(mutex_);
    // With 8 handed over and 0 finished by the slower digest this waits; once that one reaches 1,
    // buffer 8 % 8 = 0 is free.
    changed_.wait(lock, [&] { return produced_ - std::min(consumed_[0], consumed_[1]) < slots; });
    return {storage_.data() + (produced_ % slots) * slot_bytes, slot_bytes};
}

void DigestRing::submit(std::size_t n) {
    const std::size_t slot = produced_ % slots;
    // Written before produced_ grows, so a worker that sees the new total also sees the size.
    sizes_[slot] = n;
    for (std::size_t w = 0; w < 2; ++w)
        if (inline_[w]) digest(w, slot);
    {
        std::lock_guard lock(mutex_);
        ++produced_;
        for (std::size_t w = 0; w < 2; ++w)
            if (inline_[w]) consumed_[w] = produced_;
    }
    changed_.notify_all();
}

std::string DigestRing::finish() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return std::min(consumed_[0], consumed_[1]) >= produced_; });
    return to_hex(sha_.finish());
}

void DigestRing::digest(std::size_t w, std::size_t slot) {
    std::span<const std::uint8_t> bytes(storage_.data() + slot * slot_bytes, sizes_[slot]);
    if (w == 0) sha_.update(bytes);
    else sink_(bytes);
}

void DigestRing::work(std::size_t w) {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stop_ || consumed_[w] < produced_; });
        if (stop_) return;
        const std::size_t slot = consumed_[w] % slots;
        // Digesting unlocked lets the producer go on; the buffer stays reserved until consumed_
        // grows.
        lock.unlock();
        digest(w, slot);
        lock.lock();
        ++consumed_[w];
        changed_.notify_all();
    }
}

}  // namespace tolvek
