// The download's digest ring: both digests see every byte once and in
// order, the producer never runs more than the ring's buffers ahead of the
// slower digest, and the sink is never called after the ring is gone. These
// tests also run under ThreadSanitizer.
#include "digest_ring.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <pthread.h>

#include "support/test_bytes.hpp"
#include "support/test_gateway.hpp"

namespace tolvek {
namespace {

using namespace std::chrono_literals;

// Hands `bytes` to the ring in chunks of the sizes given, cycling.
void feed(DigestRing& ring, std::string_view bytes, std::initializer_list<std::size_t> sizes) {
    std::size_t at = 0;
    for (std::size_t i = 0; at < bytes.size(); ++i) {
        const std::size_t size = std::min(*(sizes.begin() + i % sizes.size()), bytes.size() - at);
        auto buffer = ring.next();
        ASSERT_EQ(buffer.size(), DigestRing::slot_bytes);
        std::copy_n(bytes.data() + at, size, buffer.data());
        ring.submit(size);
        at += size;
    }
}

TEST(DigestRing, BothDigestsSeeEveryByteOnceInOrder) {
    const std::string bytes = test::pseudo_random_bytes(5u << 20, 4);
    std::string seen;
    std::atomic<int> in_call{0};
    bool overlapped = false;
    std::string thread_name;
    ByteSink sink = [&](std::span<const std::uint8_t> chunk) {
        if (in_call.fetch_add(1) != 0) overlapped = true;
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        thread_name = name;
        seen.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        in_call.fetch_sub(1);
    };
    {
        DigestRing ring(sink);
        feed(ring, bytes, {1, DigestRing::slot_bytes, 4096, 7, DigestRing::slot_bytes - 1, 100000});
        EXPECT_EQ(ring.finish(), test::sha256_hex_of(bytes));
    }
    EXPECT_EQ(seen.size(), bytes.size());
    EXPECT_TRUE(seen == bytes);
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(thread_name, "tolvek-digest");

    // Without a sink: the SHA-256 alone; nothing handed over is the empty digest.
    DigestRing alone{ByteSink{}};
    feed(alone, bytes, {65536});
    EXPECT_EQ(alone.finish(), test::sha256_hex_of(bytes));
    DigestRing empty{ByteSink{}};
    EXPECT_EQ(empty.finish(), test::sha256_hex_of(""));
}

// A slow sink holds the producer back: it gets every buffer of the ring and
// then waits, and is never more than the ring's buffers ahead.
TEST(DigestRing, TheProducerWaitsForTheSlowerDigest) {
    std::atomic<std::size_t> taken{0};  // buffers the producer was given
    std::size_t calls = 0;
    std::size_t most_ahead = 0;
    bool all_taken = false;
    ByteSink sink = [&](std::span<const std::uint8_t>) {
        if (calls == 0) {
            // The first chunk waits until the producer holds every buffer.
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (taken.load() < DigestRing::slots && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            all_taken = taken.load() == DigestRing::slots;
        }
        most_ahead = std::max(most_ahead, taken.load() - calls);
        ++calls;
    };
    const std::string bytes = test::pseudo_random_bytes(40 * 1000, 5);
    std::string hash;
    {
        DigestRing ring(sink);
        for (std::size_t i = 0; i < 40; ++i) {
            auto buffer = ring.next();
            taken.fetch_add(1);
            std::copy_n(bytes.data() + i * 1000, 1000, buffer.data());
            ring.submit(1000);
        }
        hash = ring.finish();
    }
    EXPECT_TRUE(all_taken);
    EXPECT_EQ(most_ahead, DigestRing::slots);
    EXPECT_EQ(calls, 40u);
    EXPECT_EQ(hash, test::sha256_hex_of(bytes));
}

// An abandoned download: the ring goes while the sink is in a call and
// chunks wait. Its end waits for that call; no call comes after it.
TEST(DigestRing, NoSinkCallOnceTheRingIsGone) {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, release = false;
    std::atomic<bool> ring_gone{false};
    std::atomic<int> late_calls{0};
    std::atomic<int> calls{0};
    ByteSink sink = [&](std::span<const std::uint8_t>) {
        if (ring_gone.load()) late_calls.fetch_add(1);
        calls.fetch_add(1);
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait_for(lock, 30s, [&] { return release; });
    };
    auto ring = std::make_unique<DigestRing>(sink);
    for (int i = 0; i < 4; ++i) {
        auto buffer = ring->next();
        buffer[0] = static_cast<std::uint8_t>(i);
        ring->submit(1);
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return entered; }));
    }
    auto ending = std::async(std::launch::async, [&] {
        ring.reset();
        ring_gone.store(true);
    });
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    ASSERT_EQ(ending.wait_for(30s), std::future_status::ready);
    ending.get();
    EXPECT_EQ(late_calls.load(), 0);
    EXPECT_GE(calls.load(), 1);
    EXPECT_LE(calls.load(), 4);
}

}  // namespace
}  // namespace tolvek
