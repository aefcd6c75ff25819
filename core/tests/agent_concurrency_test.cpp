// The agent's shared pieces under concurrent use: the channel, the tracked
// thread, and the control handle's log, history and start/stop paths while
// other threads read them. These tests also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "agent_clock.hpp"
#include "channel.hpp"
#include "control.hpp"
#include "thread_name.hpp"
#include "tracked_thread.hpp"

namespace tolvek {
namespace {

using namespace std::chrono_literals;

// ---- channel -------------------------------------------------------------------------------

TEST(Channel, FifoPerSenderAcrossThreads) {
    auto [tx, rx] = make_channel<std::pair<int, int>>();
    constexpr int senders = 4;
    constexpr int per_sender = 5000;
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([own = tx, s] {
            for (int i = 0; i < per_sender; ++i) ASSERT_TRUE(own.send({s, i}));
        });
    }
    tx = Sender<std::pair<int, int>>();  // the test's own copy goes: the threads' copies keep it open
    std::vector<int> next(senders, 0);
    int received = 0;
    for (;;) {
        auto got = rx.recv_for(200ms);
        if (!got) {
            if (got.error() == RecvError::Closed) break;
            continue;
        }
        auto [s, i] = *got;
        ASSERT_EQ(i, next[s]) << "sender " << s;
        ++next[s];
        ++received;
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(received, senders * per_sender);  // closed only after the last sender went, and drained
}

TEST(Channel, CloseAndEnds) {
    Channel<int> channel;
    EXPECT_EQ(channel.try_recv().error(), RecvError::Timeout);
    EXPECT_TRUE(channel.send(1));
    EXPECT_TRUE(channel.send(2));
    channel.close();
    EXPECT_FALSE(channel.send(3));
    EXPECT_EQ(*channel.try_recv(), 1);  // queued values are still delivered
    EXPECT_EQ(*channel.recv_for(0ms), 2);
    EXPECT_EQ(channel.recv_for(10min).error(), RecvError::Closed);  // at once, not after the timeout

    // A receiver waiting with a long deadline wakes when the channel closes.
    auto [tx, rx] = make_channel<int>();
    std::thread closer([last = std::move(tx)]() mutable { last = Sender<int>(); });
    EXPECT_EQ(rx.recv_for(10min).error(), RecvError::Closed);
    closer.join();

    // Dropping the receiver makes sends fail.
    auto [tx2, rx2] = make_channel<std::string>();
    EXPECT_TRUE(tx2.send("a"));
    { Receiver<std::string> gone = std::move(rx2); }
    EXPECT_FALSE(tx2.send("b"));

    // A deadline without a value gives Timeout and leaves the channel open.
    auto [tx3, rx3] = make_channel<int>();
    EXPECT_EQ(rx3.recv_for(20ms).error(), RecvError::Timeout);
    EXPECT_TRUE(tx3.send(9));
    EXPECT_EQ(*rx3.recv_for(10min), 9);
}

// ---- tracked thread ------------------------------------------------------------------------------

// A stop signal cuts a wait on a channel short (the lease poll waits for its
// reply this way): set while the receiver waits, or before it starts to.
TEST(Channel, AStopSignalEndsAWaitOnTheChannel) {
    StopSignal signal;
    auto [tx, rx] = make_channel<int>();
    int woken = 0;
    {
        const auto handle = signal.on_set([&rx, &woken] {
            ++woken;
            rx.interrupt();
        });
        auto waiting = std::async(std::launch::async, [&rx] { return rx.recv_for(10min); });
        // Whether the receiver waits already or is about to: its wait ends.
        signal.set();
        ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(waiting.get().error(), RecvError::Timeout);

        // Set before the wait: the next wait ends at once, once.
        signal.clear();
        signal.set();
        EXPECT_EQ(rx.recv_for(10min).error(), RecvError::Timeout);
        // What is queued still comes first.
        EXPECT_TRUE(tx.send(7));
        signal.set();
        EXPECT_EQ(*rx.recv_for(10min), 7);
        EXPECT_EQ(rx.recv_for(0ms).error(), RecvError::Timeout);
    }
    EXPECT_EQ(woken, 3);
    signal.set();  // the handle is gone: nothing is called
    EXPECT_EQ(woken, 3);
    EXPECT_TRUE(tx.send(8));
    EXPECT_EQ(*rx.recv_for(10min), 8);
}

// An interrupt ends every wait under way, not only the first to wake, and
// leaves none pending for the waits that follow.
TEST(Channel, AnInterruptEndsEveryCurrentWait) {
    Channel<int> channel;
    std::vector<std::future<std::expected<int, RecvError>>> waits;
    for (int i = 0; i < 3; ++i)
        waits.push_back(std::async(std::launch::async, [&channel] { return channel.recv_for(10min); }));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (channel.waiting() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(channel.waiting(), 3u);
    channel.interrupt();
    std::vector<std::future_status> ended;
    for (auto& wait : waits) ended.push_back(wait.wait_for(30s));
    EXPECT_EQ(channel.waiting(), 0u);
    // The next wait waits: it gets the value sent while it does.
    auto later = std::async(std::launch::async, [&channel] { return channel.recv_for(10min); });
    while (channel.waiting() < 1 && later.wait_for(0s) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_TRUE(channel.send(5));
    EXPECT_EQ(later.get(), 5);
    channel.close();  // ends a wait the interrupt missed
    for (std::size_t i = 0; i < waits.size(); ++i) {
        EXPECT_EQ(ended[i], std::future_status::ready) << i;
        EXPECT_EQ(waits[i].get().error(), RecvError::Timeout) << i;
    }
}

TEST(TrackedThread, NameFinishedFlagAndExceptions) {
    std::atomic<bool> go{false};
    std::string seen_name;
    auto thread = TrackedThread::spawn(
        "tolvek-task-worker",
        [&] {
            seen_name = current_thread_kernel_name();
            while (!go.load()) std::this_thread::sleep_for(1ms);
        },
        2 * 1024 * 1024);
    ASSERT_TRUE(thread.has_value()) << thread.error();
    EXPECT_EQ(thread->name(), "tolvek-task-worker");
    EXPECT_TRUE(thread->joinable());
    EXPECT_FALSE(thread->finished());
    EXPECT_FALSE(thread->join_until(SteadyClock::now() + 20ms));  // still running: left attached
    EXPECT_FALSE(thread->join_if_finished());
    EXPECT_TRUE(thread->joinable());
    go = true;
    EXPECT_TRUE(thread->join_for(60s));
    EXPECT_FALSE(thread->joinable());
    EXPECT_TRUE(thread->finished());
    EXPECT_FALSE(thread->ended_by_exception());
    EXPECT_EQ(seen_name, "tolvek-task-wor");  // the kernel keeps 15 bytes
    EXPECT_TRUE(thread->join_for(0ms));         // an empty handle

    // An exception ends the body, not the process.
    for (int i = 0; i < 2; ++i) {
        auto failing = TrackedThread::spawn("tolvek-test", [i] {
            if (i == 0) throw std::runtime_error("boom");
            throw 7;
        });
        ASSERT_TRUE(failing.has_value());
        EXPECT_TRUE(failing->join_for(60s));
        EXPECT_TRUE(failing->ended_by_exception());
    }

    // What the body captured is released before the thread reports its end.
    auto token = std::make_shared<int>(1);
    std::weak_ptr<int> weak = token;
    auto owner = TrackedThread::spawn("tolvek-test", [token = std::move(token)] {});
    ASSERT_TRUE(owner.has_value());
    ASSERT_TRUE(owner->join_for(60s));
    EXPECT_TRUE(weak.expired());

    // An impossible stack size is reported, not thrown.
    auto refused = TrackedThread::spawn("tolvek-test", [] {}, 1);
    ASSERT_FALSE(refused.has_value());
    EXPECT_FALSE(refused.error().empty());
}

TEST(TrackedThread, DroppingARunningHandleNeitherBlocksNorTerminates) {
    auto release = std::make_shared<StopSignal>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    {
        auto thread = TrackedThread::spawn("tolvek-test", [release, done] {
            release->wait_for(10min);
            done->store(true);
        });
        ASSERT_TRUE(thread.has_value());
    }  // detached here
    release->set();
    const auto deadline = SteadyClock::now() + 60s;
    while (!done->load() && SteadyClock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(done->load());
}

// ---- control handle under load -------------------------------------------------------------------

// 8 threads append lines (the app's log_event and the agent's emit_event
// hook) while 2 threads page through them: every page is a run of
// consecutive numbers after the reader's cursor, no number is handed out
// twice, none is skipped, and readers that see the same number see the same
// line.
TEST(AgentControlConcurrency, AppendersAndPagers) {
    AgentControl control;
    constexpr int writers = 8;
    constexpr int per_writer = 2000;
    std::atomic<bool> writers_done{false};

    // The agent thread provides the hooks half of the writers use.
    auto hooks_ready = std::make_shared<std::promise<AgentHooks>>();
    auto hooks_future = hooks_ready->get_future();
    auto release = std::make_shared<StopSignal>();
    ASSERT_TRUE(control
                    .start_agent([hooks_ready, release](const AgentHooks& hooks) -> AgentOutcome {
                        hooks_ready->set_value(hooks);
                        release->wait_for(10min);
                        return RunSummary{};
                    })
                    .has_value());
    AgentHooks hooks = hooks_future.get();

    struct Seen {
        std::map<std::uint64_t, std::string> lines;
        std::map<std::uint64_t, std::uint64_t> rows;
        int gaps = 0;
    };
    Seen seen[2];
    std::vector<std::thread> threads;
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&, r] {
            std::uint64_t after = 0, row_after = 0;
            auto page = [&] {
                auto lines = control.events_after(after);
                for (std::size_t i = 0; i < lines.size(); ++i) {
                    ASSERT_GT(lines[i].seq, after);
                    if (i) {
                        ASSERT_EQ(lines[i].seq, lines[i - 1].seq + 1);
                    }
                    // A gap only when the ring dropped lines the reader had not read.
                    if (i == 0 && lines[0].seq != after + 1) ++seen[r].gaps;
                    seen[r].lines.emplace(lines[i].seq, lines[i].text);
                }
                if (!lines.empty()) after = lines.back().seq;
                auto rows = control.task_rows_after(row_after);
                for (std::size_t i = 0; i < rows.size(); ++i) {
                    ASSERT_GT(rows[i].seq, row_after);
                    if (i) {
                        ASSERT_EQ(rows[i].seq, rows[i - 1].seq + 1);
                    }
                    seen[r].rows.emplace(rows[i].seq, rows[i].runtime_ms.value_or(0));
                }
                if (!rows.empty()) row_after = rows.back().seq;
            };
            while (!writers_done.load()) page();
            page();
        });
    }
    std::vector<std::thread> writer_threads;
    for (int w = 0; w < writers; ++w) {
        writer_threads.emplace_back([&, w] {
            for (int i = 0; i < per_writer; ++i) {
                std::string text = "w" + std::to_string(w) + " " + std::to_string(i);
                if (w % 2) {
                    control.log_event(text);
                } else {
                    hooks.emit_event(text);
                    hooks.push_task_row(
                        with_runtime_ms(new_task_row_at(TaskRole::Provider, TaskOutcome::Leased, "t", "T", 0),
                                        std::uint64_t(w) * 1'000'000 + i));
                }
                if (i % 64 == 0) (void)control.status_snapshot();
            }
        });
    }
    for (auto& t : writer_threads) t.join();
    writers_done = true;
    for (auto& t : threads) t.join();
    ASSERT_TRUE(control.request_stop());
    release->set();
    ASSERT_TRUE(control.stop_and_wait(60s));

    // Lines: "Starting", 16000 written, then the stop and end lines.
    const std::uint64_t written = 1 + writers * per_writer;
    auto tail = control.events_after(0);
    ASSERT_EQ(tail.size(), history_capacity);
    EXPECT_EQ(tail.back().seq, written + 2);
    for (int r = 0; r < 2; ++r) {
        // Each reader saw every number it could (the ring holds 500) exactly
        // once: the numbers it holds are distinct by construction, so count
        // them against the range.
        ASSERT_FALSE(seen[r].lines.empty());
        EXPECT_EQ(seen[r].lines.rbegin()->first, written);
        if (seen[r].gaps == 0) {
            EXPECT_EQ(seen[r].lines.size(), written);
        }
        // Each writer's lines appear in the order it wrote them.
        std::map<std::string, int> last;
        for (const auto& [seq, text] : seen[r].lines) {
            const auto space = text.find(' ');
            if (space == std::string::npos) continue;
            const std::string who = text.substr(0, space);
            const int i = std::stoi(text.substr(space + 1));
            auto it = last.find(who);
            if (it != last.end()) {
                ASSERT_GT(i, it->second) << who;
            }
            last[who] = i;
        }
    }
    // Both readers agree on every number they both saw.
    for (const auto& [seq, text] : seen[0].lines) {
        auto it = seen[1].lines.find(seq);
        if (it != seen[1].lines.end()) {
            ASSERT_EQ(it->second, text) << seq;
        }
    }
    for (const auto& [seq, v] : seen[0].rows) {
        auto it = seen[1].rows.find(seq);
        if (it != seen[1].rows.end()) {
            ASSERT_EQ(it->second, v) << seq;
        }
    }
    // The history numbered all 8000 rows once each.
    EXPECT_EQ(control.task_rows_after(0).back().seq, std::uint64_t(writers / 2 * per_writer));
    std::set<std::uint64_t> values;
    for (const auto& row : control.task_rows_after(0)) values.insert(*row.runtime_ms);
    EXPECT_EQ(values.size(), history_capacity);
}

TEST(AgentControlConcurrency, StartStopAndReadersRace) {
    // Starts, stops, status reads, pause swaps and waits from several
    // threads at once: every start is answered, each run ends with one
    // "Stopped" line, the state stays consistent.
    AgentControl control;
    std::atomic<bool> done{false};
    std::atomic<int> started{0}, refused{0};
    auto entry = [] {
        return [](const AgentHooks& hooks) -> AgentOutcome {
            LiveStatus s;
            s.heartbeats = 1;
            hooks.publish_status(s);
            sleep_until_or_stop(*system_agent_clock(), 10min, stop_condition(hooks));
            return RunSummary{};
        };
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 60; ++i) {
                if (control.start_agent(entry())) ++started;
                else ++refused;
                control.request_stop();
                (void)control.stop_and_wait(5ms);
            }
        });
    }
    threads.emplace_back([&] {
        while (!done.load()) {
            auto status = control.status_snapshot();
            ASSERT_EQ(status.error.has_value(), status.error_code.has_value());
            control.exchange_pause(!control.pause_requested());
        }
    });
    for (int t = 0; t < 3; ++t) threads[t].join();
    done = true;
    threads.back().join();
    control.request_stop();
    ASSERT_TRUE(control.stop_and_wait(60s));
    EXPECT_EQ(started.load() + refused.load(), 180);
    int starting = 0, stopped = 0;
    for (const auto& line : control.events_after(0)) {
        starting += line.text == "Starting";
        stopped += line.text == "Stopped";
    }
    // Only the last 500 lines are held; over that window starts and ends pair up.
    EXPECT_LE(std::abs(starting - stopped), 1);
    EXPECT_EQ(control.status_snapshot().phase, AgentPhase::Stopped);
}

}  // namespace
}  // namespace tolvek
