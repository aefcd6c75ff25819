// Work handed to the main thread runs there, also when it is handed over
// before the main loop runs, and the handing thread never takes the default
// main context (the application's run could then not acquire it).
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "main_thread.hpp"

namespace {

using tolvek::app::mark_main_thread;
using tolvek::app::on_main_thread;
using tolvek::app::post_to_main_thread;

// Turns the default context until `done` or the deadline.
bool iterate_until(const std::atomic<bool>& done, std::chrono::seconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
    return done;
}

TEST(MainThread, WorkFromAnotherThreadBeforeTheLoopRunsOnTheMainThread) {
    mark_main_thread();
    const auto main_id = std::this_thread::get_id();
    std::atomic<bool> ran{false};
    std::thread::id ran_on;
    bool worker_owned_context = true;
    std::thread worker([&] {
        EXPECT_FALSE(on_main_thread());
        post_to_main_thread([&] {
            ran_on = std::this_thread::get_id();
            ran = true;
        });
        // Nothing ran here, and the default context is free for the loop.
        worker_owned_context = g_main_context_is_owner(g_main_context_default());
    });
    worker.join();
    EXPECT_FALSE(worker_owned_context);
    EXPECT_FALSE(ran) << "the task ran on the handing thread";
    // The main thread can take the context, as the application's run does.
    ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
    EXPECT_TRUE(iterate_until(ran, std::chrono::seconds(10)));
    g_main_context_release(g_main_context_default());
    EXPECT_EQ(ran_on, main_id);
}

TEST(MainThread, WorkFromTheMainThreadRunsAtOnce) {
    mark_main_thread();
    bool ran = false;
    post_to_main_thread([&] { ran = true; });
    EXPECT_TRUE(ran);
}

}  // namespace
