// The two digests of a download (its SHA-256 and a caller's byte sink),
// each on a thread of its own ("tolvek-sha256" and "tolvek-digest"), while
// the calling thread receives and writes the bytes.
//
// Bytes pass through a ring of buffers: the caller fills the next free one
// (`next`) and hands it over (`submit`); a buffer is free again once both
// digests have taken it, so each digest sees every byte once, in the order
// handed over, and the caller is never more than `slots` buffers ahead of
// the slower one (`next` waits). The caller may read a buffer it handed over
// (to write it to disk) until it asks for the next one. A digest whose
// thread cannot be started runs on the calling thread, in `submit`.
//
// The sink is called on its thread, never two calls at once, and never
// after the ring is gone: destroying the ring waits for a call under way
// and drops what is not yet digested (an abandoned download). One producer
// thread only.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "crypto.hpp"
#include "tracked_thread.hpp"

namespace tolvek {

using ByteSink = std::function<void(std::span<const std::uint8_t>)>;

class DigestRing {
public:
    static constexpr std::size_t slots = 8;
    static constexpr std::size_t slot_bytes = 256 * 1024;

    // `sink` may be empty (the SHA-256 alone); it must outlive the ring.
    explicit DigestRing(const ByteSink& sink);
    ~DigestRing();
    DigestRing(const DigestRing&) = delete;
    DigestRing& operator=(const DigestRing&) = delete;

    // The buffer to fill next (`slot_bytes` long), once one is free.
    std::span<std::uint8_t> next();
    // Hands over the first `n` bytes of the buffer `next` gave.
    void submit(std::size_t n);
    // Once every byte handed over is digested: the SHA-256 in lowercase hex.
    std::string finish();

private:
    void digest(std::size_t w, std::size_t slot);
    void work(std::size_t w);

    std::vector<std::uint8_t> storage_;
    std::array<std::size_t, slots> sizes_{};
    const ByteSink& sink_;
    Sha256 sha_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t produced_ = 0;
    std::array<std::uint64_t, 2> consumed_{};
    bool stop_ = false;
    std::array<TrackedThread, 2> threads_;
    std::array<bool, 2> inline_{};
};

}  // namespace tolvek
