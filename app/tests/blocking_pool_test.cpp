// The blocking pool of the slow commands: jobs overlap up to the pool's
// size and wait in order beyond it, workers are reused and end when idle, a
// throwing job does not end its worker, and a job that cannot run is
// destroyed, so that the call it carries is still answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "blocking_pool.hpp"
#include "dispatcher.hpp"
#include "thread_name.hpp"
#include "support/waiting.hpp"

namespace tolvek::app {

// GoogleTest finds this by argument-dependent lookup when a comparison of replies fails, so it has
// to stay outside the unnamed namespace below.
void PrintTo(const CommandReply& reply, std::ostream* os) { *os << (reply.ok ? "value " : "error ") << reply.body; }

namespace {

using namespace std::chrono_literals;
using tolvek::test::eventually;

// Collects the replies of calls.
struct Replies {
    // Guards got: replies arrive on worker threads while the test thread reads.
    std::mutex mutex;
    std::vector<std::pair<std::string, CommandReply>> got;

    // The channel's callback captures this, so the object has to outlive every call made here,
    // including one still held by a queued or running job.
    CommandCall call(std::string name) {
        return CommandCall{name, "{}", ReplyChannel(name, [this, name](CommandReply r) {
                               std::lock_guard lock(mutex);
                               got.emplace_back(name, std::move(r));
                           })};
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return got.size();
    }
    // Gives a copy of the first reply under the name, or nullopt if none has come. A second reply
    // under the same name shows in size() alone.
    std::optional<CommandReply> of(const std::string& name) {
        std::lock_guard lock(mutex);
        for (auto& [n, r] : got)
            if (n == name) return r;
        return std::nullopt;
    }
};

TEST(BlockingPool, JobsOverlapUpToTheSizeThenWaitInOrder) {
    BlockingPool pool({.max_threads = 3, .idle_timeout = 10s});
    tolvek::test::Gate latch;
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::string> names;
    std::atomic<int> inside{0};
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(pool.submit([&, i] {
                            {
                                // The lock ends before the wait. Held across it, the first job
                                // would keep the others out and inside would stop at 1.
                                std::lock_guard lock(mutex);
                                order.push_back(i);
                                names.push_back(current_thread_kernel_name());
                            }
                            // Raised after the index is recorded, so once inside reads 3 the first
                            // three entries of order are in place.
                            ++inside;
                            latch.wait();
                        })
                        .has_value());
    }
    // Three run at once, two wait.
    ASSERT_TRUE(eventually([&] { return inside.load() == 3; }));
    EXPECT_EQ(pool.threads(), 3u);
    // Running jobs count as pending too: 3 inside and 2 waiting make 5.
    EXPECT_EQ(pool.pending(), 5u);
    latch.open();
    ASSERT_TRUE(pool.wait_idle(10s));
    std::lock_guard lock(mutex);
    ASSERT_EQ(order.size(), 5u);
    // The two that waited started only after the first three.
    EXPECT_EQ(std::min(order[3], order[4]), 3);
    // Two workers may take jobs 3 and 4 at the same moment, so their mutual order is left open.
    EXPECT_EQ(std::max(order[3], order[4]), 4);
    for (const auto& n : names) EXPECT_EQ(n, "tolvek-blocking");
}

TEST(BlockingPool, WaitingJobsStartInArrivalOrder) {
    BlockingPool pool({.max_threads = 1});
    tolvek::test::Gate gate;
    std::vector<int> order;  // written by the one worker only
    // This job occupies the single worker, so the next four have to queue up together. Without it
    // each could run before the next one is submitted, and the order would prove nothing.
    ASSERT_TRUE(pool.submit([&] { gate.wait(); }).has_value());
    for (int i = 1; i <= 4; ++i) ASSERT_TRUE(pool.submit([&, i] { order.push_back(i); }).has_value());
    gate.open();
    ASSERT_TRUE(pool.wait_idle(10s));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(BlockingPool, IdleWorkersAreReusedAndEndAfterTheirTimeout) {
    BlockingPool pool({.max_threads = 4, .idle_timeout = 200ms});
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(pool.submit([] {}).has_value());
        ASSERT_TRUE(pool.wait_idle(10s));
    }
    // At most one, not exactly one: on a slow machine the reused worker may already have timed
    // out.
    EXPECT_LE(pool.threads(), 1u);
    EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
    // A later job starts a new worker.
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool.submit([&] { ran = true; }).has_value());
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(BlockingPool, ThrowingJobLeavesItsWorkerServing) {
    BlockingPool pool({.max_threads = 1});
    std::atomic<int> ran{0};
    ASSERT_TRUE(pool.submit([&] {
                        ++ran;
                        throw std::runtime_error("disk on fire");
                    })
                    .has_value());
    ASSERT_TRUE(pool.submit([&] { ++ran; }).has_value());
    ASSERT_TRUE(pool.wait_idle(10s));
    EXPECT_EQ(ran, 2);
    // The count is still 1 after the throw, and ran reached 2, so the queue went on being served.
    EXPECT_EQ(pool.threads(), 1u);
}

// A job that answers a call, as the dispatcher's jobs do.
BlockingPool::Job answering(Replies& replies, std::string name, std::function<void()> before = {}) {
    // The closure owns the call, so destroying the job unrun also destroys the reply channel,
    // which is what answers the call in the tests below.
    auto call = std::make_shared<CommandCall>(replies.call(name));
    return [call, before] {
        if (before) before();
        call->reply.send(CommandReply::null());
    };
}

TEST(BlockingPool, NoWorkerFailsAtOnceAndDropsTheJobUnrun) {
    BlockingPool pool({.max_threads = 2,
                       .spawn = [](BlockingPool::Job) -> std::expected<void, std::string> {
                           return std::unexpected(std::string("Resource temporarily unavailable"));
                       }});
    Replies replies;
    bool ran = false;
    auto submitted = pool.submit(answering(replies, "support_bundle_create", [&] { ran = true; }));
    EXPECT_EQ(submitted, std::unexpected(std::string("Resource temporarily unavailable")));
    EXPECT_FALSE(ran);
    // Read straight after submit with no waiting: the call is already answered when submit returns
    // its error.
    EXPECT_EQ(replies.of("support_bundle_create"),
              CommandReply::error("command support_bundle_create ended without a reply"));
    EXPECT_EQ(pool.threads(), 0u);
    EXPECT_EQ(pool.pending(), 0u);
}

TEST(BlockingPool, DestroyingThePoolAnswersQueuedCallsAndLetsRunningOnesFinish) {
    // Replies and gate live outside the pool's block because the running job still uses both after
    // the pool is gone.
    Replies replies;
    tolvek::test::Gate latch;
    std::atomic<bool> entered{false};
    {
        BlockingPool pool({.max_threads = 1});
        ASSERT_TRUE(pool.submit(answering(replies, "gpu_list", [&] {
                                    entered = true;
                                    latch.wait();
                                }))
                        .has_value());
        // Without this wait the first job could still be queued when the pool is destroyed, and
        // would then be answered with an error as well.
        ASSERT_TRUE(eventually([&] { return entered.load(); }));
        ASSERT_TRUE(pool.submit(answering(replies, "preflight_run")).has_value());
    }
    // The gate is still closed here, so the destructor returned without waiting for gpu_list, yet
    // the queued call already has its answer.
    EXPECT_EQ(replies.of("preflight_run"), CommandReply::error("command preflight_run ended without a reply"));
    latch.open();
    ASSERT_TRUE(eventually([&] { return replies.size() == 2; }));
    EXPECT_EQ(replies.of("gpu_list"), CommandReply::null());
}

}  // namespace
}  // namespace tolvek::app
