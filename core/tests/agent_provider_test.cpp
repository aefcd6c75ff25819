// The provider's road against the scripted gateway, which checks every
// signature and commitment on its own: the lease poll and its hand-over, the
// task worker, commit and reveal with their retries, lease extension and
// release through the run's counters, liveness answers and the fraud-proof
// submissions. Time runs on the fake agent clock (the gateway shares its wall
// clock), so waits of minutes or hours pass at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent_clock.hpp"
#include "agent_routine.hpp"
#include "channel.hpp"
#include "commitment.hpp"
#include "crypto.hpp"
#include "event_log.hpp"
#include "fraud_proof_queue.hpp"
#include "gateway.hpp"
#include "gateway_checker.hpp"
#include "gateway_leases.hpp"
#include "held_lease.hpp"
#include "lease_poll.hpp"
#include "liveness.hpp"
#include "provider_results.hpp"
#include "rfc3339.hpp"
#include "run_summary.hpp"
#include "runner.hpp"
#include "task_worker.hpp"
#include "tcore.hpp"
#include "tcore_manifest.hpp"
#include "ticket_check.hpp"
#include "verification.hpp"
#include "support/fake_agent_clock.hpp"
#include "support/gateway_test_helpers.hpp"
#include "support/scratch.hpp"
#include "support/scripted_gateway.hpp"

using namespace tolvek;
using namespace std::chrono_literals;
using test::Endpoint;
using test::Reply;
using test::ScriptedGateway;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// The agent's side of one run: a fake clock shared with the gateway, a
// client, a random source, the run's summary and the event lines.
struct AgentRun {
    // Members are built in the order they are declared, and the constructor leans on that: gw
    // takes the public half of key and a reference to clock, and client takes gw's base URL and
    // key. Moving key or clock below gw would hand prepare something not yet built.
    std::shared_ptr<const NodeSigningKey> key = std::make_shared<const NodeSigningKey>(test::random_seed());
    test::FakeAgentClock clock;
    ScriptedGateway gw;
    GatewayClient client;
    test::ScriptedRandom random{{7, 1, 9, 3, 250, 42}};
    RunSummary summary;
    std::vector<std::string> events;
    // The lambda holds the address of this AgentRun, so a moved or copied one would go on writing
    // to the first one's events. The tests build it in place and leave it there.
    std::function<void(std::string)> emit = [this](std::string line) { events.push_back(std::move(line)); };

    explicit AgentRun(ScriptedGateway::Options options = {})
        : gw(prepare(std::move(options), key->public_key(), clock)), client(gw.base_url(), key, "node-1") {
        // The lease-poll tests lock, count and join poll threads through client.threads(), so each
        // AgentRun gets a list of its own and no handle from one test shows up in another.
        client.set_threads(std::make_shared<BackgroundThreads>());
    }
    // Runs inside the initialiser list, before gw exists, hence static with its inputs passed in.
    // It takes the options by value and overwrites node key, node id and clock, so a test that
    // sets one of these three loses its value; everything else, such as reveal_delay, passes
    // through.
    static ScriptedGateway::Options prepare(ScriptedGateway::Options o, const Ed25519PublicKey& k,
                                            test::FakeAgentClock& c) {
        o.node_key = k;
        o.node_id = "node-1";
        // Holds a reference, so each clock.advance in a test is seen by the gateway at its next
        // reading. The clock is declared before gw and so destroyed after it, which keeps the
        // reference valid for as long as the gateway can call it.
        o.clock = [&c] { return c.wall_ms(); };
        return o;
    }

    // Built anew for each call. What the routines change stays in the AgentRun, so a test reads
    // summary and events from it after the call, however many envs were made on the way.
    RoutineEnv env() { return RoutineEnv{client, clock, random, summary, emit}; }

    // A grant served now through the direct poll.
    LeaseGrant grant(ScriptedGateway::Grant g) {
        gw.grant(std::move(g));
        // Asks for one task and no waiting. The gateway serves the queued grant whole whatever
        // count is asked for: TicketSkip queues five tickets and gets all five through this call.
        auto got = client.post_leases(1, 0);
        // A fatal assertion needs a function that returns void, so a failed poll is recorded here
        // and an empty grant goes back. Tests that assert the ticket count stop at that point with
        // a readable message.
        EXPECT_TRUE(got.has_value());
        return got ? *got : LeaseGrant{};
    }
    HeldLease hold(const TaskTicket& t, const LeaseGrant& g) {
        // The steady reading and the gateway's time belong to the same instant, because the fake
        // clock stands still between the two calls. Only such a pair lets a deadline written in
        // gateway time be placed on the steady clock.
        return hold_lease(t, clock.steady_now(), server_now_ms(g.server_time, clock.wall_ms()));
    }
    // One word per summary row, in the order the rows were added. A single task can leave more
    // than one: a committed row first and a submitted or dropped one later.
    std::vector<std::string> outcomes() const {
        std::vector<std::string> out;
        for (const auto& r : summary.rows) out.emplace_back(task_outcome_word(r.outcome));
        return out;
    }
    // Drives the pending results the way the main loop does: service, then
    // move the clock to the earliest wake-up, until none is left.
    void drain(std::vector<PendingResult>& pending, int max_turns = 50) {
        // Servicing comes before any move of the clock, so a result that is already due goes out
        // at the present time. The turn limit ends the loop for a result that does not settle;
        // drain reports nothing in that case, so callers check pending, the rows or the gateway's
        // counts themselves.
        for (int turn = 0; turn < max_turns && !pending.empty(); ++turn) {
            auto serviced = service_pending_results(env(), pending);
            // A fatal failure here returns from drain, not from the test that called it, so the
            // checks after the call still run.
            ASSERT_TRUE(serviced.has_value());
            if (pending.empty()) return;
            auto next = pending.front().wake_at;
            // The earliest wake-up decides the step, so no result is served late. With wake-ups 2
            // s and 5 s away the clock moves 2 s, the first result is serviced, and the second
            // still has 3 s to wait.
            for (const auto& p : pending) next = std::min(next, p.wake_at);
            // A wake-up at or before the present leaves the clock alone; without this test the
            // difference could be negative and turn the time back.
            if (next > clock.steady_now()) clock.advance(next - clock.steady_now());
        }
    }
};

// Runs the job on the test's own thread, with no channel or worker between, and gives the same
// WorkerResult type the worker sends. Commit and reveal tests start from here when the worker is
// not what they look at.
WorkerResult echo_result(const TaskTicket& t) {
    auto registry = builtin_registry();
    return run_job(registry, t);
}

// A package that throws, for the worker's own guard.
class ThrowingPackage final : public TaskPackage {
public:
    std::string_view id() const override { return "T-THROW@1"; }
    std::optional<Package> package() const override { return std::nullopt; }
    bool enabled() const override { return true; }
    std::expected<void, TaskError> validate(const TaskTicket&) const override { return {}; }
    // validate lets every ticket through, so the exception rises from inside run. The worker test
    // expects it back as an ordinary failed result with the text "task failed: runner panicked",
    // and the jobs queued behind it still have to run.
    std::expected<RunOutput, TaskError> run(const TaskTicket&) const override { throw std::runtime_error("boom"); }
};

TaskTicket ticket_for(std::string task, std::string task_id) {
    TaskTicket t;
    // Read before task_id is moved from on the next line; the other way round the lease id could
    // be left as a bare "lease-".
    t.lease_id = "lease-" + task_id;
    t.task_id = std::move(task_id);
    t.task = std::move(task);
    // An empty snapshot hash is refused as an invalid task, so some value is needed. The echo
    // job's output is later compared with the SHA-256 of this very string.
    t.input.snapshot_hash = "h";
    return t;
}

}  // namespace

// ---- one ticket end to end ------------------------------------------------------------------------

TEST(ProviderRoad, OneEchoTicketFromLeasePollToReveal) {
    AgentRun run({.reveal_delay = 1500ms});
    run.gw.grant({.tickets = {ScriptedGateway::echo_ticket("t-1", 60s)}});
    StopCondition never{[] { return false; }, std::nullopt, nullptr};
    auto polled = poll_leases(run.client, 1, 5, never, run.clock);
    ASSERT_TRUE(std::holds_alternative<LeaseGrant>(polled));
    auto grant = std::get<LeaseGrant>(polled);
    ASSERT_EQ(grant.tickets.size(), 1u);

    auto registry = std::make_shared<const PackageRegistry>(builtin_registry());
    u128 gateway_now = server_now_ms(grant.server_time, run.clock.wall_ms());
    auto verdict = check_ticket(*registry, grant.tickets[0], gateway_now);
    ASSERT_TRUE(verdict.runnable());
    EXPECT_EQ(ticket_verdict_event(grant.tickets[0], verdict, 60), "Task t-1 leased · lease 60 s");
    HeldLease lease = run.hold(grant.tickets[0], grant);

    auto [job_tx, job_rx] = make_channel<TaskTicket>();
    auto [result_tx, result_rx] = make_channel<WorkerResult>();
    // The job receiver moves into the thread, while the result sender is copied. The test's own
    // copy stays open, so here the result channel would not close when the worker ends; the other
    // worker tests move the sender in and use that closing as their end signal.
    auto worker = TrackedThread::spawn("tolvek-task-worker",
                                       [jobs = std::move(job_rx), results = result_tx, registry]() mutable {
                                           task_worker_main(std::move(jobs), results, nullptr, registry);
                                       });
    ASSERT_TRUE(worker);
    ASSERT_TRUE(job_tx.send(lease.ticket));
    auto done = result_rx.recv_for(10s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->lease_id, "lease-t-1");
    ASSERT_TRUE(done->result);
    // Taken now because the result is moved into handle_run_result below, and the reveal's body,
    // the last row and the closing line are all compared with it.
    const std::uint64_t runtime = done->runtime_ms;

    // The answer has two layers. The outer one is an error that ends the run; the inner one holds
    // a pending result while there is still something to commit or reveal, and is empty once the
    // task is settled. The false says the lease was not lost while the task ran.
    auto handled = handle_run_result(run.env(), std::move(lease), false, std::move(*done));
    ASSERT_TRUE(handled && *handled);
    std::vector<PendingResult> pending;
    pending.push_back(std::move(**handled));
    // The commitment was sent inside handle_run_result, so its row is there before drain runs. The
    // reveal opens 1.5 s later on the gateway's clock, which moves only when drain advances it.
    EXPECT_EQ(run.outcomes(), std::vector<std::string>{"committed"});
    run.drain(pending);
    EXPECT_THAT(pending, IsEmpty());

    EXPECT_THAT(run.gw.faults(), IsEmpty());
    EXPECT_TRUE(run.gw.submitted("t-1"));
    EXPECT_EQ(run.gw.count(Endpoint::Commit), 1u);
    EXPECT_EQ(run.gw.count(Endpoint::Result), 1u);  // not before the reveal opened
    EXPECT_EQ(run.outcomes(), (std::vector<std::string>{"committed", "submitted"}));
    EXPECT_EQ(run.summary.rows.back().runtime_ms, runtime);
    EXPECT_EQ(run.summary.rows.back().package, "T-ECHO@1");
    EXPECT_EQ(run.summary.submitted, 1u);
    EXPECT_THAT(run.events, ElementsAre("Task t-1 committed · waiting for the other replicas",
                                        "Task t-1 done · " + std::to_string(runtime) + " ms"));
    // The reveal came when the gateway opened it, by its clock.
    auto commits = run.gw.exchanges(Endpoint::Commit);
    auto reveal = run.gw.exchanges(Endpoint::Result);
    EXPECT_EQ(reveal[0].status, 200);
    EXPECT_EQ(reveal[0].body["runtime_ms"], runtime);
    EXPECT_EQ(reveal[0].body["output"], nlohmann::json({{"echo", "echo-t-1"}}));

    // Closing the channel is what lets the worker's loop end. While it stays open the worker goes
    // on waiting for jobs, and the join would run out its ten seconds.
    job_tx.close();
    EXPECT_TRUE(worker->join_for(10s));
}

// ---- the lease poll -------------------------------------------------------------------------------------

TEST(LeasePoll, AWaitOfZeroStartsNoThreadAndAFailedStartFallsBack) {
    AgentRun run;
    run.gw.grant({.tickets = {ScriptedGateway::echo_ticket("t-1", 60s)}});
    StopCondition never{[] { return false; }, std::nullopt, nullptr};
    int spawned = 0;
    // Counts the calls and fails each of them. The count tells a poll that needed no thread from
    // one that tried to start a thread and fell back.
    ThreadSpawner failing = [&](std::string, TrackedThread::Body, std::size_t) -> std::expected<TrackedThread, std::string> {
        ++spawned;
        return std::unexpected(std::string("no threads left"));
    };
    // A wait of zero has nothing to wait for, so the request is made on the calling thread. The
    // failing spawner is handed in anyway, and its count of 0 proves it was not consulted.
    auto direct = poll_leases(run.client, 3, 0, never, run.clock, failing);
    ASSERT_TRUE(std::holds_alternative<LeaseGrant>(direct));
    EXPECT_EQ(std::get<LeaseGrant>(direct).tickets.size(), 1u);
    EXPECT_EQ(spawned, 0);
    EXPECT_EQ(run.gw.exchanges(Endpoint::Leases).back().request.body, R"({"max_tasks":3,"wait_s":0})");

    run.gw.next(Endpoint::Leases, Reply::problem(503, "", "busy"));
    // The thread cannot start, so the request is made without one and the gateway's 503 comes back
    // as the outcome, not an error about threads. The body checked below also shows the upper
    // bound on the wait: 40 s was asked for and 25 went out.
    auto fallback = poll_leases(run.client, 1, 40, never, run.clock, failing);
    EXPECT_EQ(spawned, 1);
    ASSERT_TRUE(std::holds_alternative<GatewayError>(fallback));
    EXPECT_EQ(std::get<GatewayError::Http>(std::get<GatewayError>(fallback).value).status, 503);
    EXPECT_EQ(run.gw.exchanges(Endpoint::Leases).back().request.body, R"({"max_tasks":1,"wait_s":25})");
    // A handle is kept only for a thread that really started, and neither poll in this test
    // started one.
    EXPECT_TRUE(run.client.threads()->threads.empty());
}

TEST(LeasePoll, AThreadThatEndsWithoutSendingIsReportedAndHandlesArePruned) {
    AgentRun run;
    StopCondition never{[] { return false; }, std::nullopt, nullptr};
    // The body is taken and dropped without being run, and with it the sender it owns. The waiting
    // side then sees the channel close with nothing in it and has to turn that into an error
    // instead of waiting on.
    ThreadSpawner silent = [](std::string name, TrackedThread::Body, std::size_t) {
        return TrackedThread::spawn(std::move(name), [] {});  // drops the sender unused
    };
    for (int i = 0; i < 3; ++i) {
        auto outcome = poll_leases(run.client, 1, 5, never, run.clock, silent);
        ASSERT_TRUE(std::holds_alternative<GatewayError>(outcome));
        EXPECT_EQ(message(std::get<GatewayError>(outcome)), "cannot reach the gateway: lease poll thread ended");
        EXPECT_EQ(gateway_error_code(std::get<GatewayError>(outcome)), "TN-2001");
    }
    // Once they have all finished, the next poll joins them before adding
    // its own handle.
    auto all_finished = [&] {
        std::lock_guard lock(run.client.threads()->mutex);
        return std::all_of(run.client.threads()->threads.begin(), run.client.threads()->threads.end(),
                           [](const TrackedThread& t) { return t.finished(); });
    };
    // These threads end in real time, so the wait uses the real steady clock and not the fake one.
    // Going on too early would leave an unfinished handle in the list, and the count of one at the
    // end would fail now and then.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!all_finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(all_finished());
    (void)poll_leases(run.client, 1, 5, never, run.clock, silent);
    // Three earlier polls and this last one started four threads in all. The last poll took the
    // finished ones off the list before it added its own, so one handle remains.
    std::lock_guard lock(run.client.threads()->mutex);
    EXPECT_EQ(run.client.threads()->threads.size(), 1u);
}

TEST(LeasePoll, AStopDuringALongPollReturnsAtOnceAndTheLateGrantIsHandedBack) {
    AgentRun run;
    // This delay passes in real time, not on the fake clock. That is why the test measures the
    // poll with the real steady clock and demands less than 1400 ms, just short of the moment the
    // grant arrives.
    run.gw.grant({.tickets = {ScriptedGateway::echo_ticket("a", 60s), ScriptedGateway::echo_ticket("b", 60s)},
                  .delay = 1500ms});
    std::atomic<bool> stop{false};
    StopCondition condition{[&] { return stop.load(); }, std::nullopt, nullptr};
    // Waits until the gateway has received the lease request before it sets the flag, so the stop
    // falls inside the long poll and not ahead of it. The flag is atomic because this thread
    // writes it while the poll reads it.
    std::thread stopper([&] {
        run.gw.wait_for(Endpoint::Leases, 1, 10s);
        stop = true;
    });
    // The poll thread outlives the stop; the test waits for it to let go of
    // everything it used, so nothing of it is still alive when the test ends.
    auto poll_done = std::make_shared<std::promise<void>>();
    auto poll_done_future = poll_done->get_future();
    // Wraps the poll's own body so the test learns when it is over. The promise is shared between
    // the test and the wrapper, so it lives as long as the longer of the two.
    ThreadSpawner spawn = [poll_done](std::string name, TrackedThread::Body body, std::size_t) {
        return TrackedThread::spawn(std::move(name), [poll_done, body = std::move(body)]() mutable {
            body();
            // Destroys everything the body captured before the promise is fulfilled. Without this
            // the test could wake up, finish and tear down the gateway while the thread still held
            // objects from the poll.
            body = nullptr;
            poll_done->set_value();
        });
    };
    auto started = std::chrono::steady_clock::now();
    auto outcome = poll_leases(run.client, 2, 25, condition, run.clock, spawn);
    auto waited = std::chrono::steady_clock::now() - started;
    stopper.join();
    EXPECT_TRUE(std::holds_alternative<LeasePollStopped>(outcome));
    EXPECT_LT(waited, 1400ms);  // gave up before the grant came
    // The caller left with LeasePollStopped and knows nothing of the tickets, so the two releases,
    // one per ticket, come from the poll thread once the late grant reaches it.
    ASSERT_TRUE(run.gw.wait_for(Endpoint::Release, 2, 10s));
    ASSERT_EQ(poll_done_future.wait_for(10s), std::future_status::ready);
    for (const auto& x : run.gw.exchanges(Endpoint::Release))
        EXPECT_EQ(x.body, nlohmann::json({{"reason", "cancelled"}, {"detail", "machine stopping"}}));
    EXPECT_THAT(run.gw.faults(), IsEmpty());
    // poll_leases is given neither the summary nor emit, so leases handed back from inside it
    // leave no line and no row. release_lease, which works on the run's env, does write them.
    EXPECT_THAT(run.events, IsEmpty());
    EXPECT_THAT(run.summary.rows, IsEmpty());
}

// The grant lands at the moment of the stop, again and again: every ticket
// is released exactly once, by the waiting side or the poll thread. Three
// kinds of rounds: a stop seen just before or after the grant arrives (the
// race itself); a stop seen only once the poll thread has sent the grant
// (the waiting side finds it when it gives up); a stop seen long before the
// grant (the poll thread finds the flag set).
TEST(LeasePoll, AGrantThatMeetsTheStopIsReleasedExactlyOnce) {
    AgentRun run;
    // The fixed seed repeats the same series of delays on each run. How the threads interleave
    // still varies, so the checks below accept both endings for rounds of the racing kind.
    std::mt19937 jitter(12345);
    int handed_over = 0, stopped = 0;
    const int rounds = 24;
    for (int round = 0; round < rounds; ++round) {
        const int kind = round % 3;
        std::string a = "r" + std::to_string(round) + "-a", b = "r" + std::to_string(round) + "-b";
        // A racing round draws a delay between 190 and 214 ms. The other kinds use fixed ones: 300
        // ms where the stop is tied to the poll thread's end, and 600 ms where the stop comes long
        // before the grant.
        auto delay = kind == 0 ? std::chrono::milliseconds(190 + static_cast<int>(jitter() % 25))
                     : kind == 1 ? 300ms
                                 : 600ms;
        run.gw.grant({.tickets = {ScriptedGateway::echo_ticket(a, 60s), ScriptedGateway::echo_ticket(b, 60s)},
                      .delay = delay});
        // One signal per round, held by shared pointer: after a stop the poll thread may go on
        // past the end of the round and still has to set it.
        auto sent = std::make_shared<StopSignal>();
        ThreadSpawner spawn = [sent](std::string name, TrackedThread::Body body, std::size_t) {
            return TrackedThread::spawn(std::move(name), [body = std::move(body), sent]() mutable {
                body();
                sent->set();  // the grant is in the channel (or was released)
            });
        };
        std::atomic<bool> stop{false};
        StopCondition condition{[&] {
                                    // In rounds of kind 1 the stop check itself blocks until the
                                    // poll thread's body has returned and then answers yes. The
                                    // grant is therefore already in the channel when the waiting
                                    // side gives up, which forces the case where that side has to
                                    // find and release it.
                                    if (kind == 1) sent->wait_for(10s);
                                    return kind == 1 || stop.load();
                                },
                                std::nullopt, nullptr};
        std::thread stopper([&] {
            // The gateway's log grows over all rounds and each round adds one lease request, so
            // round 0 waits for the first and round 5 for the sixth. Waiting for a fixed count of
            // 1 would set the stop too early from the second round on.
            run.gw.wait_for(Endpoint::Leases, static_cast<std::size_t>(round + 1), 10s);
            stop = true;
        });
        auto outcome = poll_leases(run.client, 2, 25, condition, run.clock, spawn);
        stopper.join();
        if (auto* grant = std::get_if<LeaseGrant>(&outcome)) {
            // Handed over before the stop was seen: the caller holds it.
            EXPECT_EQ(kind, 0) << "round " << round;
            ++handed_over;
            EXPECT_EQ(grant->tickets.size(), 2u);
            // The caller owns these two leases now, and the test does not release them, so a
            // handed-over round adds nothing to the release count checked at the end.
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<LeasePollStopped>(outcome)) << "round " << round;
        ++stopped;
        // The log also holds the releases of earlier rounds, so the count goes by this round's two
        // lease ids. Waiting here keeps one round's hand-back from running into the next.
        ASSERT_TRUE(run.gw.wait_until(
            [&](const std::vector<test::Exchange>& log) {
                int n = 0;
                for (const auto& x : log)
                    if (x.endpoint == Endpoint::Release && (x.id == "lease-" + a || x.id == "lease-" + b)) ++n;
                return n == 2;
            },
            10s))
            << "round " << round;
    }
    // Let every poll thread finish, then count.
    {
        // Every poll thread is joined before the counts are compared. A second release of the same
        // lease could otherwise still be on its way and slip past the check.
        std::lock_guard lock(run.client.threads()->mutex);
        for (auto& t : run.client.threads()->threads) EXPECT_TRUE(t.join_for(10s));
    }
    EXPECT_EQ(handed_over + stopped, rounds);
    // Rounds of kind 1 and 2 must all end in a stop: 2 * 24 / 3 = 16. The eight racing rounds may
    // go either way, so this is a lower bound.
    EXPECT_GE(stopped, 2 * rounds / 3);
    // Two tickets per stopped round and none for a handed-over one: 16 stops mean 32 releases, 24
    // stops mean 48. One more would be a double release, one fewer a lease left behind.
    EXPECT_EQ(run.gw.count(Endpoint::Release), static_cast<std::size_t>(2 * stopped));
    for (const auto& x : run.gw.exchanges(Endpoint::Release))
        EXPECT_EQ(x.body, nlohmann::json({{"reason", "cancelled"}, {"detail", "machine stopping"}}));
    EXPECT_THAT(run.gw.faults(), IsEmpty());  // no lease released twice, none never granted
    EXPECT_THAT(run.events, IsEmpty());
    EXPECT_THAT(run.summary.rows, IsEmpty());
}

// ---- the ticket check as the main loop applies it ---------------------------------------------------------

TEST(TicketSkip, RowsLinesAndHandBacksPerVerdict) {
    AgentRun run;
    auto echo = [](std::string id, std::chrono::milliseconds lease) { return ScriptedGateway::echo_ticket(id, lease); };
    auto nope = echo("t-2", 60s);
    nope.value["task"] = "T-NOPE@1";
    auto old_core = echo("t-3", 60s);
    old_core.value["task"] = "T-CORE@1";
    // The task is known to the registry but the version it asks for is not the built-in one, which
    // sets package_missing apart from the no_runner of a task nobody runs.
    old_core.value["package"] = {{"name", "tcore"}, {"version", "0.9"}, {"sha256", std::string(64, 'f')}};
    auto empty = echo("t-4", 60s);
    empty.value["input"]["snapshot_hash"] = "";
    auto grant = run.grant({.tickets = {echo("t-1", 60s), nope, old_core, empty, echo("t-5", 0ms)}});
    ASSERT_EQ(grant.tickets.size(), 5u);
    auto registry = builtin_registry();
    // The clock has not moved since the grant, so the deadline of t-5, leased for 0 ms, equals the
    // present moment. It is still judged expired: a deadline that has just been reached counts as
    // passed.
    u128 now = server_now_ms(grant.server_time, run.clock.wall_ms());
    std::vector<bool> skipped;
    // The answer is true when the ticket must not be run. Rows, lines and releases are written
    // along the way for those tickets, so t-1 leaves no trace and the rows start with t-2.
    for (const auto& t : grant.tickets) skipped.push_back(skip_ticket(run.env(), t, check_ticket(registry, t, now)));
    EXPECT_THAT(skipped, ElementsAre(false, true, true, true, true));
    EXPECT_EQ(run.summary.skipped, 4u);
    ASSERT_EQ(run.summary.rows.size(), 4u);
    const auto& rows = run.summary.rows;
    EXPECT_EQ(rows[0].reason, "no_runner");
    EXPECT_EQ(rows[1].reason, "package_missing");
    EXPECT_EQ(rows[1].package, "tcore@0.9");
    EXPECT_EQ(rows[2].code, "TN-3001");
    EXPECT_EQ(rows[2].reason, "invalid task: missing snapshot_hash");
    EXPECT_EQ(rows[3].code, "TN-3004");
    for (const auto& r : rows) EXPECT_EQ(r.outcome, TaskOutcome::Skipped);
    EXPECT_THAT(run.events, ElementsAre("Task T-NOPE@1 skipped · no package installed for it",
                                        "Task t-2 released · no_runner",
                                        "Task t-3 skipped · package tcore@0.9 needs a Tolvek Node update",
                                        "Task t-3 released · package_missing",
                                        "Task t-4 skipped · invalid task: missing snapshot_hash",
                                        "Task t-4 released · failed", "Task t-5 skipped · lease already expired"));
    auto releases = run.gw.exchanges(Endpoint::Release);
    // Four tickets were skipped but three go back. The lease of t-5 is already over, so there is
    // nothing left to release.
    ASSERT_EQ(releases.size(), 3u);
    EXPECT_EQ(releases[0].body, nlohmann::json({{"reason", "no_runner"}, {"detail", "no runner for T-NOPE@1"}}));
    EXPECT_EQ(releases[1].body, nlohmann::json({{"reason", "package_missing"}, {"detail", "package tcore@0.9 not installed"}}));
    EXPECT_EQ(releases[2].body, nlohmann::json({{"reason", "failed"}, {"detail", "invalid task: missing snapshot_hash"}}));
    EXPECT_EQ(run.summary.released, 3u);
    EXPECT_THAT(run.gw.faults(), IsEmpty());
}

// ---- the task worker ------------------------------------------------------------------------------------

TEST(TaskWorker, GuardsTheRunAndReportsEveryJobInOrder) {
    std::vector<std::unique_ptr<TaskPackage>> packages;
    packages.push_back(std::make_unique<ThrowingPackage>());
    packages.push_back(std::make_unique<EchoPackage>());
    auto registry = std::make_shared<const PackageRegistry>(PackageRegistry(std::move(packages)));
    auto [job_tx, job_rx] = make_channel<TaskTicket>();
    auto [result_tx, result_rx] = make_channel<WorkerResult>();
    // Both channel ends move into the thread. When the worker ends, the last sender goes with it,
    // and the receive loop below stops on the closed channel instead of waiting out its timeout.
    auto worker = TrackedThread::spawn("tolvek-task-worker",
                                       [jobs = std::move(job_rx), results = std::move(result_tx), registry]() mutable {
                                           task_worker_main(std::move(jobs), std::move(results), nullptr, registry);
                                       });
    ASSERT_TRUE(worker);
    // The throwing job goes first and the unknown task second, so the echo result at the end shows
    // that neither kind of failure took the worker down.
    job_tx.send(ticket_for("T-THROW@1", "t-1"));
    job_tx.send(ticket_for("T-NOPE@1", "t-2"));
    job_tx.send(ticket_for("T-ECHO@1", "t-3"));
    job_tx.close();  // the queued jobs still run, then the worker ends
    std::vector<WorkerResult> got;
    for (;;) {
        auto r = result_rx.recv_for(10s);
        if (!r) break;
        got.push_back(std::move(*r));
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].lease_id, "lease-t-1");
    EXPECT_EQ(task_error_text(got[0].result.error()), "task failed: runner panicked");
    EXPECT_EQ(got[1].lease_id, "lease-t-2");
    EXPECT_EQ(task_error_text(got[1].result.error()), "invalid task: no runner for T-NOPE@1");
    EXPECT_EQ(got[2].lease_id, "lease-t-3");
    ASSERT_TRUE(got[2].result);
    // The echo package's output hash is the SHA-256 of the ticket's snapshot hash, here the "h"
    // set by ticket_for.
    EXPECT_EQ(got[2].result->output_hash, sha256_hex("h"));
    EXPECT_TRUE(worker->join_for(10s));
}

// A slow T-CORE@1 task (its snapshot trickles in from the gateway) runs to
// its end although the job channel closes meanwhile, and its download is
// held to the worker's throttle.
TEST(TaskWorker, ASlowTaskFinishesAfterTheJobChannelCloses) {
    AgentRun run;
    std::string snapshot(4000, ' ');
    auto url = run.gw.serve("/snapshots/slow.json", snapshot, 500, 60ms);
    // The package hash is read from the library's own identity, so the ticket matches the built-in
    // package and gets as far as the download. A literal would have to change with each new build
    // of the package.
    auto item = ScriptedGateway::tcore_ticket(
        "t-slow", 60s, {{"name", "tcore"}, {"version", "1.0.1"}, {"sha256", tcore_package_identity().sha256}}, url,
        std::string(64, 'e'), {{"market", "BTC-USD"}, {"style", "swing"}, {"candle_ts", 1700000000000}});
    auto grant = run.grant({.tickets = {item}});
    ASSERT_EQ(grant.tickets.size(), 1u);
    auto registry = std::make_shared<const PackageRegistry>(builtin_registry());
    auto [job_tx, job_rx] = make_channel<TaskTicket>();
    auto [result_tx, result_rx] = make_channel<WorkerResult>();
    auto worker = TrackedThread::spawn("tolvek-task-worker",
                                       [jobs = std::move(job_rx), results = std::move(result_tx), registry]() mutable {
                                           task_worker_main(std::move(jobs), std::move(results), nullptr, registry);
                                       });
    ASSERT_TRUE(worker);
    job_tx.send(grant.tickets[0]);
    // The snapshot request proves that the worker has taken the job and is inside it. Closing the
    // channel before that would test a queued job, not a running one.
    ASSERT_TRUE(run.gw.wait_for(Endpoint::Snapshot, 1, 10s));
    job_tx.close();
    auto r = result_rx.recv_for(20s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->lease_id, "lease-t-slow");
    EXPECT_FALSE(r->result);  // blank bytes are no snapshot
    // A floor on the real time the job took: the snapshot did come in slowly, so the channel
    // closed while the task was still at work.
    EXPECT_GE(r->runtime_ms, 300u);
    EXPECT_TRUE(worker->join_for(10s));
    // One job gives one result. The worker has ended and taken the sender with it, so nothing more
    // can arrive.
    EXPECT_FALSE(result_rx.recv_for(10ms));
}

// ---- extension and release through the run ----------------------------------------------------------------

TEST(LeaseExtension, CountsAndLinesPerReply) {
    AgentRun run;
    auto grant = run.grant({.tickets = {ScriptedGateway::echo_ticket("t-1", 20s)}});
    struct Case {
        Reply reply;
        std::optional<LeaseStatus> status;  // none: the error ends the run
        std::uint64_t extended;
        std::uint64_t diag;
    };
    std::string expires = test::rfc3339_utc(run.clock.wall_ms() + 60'000);
    // The error code decides as much as the status. A 409 that names the extension limit keeps the
    // lease and adds no diagnostic, while any other 409 here, like a 404, means the lease is gone.
    // A 500 says nothing about the lease, so it is kept and a diagnostic noted. A 403 ends the
    // run.
    const std::vector<Case> cases = {
        {Reply::json(200, R"({"expires_at":")" + expires + R"(","extensions_left":3})"), LeaseStatus::Keep, 1, 0},
        {Reply::json(200, R"({"expires_at":")" + expires + R"(","extensions_left":0})"), LeaseStatus::Keep, 1, 0},
        {Reply::problem(409, "E-LEASE-EXTEND-LIMIT", "limit"), LeaseStatus::Keep, 0, 0},
        {Reply::problem(409, "E-OTHER", "x"), LeaseStatus::Gone, 0, 1},
        {Reply::problem(404, "E-LEASE-NOT-FOUND", "x"), LeaseStatus::Gone, 0, 1},
        {Reply::problem(500, "", "x"), LeaseStatus::Keep, 0, 1},
        {Reply::problem(403, "E-NODE-REVOKED", "x"), std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh hold, so a new expiry or a used-up count of extensions
        // from one reply cannot colour the next.
        HeldLease lease = run.hold(grant.tickets[0], grant);
        // The summary is shared by all cases and its counters only add up, so each case compares
        // against a copy taken just before the call.
        RunSummary before = run.summary;
        std::size_t lines = run.events.size();
        run.gw.next(Endpoint::Extend, c.reply);
        auto status = extend_lease(run.env(), lease);
        if (c.status) {
            EXPECT_EQ(status, *c.status);
        } else {
            EXPECT_FALSE(status);
        }
        EXPECT_EQ(run.summary.extended - before.extended, c.extended);
        EXPECT_EQ(run.summary.diag.count - before.diag.count, c.diag);
        // Each reply that leaves the run going is told in one line. The reply that ends the run
        // writes none here and travels back as the error.
        EXPECT_EQ(run.events.size() - lines, c.status ? 1u : 0u);
    }
}

TEST(LeaseRelease, RowsOnlyForCancelledAndFailuresAreSwallowed) {
    AgentRun run;
    auto grant = run.grant({.tickets = {ScriptedGateway::echo_ticket("t-1", 20s), ScriptedGateway::echo_ticket("t-2", 20s)}});
    std::string long_detail;
    // A two-byte character 250 times makes 500 bytes. The request must carry the first 400 of
    // them, which is 200 whole characters, so the cut does not fall inside one.
    for (int i = 0; i < 250; ++i) long_detail += "\xc3\xa9";
    release_lease(run.env(), grant.tickets[0], "failed", long_detail);
    release_lease(run.env(), grant.tickets[1], "cancelled", "node stopping");
    // The refusal is scripted for the third release only. The same status that ends the run
    // elsewhere leaves just a line and a diagnostic here, and the released counter stays at 2.
    run.gw.next(Endpoint::Release, Reply::problem(403, "E-NODE-REVOKED", "revoked"));
    release_lease(run.env(), grant.tickets[1], "cancelled", "node stopping");
    EXPECT_EQ(run.summary.released, 2u);
    // A release for "failed" adds no row of its own, since the place that found the failure has
    // already written one; see EndedLeasesFailedRunsAndUnusableHashes. A cancelled task has no
    // other row, so its release writes it.
    ASSERT_EQ(run.summary.rows.size(), 1u);
    EXPECT_EQ(run.summary.rows[0].outcome, TaskOutcome::Released);
    EXPECT_EQ(run.summary.rows[0].id, "t-2");
    EXPECT_EQ(run.summary.rows[0].reason, "cancelled");
    EXPECT_EQ(run.summary.rows[0].package, "T-ECHO@1");
    EXPECT_THAT(run.events, ElementsAre("Task t-1 released · failed", "Task t-2 released · cancelled",
                                        "Task t-2 release failed · gateway refused the request (HTTP 403): revoked"));
    EXPECT_THAT(run.summary.diag.lines,
                ElementsAre("E-NODE-REVOKED release t-2: gateway refused the request (HTTP 403): revoked"));
    auto sent = run.gw.exchanges(Endpoint::Release);
    EXPECT_EQ(sent[0].body["detail"].get<std::string>(), long_detail.substr(0, 400));
}

// ---- commit and reveal ------------------------------------------------------------------------------------

TEST(CommitReveal, AGatewayThatKeepsLosingTheCommitmentIsGivenUpOn) {
    AgentRun run;
    // Each reveal gets this answer, so every turn is a commit the gateway accepts followed by a
    // reveal that says it is missing. The limit on re-commits has to end it: three commits and
    // three reveals, with two waits between them.
    run.gw.always(Endpoint::Result, Reply::problem(409, "E-COMMIT-REQUIRED", "commit first"));
    auto grant = run.grant({.tickets = {ScriptedGateway::echo_ticket("t-1", 600s)}});
    HeldLease lease = run.hold(grant.tickets[0], grant);
    auto handled = handle_run_result(run.env(), std::move(lease), false, echo_result(grant.tickets[0]));
    ASSERT_TRUE(handled);
    std::vector<PendingResult> pending;
    if (*handled) pending.push_back(std::move(**handled));
    run.drain(pending);
    EXPECT_THAT(pending, IsEmpty());
    EXPECT_EQ(run.gw.count(Endpoint::Commit), 3u);  // the first and two more
    EXPECT_EQ(run.gw.count(Endpoint::Result), 3u);
    EXPECT_THAT(run.gw.faults(), IsEmpty());
    ASSERT_FALSE(run.summary.rows.empty());
    const TaskRow& last = run.summary.rows.back();
    EXPECT_EQ(last.outcome, TaskOutcome::Dropped);
    EXPECT_EQ(last.code, "E-COMMIT-REQUIRED");
    EXPECT_THAT(run.events, ElementsAre("Task t-1 commit missing on the gateway · committing again",
                                        "Task t-1 commit missing on the gateway · committing again",
                                        "Task t-1 result rejected · gateway refused the request (HTTP 409): commit first"));
    // Each re-commit waited the retry delay (1 s, then 2 s, plus jitter).
    auto commits = run.gw.exchanges(Endpoint::Commit);
    auto results = run.gw.exchanges(Endpoint::Result);
    EXPECT_EQ(run.summary.submitted, 0u);
    // Fake time: the two waits are at least 1 s and 2 s, and jitter can only add to them, so 3 s
    // is the least that can have passed.
    EXPECT_GE(run.clock.elapsed(), 3s);
    (void)commits;
    (void)results;
}

TEST(CommitReveal, ARecommitThatSucceedsIsSubmitted) {
    AgentRun run;
    auto grant = run.grant({.tickets = {ScriptedGateway::echo_ticket("t-1", 600s)}});
    run.gw.next(Endpoint::Result, Reply::problem(409, "E-COMMIT-REQUIRED", "lost"));
    auto handled = handle_run_result(run.env(), run.hold(grant.tickets[0], grant), false, echo_result(grant.tickets[0]));
    ASSERT_TRUE(handled && *handled);
    std::vector<PendingResult> pending;
    pending.push_back(std::move(**handled));
    // With no reveal delay set, handle_run_result commits and tries the reveal in one go. The 409
    // has already come back by now: committed is false again, one re-commit is counted, and the
    // next servicing starts with the commit instead of the reveal.
    EXPECT_FALSE(pending[0].committed);
    EXPECT_EQ(pending[0].recommits, 1u);
    run.drain(pending);
    EXPECT_TRUE(run.gw.submitted("t-1"));
    EXPECT_THAT(run.gw.faults(), IsEmpty());
    EXPECT_EQ(run.summary.submitted, 1u);
}

TEST(CommitReveal, RefusalsRetriesAndTheirRows) {
    struct Case {
        std::string name;
        std::vector<Reply> result_replies;  // what the reveals get, in order
        std::string outcome;                // of the last row
        std::string code;
        std::size_t results;                // reveal requests made
        std::string last_event;
    };
    // Scripted replies are used up first, then the gateway answers on its own. Two scripted
    // refusals therefore make three reveal requests, and the single 425 makes two. A code sent by
    // the gateway is kept in the row; a refusal without one becomes TN-2003. The 200 with an empty
    // body is dropped at once and not sent again.
    const std::vector<Case> cases = {
        {"mismatch", {Reply::problem(422, "E-REVEAL-MISMATCH", "no")}, "dropped", "E-REVEAL-MISMATCH", 1,
         "Task t-1 result did not match its commitment · dropped (the gateway gave the task to another machine)"},
        {"bad request", {Reply::problem(400, "", "bad")}, "dropped", "TN-2003", 1,
         "Task t-1 result rejected · gateway refused the request (HTTP 400): bad"},
        {"unreadable", {Reply::json(200, "")}, "dropped", "TN-2002", 1, ""},
        {"retry then ok", {Reply::problem(503, "", "busy"), Reply::problem(429, "", "slow")}, "submitted", "", 3,
         ""},
        {"too early", {Reply::problem(425, "", "wait")}, "submitted", "", 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentRun run;
        auto grant = run.grant({.tickets = {ScriptedGateway::echo_ticket("t-1", 600s)}});
        for (const auto& r : c.result_replies) run.gw.next(Endpoint::Result, r);
        auto handled = handle_run_result(run.env(), run.hold(grant.tickets[0], grant), false, echo_result(grant.tickets[0]));
        ASSERT_TRUE(handled);
        std::vector<PendingResult> pending;
        // A result dropped at its first reveal comes back empty from handle_run_result. drain then
        // has nothing to do, and the row is already there.
        if (*handled) pending.push_back(std::move(**handled));
        run.drain(pending);
        EXPECT_EQ(run.outcomes().back(), c.outcome);
        EXPECT_EQ(run.summary.rows.back().code.value_or(""), c.code);
        EXPECT_EQ(run.gw.count(Endpoint::Result), c.results);
        if (!c.last_event.empty()) {
            EXPECT_EQ(run.events.back(), c.last_event);
        }
        EXPECT_EQ(run.gw.count(Endpoint::Release), 0u);  // dropped results keep their lease
    }
}

TEST(CommitReveal, WithoutALocalDeadlineTheFourthFailureGivesUp) {
    AgentRun run;
    run.gw.always(Endpoint::Commit, Reply::problem(502, "", "down"));
    auto grant = run.grant({.tickets = {ScriptedGateway::echo_ticket("t-1", 600s)}});
    TaskTicket t = grant.tickets[0];
    // Text that is not a time, so the held lease has no local deadline to say when trying again is
    // pointless. A count has to end the retries instead: the first failure happens inside
    // handle_run_result and three more while draining.
    t.deadline = "whenever";
    auto handled = handle_run_result(run.env(), run.hold(t, grant), false, echo_result(t));
    ASSERT_TRUE(handled && *handled);
    std::vector<PendingResult> pending;
    pending.push_back(std::move(**handled));
    run.drain(pending);
    EXPECT_EQ(run.gw.count(Endpoint::Commit), 4u);
    EXPECT_EQ(run.events.back(), "Task t-1 commit rejected · gateway refused the request (HTTP 502): down");
}

TEST(CommitReveal, EndedLeasesFailedRunsAndUnusableHashes) {
    AgentRun run;
    auto grant = run.grant({.tickets = {ScriptedGateway::echo_ticket("t-1", 600s)}});
    const TaskTicket& t = grant.tickets[0];
    // Lost lease: nothing is sent.
    auto lost = handle_run_result(run.env(), run.hold(t, grant), true, echo_result(t));
    ASSERT_TRUE(lost && !*lost);
    // A failed run: failed row, the lease handed back.
    WorkerResult failed{t.lease_id, std::unexpected(TaskError{TaskError::Failed{"out of candles"}}), 12};
    ASSERT_TRUE(handle_run_result(run.env(), run.hold(t, grant), false, failed));
    // Capital letters in the output hash: no commitment.
    WorkerResult upper = echo_result(t);
    // Only letters change, so the hash keeps its length and its value and is refused for its case
    // alone. The cast to unsigned char is required, since toupper has undefined behaviour for a
    // negative char.
    for (auto& ch : upper.result->output_hash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    ASSERT_TRUE(handle_run_result(run.env(), run.hold(t, grant), false, upper));
    EXPECT_EQ(run.gw.count(Endpoint::Commit), 0u);
    EXPECT_EQ(run.summary.skipped, 1u);
    ASSERT_EQ(run.summary.rows.size(), 2u + 0u + 1u);
    EXPECT_EQ(run.summary.rows[0].code, "TN-3004");
    EXPECT_EQ(run.summary.rows[1].code, "TN-3002");
    EXPECT_EQ(run.summary.rows[1].runtime_ms, 12u);
    EXPECT_EQ(run.summary.rows[2].reason, "invalid output hash");
    auto releases = run.gw.exchanges(Endpoint::Release);
    ASSERT_EQ(releases.size(), 2u);
    EXPECT_EQ(releases[0].body, nlohmann::json({{"reason", "failed"}, {"detail", "task failed: out of candles"}}));
    EXPECT_EQ(releases[1].body, nlohmann::json({{"reason", "failed"}, {"detail", "invalid output hash"}}));
    EXPECT_THAT(run.events, ElementsAre("Task t-1 finished after the lease ended · not submitted",
                                        "Task t-1 failed · task failed: out of candles", "Task t-1 released · failed",
                                        "Task t-1 produced an invalid output hash · returned",
                                        "Task t-1 released · failed"));
}

// Failed commits and reveals wait out the back-off (1 s, 2 s, ... plus up to
// 499 ms), a Retry-After shorter than that, and say so each time.
TEST(CommitReveal, FailedCommitsAndRevealsAreRetriedAfterTheirDelay) {
    AgentRun run;
    auto grant = run.grant({.tickets = {ScriptedGateway::echo_ticket("t-1", 600s)}});
    const TaskTicket& t = grant.tickets[0];
    Reply limited = Reply::problem(429, "E-RATE", "slow down");
    limited.headers.push_back({"Retry-After", "2"});
    // Replies are queued per endpoint. The commit meets a 503, then the 429, and is accepted the
    // third time; the reveal meets one 502 and is accepted the second time.
    run.gw.next(Endpoint::Commit, Reply::problem(503, "E-BUSY", "busy"));
    run.gw.next(Endpoint::Commit, limited);
    run.gw.next(Endpoint::Result, Reply::problem(502, "E-UPSTREAM", "bad gateway"));

    auto handled = handle_run_result(run.env(), run.hold(t, grant), false, echo_result(t));
    ASSERT_TRUE(handled && *handled);
    std::vector<PendingResult> pending;
    pending.push_back(std::move(**handled));
    auto waits = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(pending[0].wake_at - run.clock.steady_now()); };
    // Moves the clock to exactly the wake-up time and services once, so each step shows one
    // decision. A pending result is due when its wake-up time is reached, not a moment after it.
    auto step = [&] {
        run.clock.advance(pending[0].wake_at - run.clock.steady_now());
        ASSERT_TRUE(service_pending_results(run.env(), pending).has_value());
    };

    // 503: the first back-off.
    EXPECT_EQ(run.events.back(), "Submit failed \u00b7 retrying (commit) \u00b7 gateway refused the request (HTTP 503): busy");
    EXPECT_GE(waits(), 1000ms);
    EXPECT_LE(waits(), 1499ms);
    // 429 with Retry-After 2: shorter than the second back-off, so 2 s.
    step();
    EXPECT_EQ(run.events.back(),
              "Submit failed \u00b7 retrying (commit) \u00b7 gateway refused the request (HTTP 429): slow down");
    // An exact figure, unlike the ranges around it: a delay taken from Retry-After gets no jitter
    // on top.
    EXPECT_EQ(waits(), 2000ms);
    EXPECT_EQ(run.gw.count(Endpoint::Commit), 2u);
    // The commit is accepted; the reveal fails: the count starts over.
    step();
    // One step did two things: the commit was accepted and, as nothing delays the reveal, it was
    // tried in the same pass. The result stays in the list for its next try.
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(run.gw.count(Endpoint::Commit), 3u);
    EXPECT_EQ(run.events.back(),
              "Submit failed \u00b7 retrying (result) \u00b7 gateway refused the request (HTTP 502): bad gateway");
    EXPECT_GE(waits(), 1000ms);
    EXPECT_LE(waits(), 1499ms);
    step();
    EXPECT_TRUE(pending.empty());
    EXPECT_TRUE(run.gw.submitted("t-1"));
    EXPECT_THAT(run.gw.faults(), IsEmpty());
    EXPECT_EQ(run.summary.submitted, 1u);
}

TEST(CommitReveal, NextCheckDelay) {
    const SteadyInstant now{std::chrono::hours(3)};
    // The cases fit one rule: the smallest of 30 s, the third argument and the time to the first
    // argument less 200 ms, but no less than 100 ms. Here that is min(30 s, 45 s, 59.8 s) = 30 s;
    // next 10 s - 200 ms = 9.8 s; with no instant given, the 1 s stands; 150 ms - 200 ms falls
    // below zero and becomes 100 ms, as does a wait of 0.
    EXPECT_EQ(next_check_delay(now + 60s, now, 45s), 30s);
    EXPECT_EQ(next_check_delay(now + 10s, now, 45s), 9800ms);
    EXPECT_EQ(next_check_delay(std::nullopt, now, 1s), 1s);
    EXPECT_EQ(next_check_delay(now + 150ms, now, 1s), 100ms);
    EXPECT_EQ(next_check_delay(std::nullopt, now, 0s), 100ms);
}

TEST(CommitReveal, PendingResultsAreExtendedWhileTheyWait) {
    // The reveal opens 40 s after the commit but the lease runs for 20 s, so the result can only
    // be delivered if the lease is extended at least once on the way. The test asks for one or
    // more, not an exact number, because that depends on when the extensions are made.
    AgentRun run({.extend_by = 30s, .reveal_delay = 40s});
    auto grant = run.grant({.tickets = {ScriptedGateway::echo_ticket("t-1", 20s)}});
    auto handled = handle_run_result(run.env(), run.hold(grant.tickets[0], grant), false, echo_result(grant.tickets[0]));
    ASSERT_TRUE(handled && *handled);
    std::vector<PendingResult> pending;
    pending.push_back(std::move(**handled));
    run.drain(pending, 200);
    EXPECT_THAT(pending, IsEmpty());
    EXPECT_TRUE(run.gw.submitted("t-1"));
    EXPECT_GE(run.summary.extended, 1u);
    EXPECT_THAT(run.gw.faults(), IsEmpty());
}

// ---- liveness through the run -------------------------------------------------------------------------------

TEST(LivenessAnswer, RowsLinesAndRefusals) {
    struct Case {
        std::string name;
        std::vector<Reply> replies;
        bool ends_run;
        std::string outcome;  // empty: no row
        std::string event;
        std::size_t requests;
    };
    // A 401 is read by its code. E-NODE-REPLAY is worth one more request, and a second one ends as
    // a failed row while the run goes on. A 401 without that code, or a 403, ends the run with
    // neither row nor line. A 500 is a failed row after a single request.
    const std::vector<Case> cases = {
        {"replay then ok", {Reply::problem(401, "E-NODE-REPLAY", "seen")}, false, "submitted",
         "Liveness challenge answered in 0 ms", 2},
        {"replay twice", {Reply::problem(401, "E-NODE-REPLAY", "seen"), Reply::problem(401, "E-NODE-REPLAY", "seen")},
         false, "failed", "Liveness c-1 not accepted · gateway refused the request (HTTP 401): seen", 2},
        {"forbidden", {Reply::problem(403, "", "no")}, true, "", "", 1},
        {"unauthorised", {Reply::problem(401, "", "no")}, true, "", "", 1},
        {"gateway error", {Reply::problem(500, "", "oops")}, false, "failed",
         "Liveness c-1 not accepted · gateway refused the request (HTTP 500): oops", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentRun run;
        auto grant = run.grant({.liveness = {ScriptedGateway::challenge("c-1", "n", 10s)}});
        for (const auto& r : c.replies) run.gw.next(Endpoint::Liveness, r);
        // The last argument is the time the challenge was received. The fake clock does not move
        // during the call, so the answer reads "in 0 ms".
        auto answered = answer_liveness(run.env(), grant.liveness[0], run.clock.wall_ms());
        EXPECT_EQ(!answered.has_value(), c.ends_run);
        EXPECT_EQ(run.gw.count(Endpoint::Liveness), c.requests);
        if (c.outcome.empty()) {
            EXPECT_THAT(run.summary.rows, IsEmpty());
            EXPECT_THAT(run.events, IsEmpty());
            continue;
        }
        ASSERT_EQ(run.summary.rows.size(), 1u);
        EXPECT_EQ(task_outcome_word(run.summary.rows[0].outcome), c.outcome);
        EXPECT_EQ(run.summary.rows[0].task, "Liveness");
        EXPECT_EQ(run.summary.rows[0].role, TaskRole::Checker);
        EXPECT_THAT(run.events, ElementsAre(c.event));
        EXPECT_THAT(run.gw.faults(), IsEmpty());
    }
}

TEST(LivenessAnswer, PastDeadlinesAndRefusedURLsSendNothing) {
    AgentRun run;
    // Due at the very moment it is granted, and that already counts as passed. Skipping is not an
    // error: the call succeeds, leaves a TN-3004 row and sends nothing.
    auto grant = run.grant({.liveness = {ScriptedGateway::challenge("c-1", "n", 0s)}});
    ASSERT_TRUE(answer_liveness(run.env(), grant.liveness[0], run.clock.wall_ms()));
    EXPECT_EQ(run.summary.rows.at(0).code, "TN-3004");
    EXPECT_THAT(run.events, ElementsAre("Liveness c-1 skipped · deadline already passed"));

    GatewayClient remote("http://gateway.example", run.key, "node-1");
    AgentRun other;
    // Joins the refused client to another run's clock, random source, summary and event list, so
    // the rows of c-2 do not mix with those of c-1.
    RoutineEnv env{remote, other.clock, other.random, other.summary, other.emit};
    // The unreadable deadline does not stop the answer; it goes on to the client, which refuses
    // its URL. That becomes a TN-2004 row and a diagnostic, not an end to the run.
    ASSERT_TRUE(answer_liveness(env, LivenessChallenge{"c-2", "n", "garbage"}, 0));
    EXPECT_EQ(other.summary.rows.at(0).code, "TN-2004");
    EXPECT_EQ(other.summary.diag.count, 1u);
    EXPECT_EQ(run.gw.count(Endpoint::Liveness), 0u);
}

// ---- fraud proofs on real files ------------------------------------------------------------------------------

namespace {

struct Proofs {
    AgentRun run;
    test::ScratchDir dir;
    FraudProofQueue queue;

    // The scratch directory is new, so neither the file nor its folder exists yet and the queue
    // starts empty without a word to emit. The path stays in queue.path, which the tests use to
    // load the file again.
    Proofs() { queue = load_fraud_proof_queue(dir / "fraud-proofs" / "node-1.json", run.emit); }

    void add(std::string vid) {
        VerificationTicket v;
        v.verification_id = vid;
        v.task = "T-CORE@1";
        v.package = {"tcore", "1.0.1", "x"};
        v.input = {"u", std::string(64, 'c')};
        // A mismatch with a suggested proof and a named task is what gets an entry into the queue.
        // The checker test further down leaves out the task, and nothing is queued. Queueing
        // writes no event line, so the tests below see the submission's lines alone.
        ASSERT_TRUE(enqueue_fraud_proof(queue, v, VerificationOutcome{vid, "mismatch", true, "task-" + vid},
                                        std::string(64, 'd'), run.clock.wall_ms(), run.emit));
    }
};

}  // namespace

TEST(FraudProofSubmit, AcceptedRetriedAndRefusedEntries) {
    Proofs p;
    p.add("v-1");
    p.add("v-2");
    p.add("v-3");
    // One pass goes through the entries in order, so the first reply meets v-1, the second v-2 and
    // the third v-3.
    p.run.gw.next(Endpoint::FraudProof, Reply::json(200, R"({"id":"fp-77","status":"queued"})"));
    Reply later = Reply::problem(503, "", "busy");
    later.headers.push_back({"Retry-After", "3600"});
    p.run.gw.next(Endpoint::FraudProof, later);
    p.run.gw.next(Endpoint::FraudProof, Reply::problem(422, "E-PROOF-INVALID", "bad evidence"));
    ASSERT_TRUE(submit_fraud_proofs(p.run.env(), p.queue));
    EXPECT_THAT(p.run.gw.faults(), IsEmpty());  // every proof's signature held

    const u128 now = p.run.clock.wall_ms();
    const auto& e = p.queue.entries;
    EXPECT_EQ(e[0].state, EntryState::Submitted);
    EXPECT_EQ(e[0].proof_id, "fp-77");
    EXPECT_EQ(e[0].done_ms, now);
    EXPECT_EQ(e[1].state, EntryState::Pending);
    EXPECT_EQ(e[1].attempts, 1u);
    // The gateway asked for 3600 s and the entry waits 600 s: a long Retry-After is cut to ten
    // minutes. The event line gives the shortened figure as well.
    EXPECT_EQ(e[1].next_ms, now + 600'000);
    EXPECT_EQ(e[2].state, EntryState::Failed);
    EXPECT_EQ(e[2].code, "E-PROOF-INVALID");
    EXPECT_THAT(p.run.events,
                ElementsAre("Verification v-1 · Fraud Proof submitted · status queued",
                            "Verification v-2 · Fraud Proof not sent yet · retrying in 600 s · gateway refused the request (HTTP 503): busy",
                            "Verification v-3 · Fraud Proof not accepted · gateway refused the request (HTTP 422): bad evidence"));
    // The entry that is still pending gets a line but no row. Rows are written for settled
    // entries, here one submitted and one dropped.
    ASSERT_EQ(p.run.summary.rows.size(), 2u);
    EXPECT_EQ(p.run.summary.rows[0].outcome, TaskOutcome::FraudProofSubmitted);
    EXPECT_EQ(p.run.summary.rows[0].check, "queued");
    EXPECT_EQ(p.run.summary.rows[1].outcome, TaskOutcome::Dropped);
    EXPECT_EQ(p.run.summary.rows[1].code, "E-PROOF-INVALID");
    EXPECT_EQ(p.run.summary.rows[1].reason, "fraud_proof");
    EXPECT_EQ(p.run.summary.rows[1].package, "tcore@1.0.1");

    // The file holds the same; a second pass before the retry time sends nothing.
    auto reloaded = load_fraud_proof_queue(p.queue.path, p.run.emit);
    EXPECT_EQ(reloaded.entries, p.queue.entries);
    ASSERT_TRUE(submit_fraud_proofs(p.run.env(), p.queue));
    EXPECT_EQ(p.run.gw.count(Endpoint::FraudProof), 3u);
    // Lands exactly on the entry's next_ms, so an entry is due at that time and not first after
    // it. The pass before this one sent nothing: v-2 was early and the other two were settled.
    p.run.clock.advance(600s);
    ASSERT_TRUE(submit_fraud_proofs(p.run.env(), p.queue));
    EXPECT_EQ(p.queue.entries[1].state, EntryState::Submitted);
}

TEST(FraudProofSubmit, RetriesStopFortyEightHoursAfterCreation) {
    // The two ages stand on either side of the limit. At 47 h a failed try is put off by 5 s; at
    // exactly 48 h the same reply fails the entry for good and leaves a dropped row. Both add one
    // diagnostic.
    for (auto age : {47h, 48h}) {
        Proofs p;
        p.add("v-1");
        p.run.clock.advance(age);
        // Puts the entry's turn at the present moment, so the pass is sure to try it at either
        // age.
        p.queue.entries[0].next_ms = p.run.clock.wall_ms();
        p.run.gw.next(Endpoint::FraudProof, Reply::problem(500, "", "down"));
        ASSERT_TRUE(submit_fraud_proofs(p.run.env(), p.queue));
        const Entry& e = p.queue.entries[0];
        if (age == 47h) {
            EXPECT_EQ(e.state, EntryState::Pending);
            EXPECT_EQ(e.next_ms, p.run.clock.wall_ms() + 5000);
            EXPECT_THAT(p.run.summary.rows, IsEmpty());
        } else {
            EXPECT_EQ(e.state, EntryState::Failed);
            EXPECT_EQ(e.code, "TN-2003");
            ASSERT_EQ(p.run.summary.rows.size(), 1u);
            EXPECT_EQ(p.run.summary.rows[0].outcome, TaskOutcome::Dropped);
            EXPECT_EQ(p.run.summary.rows[0].reason, "fraud_proof");
        }
        EXPECT_EQ(p.run.summary.diag.count, 1u);
    }
}

TEST(FraudProofSubmit, AnOutrightRefusalEndsThePassAndKeepsTheEntry) {
    Proofs p;
    p.add("v-1");
    p.add("v-2");
    p.add("v-3");
    p.run.gw.next(Endpoint::FraudProof, Reply::json(200, R"({"id":"fp-1","status":"ok"})"));
    // A 403 concerns the node, not this one proof, so the pass stops with the error and v-3 is not
    // sent at all. The refused entry is not charged with an attempt and stays pending for a later
    // run.
    p.run.gw.next(Endpoint::FraudProof, Reply::problem(403, "E-NODE-REVOKED", "revoked"));
    auto sent = submit_fraud_proofs(p.run.env(), p.queue);
    ASSERT_FALSE(sent);
    EXPECT_EQ(std::get<GatewayError::Http>(sent.error().value).status, 403);
    EXPECT_EQ(p.run.gw.count(Endpoint::FraudProof), 2u);
    EXPECT_EQ(p.queue.entries[1].state, EntryState::Pending);
    EXPECT_EQ(p.queue.entries[1].attempts, 0u);
    // The accepted first entry was saved before the pass ended.
    auto reloaded = load_fraud_proof_queue(p.queue.path, p.run.emit);
    // Reading the file again shows that the accepted entry was written although the pass ended in
    // an error. Without that, v-1 would be submitted a second time after a restart.
    EXPECT_EQ(reloaded.entries[0].state, EntryState::Submitted);
    EXPECT_EQ(reloaded.entries[2].state, EntryState::Pending);
}

// ---- checker verification ------------------------------------------------------------------------------------

namespace {

// Packages for the checker's skips: one returns a hash one character short,
// one throws from its validation, one from its run.
class OddPackage final : public TaskPackage {
public:
    enum class Kind { ShortHash, ThrowInValidate, ThrowInRun };
    explicit OddPackage(Kind kind) : kind_(kind) {}
    std::string_view id() const override {
        return kind_ == Kind::ShortHash ? "T-SHORT@1" : kind_ == Kind::ThrowInValidate ? "T-THROWV@1" : "T-THROW@1";
    }
    std::optional<Package> package() const override { return std::nullopt; }
    bool enabled() const override { return true; }
    std::expected<void, TaskError> validate(const TaskTicket&) const override {
        // The guard has to cover validation as well as the run: both are package code, and an
        // exception from either must end in a skipped row.
        if (kind_ == Kind::ThrowInValidate) throw std::logic_error("validate");
        return {};
    }
    std::expected<RunOutput, TaskError> run(const TaskTicket&) const override {
        // Throws an int on purpose. A guard that catches only std::exception would let it through.
        if (kind_ == Kind::ThrowInRun) throw 42;
        // Every character is a proper lowercase hex digit, so the hash fails on its length alone,
        // 63 instead of 64.
        return RunOutput{std::string(63, 'a'), std::nullopt, nlohmann::json::object()};
    }

private:
    Kind kind_;
};

PackageRegistry checker_registry() {
    std::vector<std::unique_ptr<TaskPackage>> packages;
    packages.push_back(std::make_unique<EchoPackage>());
    packages.push_back(std::make_unique<OddPackage>(OddPackage::Kind::ShortHash));
    packages.push_back(std::make_unique<OddPackage>(OddPackage::Kind::ThrowInValidate));
    packages.push_back(std::make_unique<OddPackage>(OddPackage::Kind::ThrowInRun));
    // Puts a package for T-CORE@1 into the registry, so the v-ver ticket below is turned away for
    // its version and not because the task is unknown.
    packages.push_back(std::make_unique<TcorePackage>());
    return PackageRegistry(std::move(packages));
}

ScriptedGateway::Item verification(std::string_view id, std::string_view task, std::optional<std::chrono::milliseconds> due,
                                   std::string_view snapshot_hash = "echo-v") {
    // The package block is the same whatever task is asked for, which is why rows for T-NOPE@1 or
    // T-SHORT@1 still show T-ECHO@1 as their package. The commit deadline "soon" is not a time and
    // stays as it is when no due time is given.
    nlohmann::json v = {
        {"verification_id", std::string(id)},
        {"task", std::string(task)},
        {"package", {{"name", "T-ECHO"}, {"version", "1"}, {"sha256", std::string(64, '0')}}},
        {"input", {{"url", "https://snapshots.invalid/echo"}, {"snapshot_hash", std::string(snapshot_hash)}}},
        {"params", nullptr},
        {"check", "exact_hash"},
        {"commit_deadline", "soon"},
    };
    return ScriptedGateway::Item{std::move(v), due};
}

// Flattens a row to role, outcome, id, task, package, code and reason, with "-" for a field that
// is not set, so one string comparison also shows which fields must be absent.
std::string row_text(const TaskRow& r) {
    return std::string(task_role_word(r.role)) + " " + std::string(task_outcome_word(r.outcome)) + " " + r.id + " " +
           r.task + " " + r.package.value_or("-") + " " + r.code.value_or("-") + " " + r.reason.value_or("-");
}

}  // namespace

TEST(CheckerVerification, TheTicketThePackageSeesAndTheSubmittedRow) {
    VerificationTicket v;
    v.verification_id = "v-9";
    v.task = "T-ECHO@1";
    v.package = {"T-ECHO", "1", "abc"};
    v.input = {"https://x.invalid/s", "h"};
    v.params = nlohmann::json{{"k", 1}};
    v.check = "exact_hash";
    v.commit_deadline = "2030-01-01T00:00:00Z";
    v.reveal_deadline = "2030-01-01T00:01:00Z";
    // The package sees an ordinary ticket. A verification has no lease or task id, so its own id
    // takes the place of the lease id and the task id stays empty. The deadline is the one for the
    // commit, not the later one for the reveal.
    TaskTicket t = ticket_for_verification(v);
    EXPECT_EQ(t.lease_id, "v-9");
    EXPECT_EQ(t.task_id, "");
    EXPECT_EQ(t.task, "T-ECHO@1");
    EXPECT_EQ(t.package, v.package);
    EXPECT_EQ(t.input.url, "https://x.invalid/s");
    EXPECT_EQ(t.params, v.params);
    EXPECT_EQ(t.deadline, "2030-01-01T00:00:00Z");
    EXPECT_EQ(t.check, "exact_hash");
    EXPECT_FALSE(t.jobtime_unit_s.has_value());
    EXPECT_EQ(row_text(task_row_for_verification("v-9", v)), "checker submitted v-9 T-ECHO@1 T-ECHO@1 - -");
}

// Every way a verification is skipped before the gateway hears of it: the
// row, the line, the counter, and nothing sent.
TEST(CheckerVerification, SkipsBeforeTheGatewayIsInvolved) {
    AgentRun run;
    auto registry = checker_registry();
    auto other_version = verification("v-ver", "T-CORE@1", 60s);
    // The provider calls such a ticket package_missing and the checker calls it no_runner. Keep
    // the difference in mind when changing either skip.
    other_version.value["package"] = {{"name", "tcore"}, {"version", "9.9.9"}, {"sha256", std::string(64, 'f')}};
    auto grant = run.grant({.verifications = {verification("v-due", "T-ECHO@1", 0ms), other_version,
                                              verification("v-none", "T-NOPE@1", 60s),
                                              verification("v-invalid", "T-ECHO@1", 60s, ""),
                                              verification("v-short", "T-SHORT@1", 60s),
                                              verification("v-throwv", "T-THROWV@1", 60s),
                                              verification("v-throw", "T-THROW@1", 60s)}});
    ASSERT_EQ(grant.verifications.size(), 7u);
    const u128 now = server_now_ms(grant.server_time, run.clock.wall_ms());
    // No file belongs to this queue. None of the seven tickets gets as far as a verdict, so
    // nothing has to be stored.
    FraudProofQueue queue;
    for (const auto& v : grant.verifications) {
        auto got = verify_task(run.env(), registry, v, now, queue);
        ASSERT_TRUE(got.has_value()) << v.verification_id;
        // A skip is a success with nothing in it: the outer value says the run goes on, the empty
        // inner one says there is no verdict. An error in the outer layer would stop the caller
        // over a single bad ticket.
        EXPECT_FALSE(got->has_value()) << v.verification_id;
    }
    EXPECT_EQ(run.gw.count(Endpoint::VerificationCommit), 0u);
    EXPECT_EQ(run.gw.count(Endpoint::VerificationReveal), 0u);
    EXPECT_EQ(run.summary.skipped, 7u);
    EXPECT_EQ(run.summary.verified, 0u);
    std::vector<std::string> rows;
    for (const auto& r : run.summary.rows) rows.push_back(row_text(r));
    // In these rows a skip carries either a code or a reason, not both: no_runner has no code, and
    // the coded skips leave their explanation to the event line.
    EXPECT_THAT(rows, ElementsAre("checker skipped v-due T-ECHO@1 T-ECHO@1 TN-3004 -",
                                  "checker skipped v-ver T-CORE@1 tcore@9.9.9 - no_runner",
                                  "checker skipped v-none T-NOPE@1 T-ECHO@1 - no_runner",
                                  "checker skipped v-invalid T-ECHO@1 T-ECHO@1 TN-3001 -",
                                  "checker skipped v-short T-SHORT@1 T-ECHO@1 TN-3002 -",
                                  "checker skipped v-throwv T-THROWV@1 T-ECHO@1 TN-3002 -",
                                  "checker skipped v-throw T-THROW@1 T-ECHO@1 TN-3002 -"));
    // A refused validation has taken no time to speak of.
    EXPECT_EQ(run.summary.rows[3].runtime_ms, 0u);
    EXPECT_THAT(run.events,
                ElementsAre("Verification v-due skipped · deadline already passed",
                            "Verification v-ver skipped · no package installed for T-CORE@1",
                            "Verification v-none skipped · no package installed for T-NOPE@1",
                            "Verification v-invalid skipped · invalid task: missing snapshot_hash",
                            "Verification v-short skipped · runner returned an invalid hash",
                            "Verification v-throwv skipped · task failed: runner panicked",
                            "Verification v-throw skipped · task failed: runner panicked"));
}

// The system's random source failing when a salt is drawn: the result is
// not committed, and every line says that, not that the hash was bad.
TEST(CommitReveal, ASaltThatCannotBeDrawnIsSaidAsSuch) {
    AgentRun run;
    auto grant = run.grant({.tickets = {ScriptedGateway::echo_ticket("t-1", 600s)}});
    const TaskTicket& t = grant.tickets[0];
    // The result itself is good; only the draw of the salt fails. Without a salt there is no
    // commitment, so the task is treated as failed, with a TN-3002 row and the lease handed back.
    run.random.fail_next(true);
    auto handled = handle_run_result(run.env(), run.hold(t, grant), false, echo_result(t));
    ASSERT_TRUE(handled && !*handled);
    EXPECT_EQ(run.gw.count(Endpoint::Commit), 0u);
    ASSERT_EQ(run.summary.rows.size(), 1u);
    EXPECT_EQ(run.summary.rows[0].code, "TN-3002");
    EXPECT_EQ(run.summary.rows[0].reason, "no random salt could be drawn");
    auto releases = run.gw.exchanges(Endpoint::Release);
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].body, nlohmann::json({{"reason", "failed"}, {"detail", "no random salt could be drawn"}}));
    EXPECT_THAT(run.events, ElementsAre("Task t-1 not committed \u00b7 no random salt could be drawn \u00b7 returned",
                                        "Task t-1 released \u00b7 failed"));

    // The checker's salt likewise.
    AgentRun checker;
    auto registry = checker_registry();
    auto checks = checker.grant({.verifications = {verification("v-1", "T-ECHO@1", 60s)}});
    checker.random.fail_next(true);
    FraudProofQueue queue;
    auto got = verify_task(checker.env(), registry, checks.verifications[0], checker.clock.wall_ms(), queue);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
    EXPECT_EQ(checker.gw.count(Endpoint::VerificationCommit), 0u);
    EXPECT_THAT(checker.events, ElementsAre("Verification v-1 skipped \u00b7 no random salt could be drawn"));
}

TEST(CheckerVerification, SubmittedWithAnUnreadableDeadlineAndAProofThatNamesNoTask) {
    AgentRun run;
    auto registry = checker_registry();
    // No due time: the deadline stays the unreadable "soon".
    auto grant = run.grant({.verifications = {verification("v-1", "T-ECHO@1", std::nullopt)}});
    // The verdict suggests a fraud proof but names no task to raise it against. The verification
    // still counts as submitted, while the queue stays empty and says so in a line of its own.
    run.gw.outcome("v-1", {{"verification_id", "v-1"}, {"result", "mismatch"}, {"fraud_proof_suggested", true}});
    test::ScratchDir dir;
    FraudProofQueue queue = load_fraud_proof_queue(dir / "node-1.json", run.emit);
    auto got = verify_task(run.env(), registry, grant.verifications[0], run.clock.wall_ms(), queue);
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->result, "mismatch");
    EXPECT_THAT(run.gw.faults(), IsEmpty());  // signatures and the reveal against the commitment
    auto reveal = run.gw.exchanges(Endpoint::VerificationReveal);
    ASSERT_EQ(reveal.size(), 1u);
    // The field is left out altogether when there is no rounded hash; a null in its place would
    // fail this check.
    EXPECT_FALSE(reveal[0].body.contains("rounded_hash"));
    EXPECT_EQ(run.summary.verified, 1u);
    ASSERT_EQ(run.summary.rows.size(), 1u);
    EXPECT_EQ(row_text(run.summary.rows[0]), "checker submitted v-1 T-ECHO@1 T-ECHO@1 - -");
    EXPECT_EQ(run.summary.rows[0].check, "mismatch");
    ASSERT_GE(run.events.size(), 2u);
    EXPECT_EQ(run.events[0], "Verification v-1 submitted · result mismatch");
    EXPECT_THAT(run.events[1], HasSubstr("Verification v-1"));  // the queue says why it sent nothing
    EXPECT_THAT(queue.entries, IsEmpty());
}

TEST(CheckerVerification, ARefusedCommitLeavesADroppedRowAndSendsNoReveal) {
    struct Case {
        Reply reply;
        std::string code;
        Endpoint refused;
    };
    // A checker's refused commit or reveal is not tried again, not even after a 500, unlike a
    // provider's result. The error goes back to the caller at once, along with a dropped row
    // carrying the same code.
    const std::vector<Case> cases = {
        {Reply::problem(409, "", "conflict"), "TN-2003", Endpoint::VerificationCommit},
        {Reply::problem(403, "E-NODE-REVOKED", "revoked"), "E-NODE-REVOKED", Endpoint::VerificationCommit},
        {Reply::problem(500, "E-INTERNAL", "boom"), "E-INTERNAL", Endpoint::VerificationReveal},
    };
    for (const auto& c : cases) {
        AgentRun run;
        auto registry = checker_registry();
        auto grant = run.grant({.verifications = {verification("v-1", "T-ECHO@1", 60s)}});
        run.gw.next(c.refused, c.reply);
        FraudProofQueue queue;
        auto got = verify_task(run.env(), registry, grant.verifications[0], run.clock.wall_ms(), queue);
        ASSERT_FALSE(got.has_value()) << c.code;
        EXPECT_EQ(gateway_error_code(got.error()), c.code);
        // A refused commit must stop before the reveal. When the reveal is the refused step,
        // exactly one was sent, which also shows there was no second try.
        EXPECT_EQ(run.gw.count(Endpoint::VerificationReveal), c.refused == Endpoint::VerificationReveal ? 1u : 0u);
        ASSERT_EQ(run.summary.rows.size(), 1u);
        EXPECT_EQ(run.summary.rows[0].outcome, TaskOutcome::Dropped);
        EXPECT_EQ(run.summary.rows[0].code, c.code);
        // A dropped verification adds to neither counter, and no line is written here, since the
        // returned error leaves the telling to the caller.
        EXPECT_EQ(run.summary.skipped + run.summary.verified, 0u);
        EXPECT_THAT(run.events, IsEmpty());
    }
}
