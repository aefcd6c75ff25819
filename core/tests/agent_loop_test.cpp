// The agent's main loop as the app runs it: a linked configuration folder,
// the headless node (profile, run lock, gateway URL, node key from its file,
// context, agent thread), and the scripted loopback gateway, which checks
// every signature on its own. Tests wait on the gateway's request log and the
// agent's status with deadlines. Where time matters the run's clock is the
// fake agent clock (shared with the gateway and the client's request
// timestamps), so back-offs and minute-long waits pass at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent.hpp"
#include "agent_loop.hpp"
#include "control.hpp"
#include "gateway.hpp"
#include "gateway_heartbeat.hpp"
#include "profile.hpp"
#include "runner.hpp"
#include "support/fake_agent_clock.hpp"
#include "support/gateway_test_helpers.hpp"
#include "support/headless_node.hpp"
#include "support/scratch.hpp"
#include "support/scripted_gateway.hpp"
#include "support/waiting.hpp"

using namespace tolvek;
using namespace std::chrono_literals;
using test::Endpoint;
using test::Exchange;
using test::HeadlessNode;
using test::LinkedFolder;
using test::Reply;
using test::ScriptedGateway;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// A package that runs until the test lets it finish.
struct Latch {
    test::Gate gate{60s};
    std::atomic<bool> started{false};

    void release() { gate.open(); }
};

class SlowPackage final : public TaskPackage {
public:
    explicit SlowPackage(std::shared_ptr<Latch> latch) : latch_(std::move(latch)) {}
    std::string_view id() const override { return "T-SLOW@1"; }
    std::optional<Package> package() const override { return std::nullopt; }
    bool enabled() const override { return true; }
    std::expected<void, TaskError> validate(const TaskTicket&) const override { return {}; }
    std::expected<RunOutput, TaskError> run(const TaskTicket&) const override {
        latch_->started = true;
        latch_->gate.wait();
        return RunOutput{std::string(64, 'a'), std::nullopt, nlohmann::json{{"slow", true}}};
    }

private:
    std::shared_ptr<Latch> latch_;
};

// A package that throws from its validation or its run.
class ThrowingPackage final : public TaskPackage {
public:
    explicit ThrowingPackage(bool in_validate) : in_validate_(in_validate) {}
    std::string_view id() const override { return in_validate_ ? "T-THROWV@1" : "T-THROW@1"; }
    std::optional<Package> package() const override { return std::nullopt; }
    bool enabled() const override { return true; }
    std::expected<void, TaskError> validate(const TaskTicket&) const override {
        if (in_validate_) throw std::runtime_error("validate blew up");
        return {};
    }
    std::expected<RunOutput, TaskError> run(const TaskTicket&) const override {
        throw std::runtime_error("run blew up");
    }

private:
    bool in_validate_;
};

std::shared_ptr<const PackageRegistry> registry_with(std::shared_ptr<Latch> latch) {
    std::vector<std::unique_ptr<TaskPackage>> packages;
    packages.push_back(std::make_unique<EchoPackage>());
    packages.push_back(std::make_unique<SlowPackage>(std::move(latch)));
    packages.push_back(std::make_unique<ThrowingPackage>(false));
    packages.push_back(std::make_unique<ThrowingPackage>(true));
    return std::make_shared<const PackageRegistry>(std::move(packages));
}

ScriptedGateway::Item ticket_of(std::string_view task, std::string_view task_id, std::chrono::milliseconds lease) {
    auto item = ScriptedGateway::echo_ticket(task_id, lease);
    item.value["task"] = std::string(task);
    return item;
}

ScriptedGateway::Item verification_of(std::string_view task, std::string_view id, std::chrono::milliseconds due) {
    nlohmann::json v = {
        {"verification_id", std::string(id)},
        {"task", std::string(task)},
        {"package", {{"name", "T-ECHO"}, {"version", "1"}, {"sha256", std::string(64, '0')}}},
        {"input", {{"url", "https://snapshots.invalid/echo"}, {"snapshot_hash", "echo-" + std::string(id)}}},
        {"params", nullptr},
        {"check", "exact_hash"},
    };
    return ScriptedGateway::Item{std::move(v), due};
}

// The request timestamp the node signed (its clock, unix ms).
u128 timestamp_of(const Exchange& x) {
    const std::string* value = x.request.header("Tolvek-Timestamp");
    return value ? static_cast<u128>(std::stoull(*value)) : 0;
}

// The gap between two requests by the node's clock. A request timestamp is
// one more than the key's last when the clock has not moved on, so gaps may
// be off by a few milliseconds.
std::int64_t gap_ms(const Exchange& earlier, const Exchange& later) {
    return static_cast<std::int64_t>(timestamp_of(later)) - static_cast<std::int64_t>(timestamp_of(earlier));
}
constexpr std::int64_t stamp_slack_ms = 5;

std::vector<std::string> endpoint_names(const std::vector<Exchange>& exchanges) {
    std::vector<std::string> out;
    for (const auto& x : exchanges) out.emplace_back(test::endpoint_name(x.endpoint));
    return out;
}

std::size_t count_lines(const std::vector<std::string>& lines, std::string_view text) {
    return static_cast<std::size_t>(
        std::ranges::count_if(lines, [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// Holds the agent thread after a sleep of its clock while the test looks at
// it: `hold_when` is asked after every sleep; once it holds, the agent waits
// until `resume`.
struct Freezer {
    std::mutex mutex;
    std::condition_variable cv;
    std::function<bool()> hold_when;
    bool holding = false;
    bool resumed = false;

    void on_sleep() {
        std::unique_lock lock(mutex);
        if (resumed || !hold_when || !hold_when()) return;
        holding = true;
        cv.notify_all();
        cv.wait_for(lock, 30s, [&] { return resumed; });
    }
    bool wait_holding(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return holding; });
    }
    void resume() {
        {
            std::lock_guard lock(mutex);
            resumed = true;
        }
        cv.notify_all();
    }
};

// One node against one scripted gateway. The gateway outlives the node.
struct Harness {
    Ed25519Seed seed = test::random_seed();
    std::shared_ptr<const NodeSigningKey> key = std::make_shared<const NodeSigningKey>(seed);
    std::shared_ptr<test::FakeAgentClock> fake;  // set: the run's clock is fake
    std::shared_ptr<Latch> latch = std::make_shared<Latch>();
    std::unique_ptr<ScriptedGateway> gw;
    std::unique_ptr<LinkedFolder> folder;
    std::unique_ptr<HeadlessNode> node;
    std::chrono::milliseconds request_timeout{10'000};

    explicit Harness(ScriptedGateway::Options options = {}, bool fake_clock = false) {
        if (fake_clock) fake = std::make_shared<test::FakeAgentClock>();
        options.node_key = key->public_key();
        options.node_id = "node-1";
        if (fake) options.clock = [f = fake] { return f->wall_ms(); };
        gw = std::make_unique<ScriptedGateway>(options);
        folder = std::make_unique<LinkedFolder>(seed, "node-1", gw->base_url());
    }
    // The node stops first; the gateway goes next, ending any poll it still
    // holds, so the node's poll threads are joined at once.
    ~Harness() {
        latch->release();
        if (node) node->stop(60s);
        gw.reset();
        node.reset();
    }

    void start(std::function<void(AgentContext&)> more = {}) {
        auto fake_clock = fake;
        auto registry = registry_with(latch);
        auto timeout = request_timeout;
        auto started = HeadlessNode::start(folder->env(), [=](AgentContext& ctx) {
            ctx.settings.net_probe = false;
            ctx.registry = registry;
            GatewayClientOptions options;
            options.request_timeout = timeout;
            options.agent_timeout = timeout;
            if (fake_clock) {
                ctx.clock = fake_clock;
                ctx.random = std::make_shared<test::ScriptedRandom>(std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0});
                options.clock = [fake_clock] { return fake_clock->wall_ms(); };
            }
            GatewayClient client(ctx.client.base_url(), ctx.client.key_handle(), ctx.client.node_id(), options);
            client.set_threads(ctx.client.threads());
            client.set_throttle(ctx.client.throttle());
            ctx.client = std::move(client);
            if (more) more(ctx);
        });
        ASSERT_TRUE(started.has_value()) << started.error();
        node = std::move(*started);
    }

    std::vector<std::string> events() const { return node->events(); }
};

}  // namespace

// ---- one task end to end -------------------------------------------------------------------------------

TEST(AgentLoop, LinkedFolderRunsOneEchoTaskFromCapabilitiesToReveal) {
    Harness h({.empty_poll_hold = 1000ms});
    h.gw->next(Endpoint::Capabilities, Reply::json(200, R"({"accepted":true,"status":"active","min_version":""})"));
    h.gw->grant({.tickets = {ScriptedGateway::echo_ticket("t-1", 60s)}});
    h.start();

    ASSERT_TRUE(h.node->wait_status([](const AgentStatus& s) { return s.live.submitted == 1; }, 20s))
        << testing::PrintToString(h.events());
    EXPECT_TRUE(h.gw->submitted("t-1"));
    EXPECT_THAT(h.gw->faults(), IsEmpty());

    // The order of the conversation: capabilities, heartbeat, the poll that
    // brought the ticket, then commit and result.
    auto names = endpoint_names(h.gw->exchanges());
    ASSERT_GE(names.size(), 5u);
    EXPECT_THAT(std::vector<std::string>(names.begin(), names.begin() + 3),
                ElementsAre("capabilities", "heartbeat", "leases"));
    auto commit = std::ranges::find(names, "commit");
    ASSERT_NE(commit, names.end());
    EXPECT_EQ(*(commit + 1), "result");

    auto events = h.events();
    EXPECT_TRUE(test::has_line(events, "Capabilities accepted \u00b7 status active \u00b7 tasks "
                                       "[\"T-ECHO@1\", \"T-SLOW@1\", \"T-THROW@1\", \"T-THROWV@1\"]"))
        << testing::PrintToString(events);
    std::smatch m;
    std::string all;
    for (const auto& e : events) all += e + "\n";
    ASSERT_TRUE(std::regex_search(all, m, std::regex("Task t-1 leased \u00b7 lease (\\d+) s\n")));
    // 60 s by the gateway's clock, less the safety margin of 2 s.
    EXPECT_GE(std::stoi(m[1]), 55);
    EXPECT_LE(std::stoi(m[1]), 58);
    EXPECT_TRUE(std::regex_search(all, std::regex("Task t-1 done \u00b7 \\d+ ms\n")));

    std::vector<std::string> outcomes;
    for (const auto& r : h.node->rows()) outcomes.emplace_back(task_outcome_word(r.outcome));
    EXPECT_THAT(outcomes, ElementsAre("leased", "submitted"));

    // The first heartbeat said idle; once acknowledged the phase is running.
    auto beats = h.gw->exchanges(Endpoint::Heartbeat);
    ASSERT_FALSE(beats.empty());
    EXPECT_EQ(beats[0].body["state"], "idle");
    EXPECT_EQ(beats[0].body["seq"], 1);
    EXPECT_EQ(h.node->status().phase, AgentPhase::Running);

    ASSERT_TRUE(h.node->stop(5s));
    auto outcome = h.node->outcome();
    ASSERT_TRUE(outcome && outcome->has_value());
    EXPECT_EQ((*outcome)->submitted, 1u);
    EXPECT_EQ(h.node->status().phase, AgentPhase::Stopped);
    EXPECT_EQ(h.events().back(), "Stopped");
}

TEST(AgentLoop, AnUnlinkedFolderDoesNotStart) {
    test::ScratchDir dir;
    FixedEnvironment env{{"TOLVEK_NODE_CONFIG_DIR", dir.path().string()}, {"TOLVEK_NODE_KEY_BACKEND", "file"}};
    auto started = HeadlessNode::start(env);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "This machine is not linked yet");
}

// ---- stop ------------------------------------------------------------------------------------------------

TEST(AgentLoop, StopInsideALongPollReturnsWithoutWaitingForThePoll) {
    Harness h({.empty_poll_hold = 25s});
    h.start();
    // The poll is in the gateway's hands (not answered yet).
    ASSERT_TRUE(h.gw->wait_until(
        [](const std::vector<Exchange>& log) {
            return std::ranges::any_of(log, [](const Exchange& x) { return x.endpoint == Endpoint::Leases && x.status == 0; });
        },
        10s));
    // The gateway holds the poll for 25 s; the run ends long before.
    ASSERT_TRUE(h.node->stop(3s));
    auto outcome = h.node->outcome();
    ASSERT_TRUE(outcome && outcome->has_value());
    EXPECT_EQ(h.gw->count(Endpoint::Release), 0u);
}

TEST(AgentLoop, StopWhileASlowTaskRunsHandsItsLeaseBackAndReturnsAtOnce) {
    Harness h({.empty_poll_hold = 1000ms});
    h.gw->grant({.tickets = {ticket_of("T-SLOW@1", "t-slow", 120s)}});
    h.start();
    ASSERT_TRUE(h.node->wait_status([](const AgentStatus& s) { return s.live.running.has_value(); }, 10s));
    EXPECT_EQ(h.node->status().live.running, (RunningTask{"t-slow", "T-SLOW@1"}));
    ASSERT_TRUE(h.node->wait_status([&](const AgentStatus&) { return h.latch->started.load(); }, 10s));

    // The package is still running when the run ends.
    ASSERT_TRUE(h.node->stop(3s));
    EXPECT_FALSE(h.latch->gate.is_open());
    auto releases = h.gw->exchanges(Endpoint::Release);
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].id, "lease-t-slow");
    EXPECT_EQ(releases[0].body["reason"], "cancelled");
    EXPECT_EQ(releases[0].body["detail"], "node stopping");
    EXPECT_THAT(h.gw->faults(), IsEmpty());
    auto rows = h.node->rows();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().outcome, TaskOutcome::Released);
    EXPECT_EQ(rows.back().reason, "cancelled");
}

// ---- gateway faults ----------------------------------------------------------------------------------------

TEST(AgentLoop, HeartbeatFailuresBackOffOneTwoFourSeconds) {
    Harness h({.empty_poll_hold = 200ms}, /*fake_clock=*/true);
    for (int i = 0; i < 3; ++i) h.gw->next(Endpoint::Heartbeat, Reply::problem(500, "E-INTERNAL", "boom"));
    h.start();
    ASSERT_TRUE(h.gw->wait_for(Endpoint::Heartbeat, 4, 10s));
    ASSERT_TRUE(h.node->wait_status([](const AgentStatus& s) { return s.live.heartbeat_ok; }, 10s));
    h.node->stop(5s);

    auto beats = h.gw->exchanges(Endpoint::Heartbeat);
    ASSERT_GE(beats.size(), 4u);
    // The scripted random source gives no jitter: 1, 2 and 4 s exactly.
    EXPECT_NEAR(gap_ms(beats[0], beats[1]), 1000, stamp_slack_ms);
    EXPECT_NEAR(gap_ms(beats[1], beats[2]), 2000, stamp_slack_ms);
    EXPECT_NEAR(gap_ms(beats[2], beats[3]), 4000, stamp_slack_ms);
    // No lease request before a heartbeat was acknowledged.
    for (const auto& x : h.gw->exchanges(Endpoint::Leases)) EXPECT_GT(timestamp_of(x), timestamp_of(beats[3]));
    auto events = h.events();
    EXPECT_EQ(count_lines(events, "Heartbeat failed \u00b7 retrying \u00b7 "), 3u);
    EXPECT_THAT(h.gw->faults(), IsEmpty());
}

TEST(AgentLoop, UnreadableLeaseReplyIsRetriedWithItsCode) {
    Harness h({.empty_poll_hold = 200ms}, /*fake_clock=*/true);
    h.gw->next(Endpoint::Leases, Reply::json(200, "{\"tickets\": [garbage"));
    h.start();
    ASSERT_TRUE(h.node->wait_event("Lease failed \u00b7 retrying \u00b7 unreadable gateway response: ", 10s))
        << testing::PrintToString(h.events());
    ASSERT_TRUE(h.gw->wait_for(Endpoint::Leases, 2, 10s));
    EXPECT_EQ(h.node->status().phase, AgentPhase::Running);
    ASSERT_TRUE(h.node->stop(5s));
    auto outcome = h.node->outcome();
    ASSERT_TRUE(outcome && outcome->has_value());
    const auto& lines = (*outcome)->diag.lines;
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.front(), ::testing::StartsWith("TN-2002 lease: unreadable gateway response: "));
    // The retry came after the first back-off (1 s, no jitter).
    auto polls = h.gw->exchanges(Endpoint::Leases);
    EXPECT_NEAR(gap_ms(polls[0], polls[1]), 1000, stamp_slack_ms);
}

TEST(AgentLoop, HeartbeatRefused403EndsTheRunWithoutAnotherRequest) {
    Harness h({.empty_poll_hold = 1000ms, .heartbeat_s = 1});
    h.gw->grant({.tickets = {ticket_of("T-SLOW@1", "t-held", 120s)}});
    h.start();
    ASSERT_TRUE(h.node->wait_status([](const AgentStatus& s) { return s.live.running.has_value(); }, 10s));
    h.gw->always(Endpoint::Heartbeat, Reply::problem(403, "E-NODE-REVOKED", "node revoked"));
    ASSERT_TRUE(h.node->wait_stopped(10s));
    const std::size_t seen = h.gw->exchanges().size();

    auto status = h.node->status();
    EXPECT_EQ(status.phase, AgentPhase::Failed);
    EXPECT_EQ(status.error_code, "E-NODE-REVOKED");
    // The held lease is not handed back: after a refusal nothing is sent.
    EXPECT_EQ(h.gw->count(Endpoint::Release), 0u);
    EXPECT_EQ(h.gw->exchanges().back().endpoint, Endpoint::Heartbeat);
    // Nothing comes later either (the worker is left to finish on its own).
    h.latch->release();
    EXPECT_FALSE(h.gw->wait_until([&](const auto& log) { return log.size() > seen; }, 1500ms));
}

TEST(AgentLoop, GatewayGoneAndBackKeepsTheRunAndResetsTheStreak) {
    Harness h({.empty_poll_hold = 200ms}, /*fake_clock=*/true);
    h.start();
    ASSERT_TRUE(h.gw->wait_for(Endpoint::Leases, 1, 10s));
    const std::string url = h.gw->base_url();
    const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));

    // The gateway goes away; the next heartbeats cannot reach it.
    h.gw.reset();
    h.fake->advance(31s);
    ASSERT_TRUE(h.node->wait_status(
        [](const AgentStatus& s) { return !s.live.heartbeat_ok && s.phase == AgentPhase::Running; }, 10s));
    ASSERT_TRUE(h.node->wait_event("Heartbeat failed \u00b7 retrying \u00b7 cannot reach the gateway: ", 10s));

    // It comes back on the same port; the first acknowledged heartbeat makes
    // the node whole again.
    ScriptedGateway::Options options{.node_key = h.key->public_key(), .node_id = "node-1",
                                     .clock = [f = h.fake] { return f->wall_ms(); },
                                     .empty_poll_hold = 200ms, .port = port};
    h.gw = std::make_unique<ScriptedGateway>(options);
    if (h.gw->base_url() != url) GTEST_SKIP() << "the old port was taken meanwhile";
    ASSERT_TRUE(h.gw->wait_for(Endpoint::Heartbeat, 1, 20s));
    ASSERT_TRUE(h.node->wait_status([](const AgentStatus& s) { return s.live.heartbeat_ok; }, 10s));
    EXPECT_EQ(h.node->status().phase, AgentPhase::Running);

    // The streak is back to 0: one more failure waits 1 s, not 30 s.
    h.gw->next(Endpoint::Heartbeat, Reply::problem(503, "E-BUSY", "busy"));
    h.fake->advance(31s);
    ASSERT_TRUE(h.gw->wait_for(Endpoint::Heartbeat, 3, 10s));
    auto beats = h.gw->exchanges(Endpoint::Heartbeat);
    EXPECT_EQ(beats[1].status, 503);
    EXPECT_NEAR(gap_ms(beats[1], beats[2]), 1000, stamp_slack_ms);
    EXPECT_THAT(h.gw->faults(), IsEmpty());
}

TEST(AgentLoop, SilentGatewayEndsEachRequestAtItsTimeoutAndAStopStillCompletes) {
    Harness h({.empty_poll_hold = 200ms});
    h.request_timeout = 1000ms;
    h.gw->always(Endpoint::Heartbeat, Reply{.hang = true});
    h.start();
    ASSERT_TRUE(h.node->wait_event("Heartbeat failed \u00b7 retrying \u00b7 cannot reach the gateway: ", 10s))
        << testing::PrintToString(h.events());
    ASSERT_TRUE(h.gw->wait_for(Endpoint::Heartbeat, 2, 10s));
    // A stop during a hanging heartbeat waits for that request's timeout
    // (1 s here), no longer.
    ASSERT_TRUE(h.node->stop(5s));
    EXPECT_EQ(h.node->status().phase, AgentPhase::Stopped);
    EXPECT_EQ(h.gw->count(Endpoint::Leases), 0u);
}

// ---- pauses and the closed network -------------------------------------------------------------------------

TEST(AgentLoop, AppPauseSaysPausedAtOnceAndAsksForNoLeases) {
    Harness h({.empty_poll_hold = 200ms}, /*fake_clock=*/true);
    h.start();
    ASSERT_TRUE(h.gw->wait_for(Endpoint::Leases, 1, 10s));

    h.node->control().exchange_pause(true);
    // The next pass sends a heartbeat at once (no need to move the clock).
    ASSERT_TRUE(h.gw->wait_until(
        [](const auto& log) {
            return std::ranges::any_of(log, [](const Exchange& x) {
                return x.endpoint == Endpoint::Heartbeat && x.body.value("state", "") == "paused";
            });
        },
        10s));
    ASSERT_TRUE(h.node->wait_status([](const AgentStatus& s) { return s.phase == AgentPhase::Paused; }, 10s));
    const std::size_t polls = h.gw->count(Endpoint::Leases);
    const std::size_t beats = h.gw->count(Endpoint::Heartbeat);
    // Ten heartbeat intervals pass while paused: heartbeats go on, no lease
    // request is made.
    for (int i = 0; i < 10; ++i) {
        h.fake->advance(30s);
        ASSERT_TRUE(h.gw->wait_for(Endpoint::Heartbeat, beats + i + 1, 10s));
    }
    EXPECT_EQ(h.gw->count(Endpoint::Leases), polls);
    auto sent = h.gw->exchanges(Endpoint::Heartbeat);
    for (std::size_t i = beats - 1; i < sent.size(); ++i) EXPECT_EQ(sent[i].body["state"], "paused") << i;

    // Lifted: the agent asks for work again.
    h.node->control().exchange_pause(false);
    ASSERT_TRUE(h.gw->wait_for(Endpoint::Leases, polls + 1, 10s));
    ASSERT_TRUE(h.node->wait_status([](const AgentStatus& s) { return s.phase == AgentPhase::Running; }, 10s));
    EXPECT_THAT(h.gw->faults(), IsEmpty());
}

// A pause asked for while the gateway holds a long poll: the grant that
// answers it is not run; its tickets go back, its checks go unanswered.
TEST(AgentLoop, AGrantArrivingAfterAPauseGoesBackUnrun) {
    Harness h({.empty_poll_hold = 20s});
    h.gw->always(Endpoint::Heartbeat,
                 Reply::json(200, R"({"next_heartbeat_s":30,"roles":{"provider":true,"checker":true}})"));
    h.start();
    ASSERT_TRUE(h.gw->wait_until(
        [](const std::vector<Exchange>& log) {
            return std::ranges::any_of(log, [](const Exchange& x) { return x.endpoint == Endpoint::Leases && x.status == 0; });
        },
        10s));
    h.node->control().exchange_pause(true);
    h.gw->grant({.tickets = {ScriptedGateway::echo_ticket("t-paused", 60s)},
                 .verifications = {verification_of("T-ECHO@1", "v-paused", 60s)}});
    ASSERT_TRUE(h.gw->wait_for(Endpoint::Release, 1, 10s)) << testing::PrintToString(h.events());
    auto release = h.gw->exchanges(Endpoint::Release)[0];
    EXPECT_EQ(release.id, "lease-t-paused");
    EXPECT_EQ(release.body["reason"], "cancelled");
    EXPECT_EQ(release.body["detail"], "machine paused");
    ASSERT_TRUE(h.node->wait_status([](const AgentStatus& s) { return s.phase == AgentPhase::Paused; }, 10s));
    auto status = h.node->status();
    EXPECT_EQ(status.live.leased, 0u);
    EXPECT_EQ(status.live.queued, 0u);
    EXPECT_EQ(status.live.running, std::nullopt);
    EXPECT_EQ(h.gw->count(Endpoint::Commit), 0u);
    EXPECT_EQ(h.gw->count(Endpoint::VerificationCommit), 0u);
    EXPECT_EQ(count_lines(h.events(), "t-paused"), 0u);
    EXPECT_THAT(h.gw->faults(), IsEmpty());
}

TEST(AgentLoop, OwnerPauseLastsWhileTheGatewaySaysPause) {
    Harness h({.empty_poll_hold = 200ms}, /*fake_clock=*/true);
    h.start();
    ASSERT_TRUE(h.gw->wait_for(Endpoint::Leases, 1, 10s));

    h.gw->always(Endpoint::Heartbeat, Reply::json(200, R"({"next_heartbeat_s":30,"commands":["pause"]})"));
    h.fake->advance(31s);
    ASSERT_TRUE(h.node->wait_status([](const AgentStatus& s) { return s.phase == AgentPhase::PausedByOwner; }, 10s));
    const std::size_t polls = h.gw->count(Endpoint::Leases);
    const std::size_t beats = h.gw->count(Endpoint::Heartbeat);
    for (int i = 0; i < 5; ++i) {
        h.fake->advance(30s);
        ASSERT_TRUE(h.gw->wait_for(Endpoint::Heartbeat, beats + i + 1, 10s));
    }
    EXPECT_EQ(h.gw->count(Endpoint::Leases), polls);
    // The heartbeat state is unchanged by the owner's pause.
    EXPECT_EQ(h.gw->exchanges(Endpoint::Heartbeat).back().body["state"], "idle");

    h.gw->clear(Endpoint::Heartbeat);
    h.fake->advance(30s);
    ASSERT_TRUE(h.gw->wait_for(Endpoint::Leases, polls + 1, 10s));
    auto events = h.events();
    EXPECT_EQ(count_lines(events, "Paused by owner in Tolvek App \u00b7 running tasks finish, no new tasks"), 1u);
    EXPECT_EQ(count_lines(events, "Resumed by owner \u00b7 taking tasks again"), 1u);
}

TEST(AgentLoop, ClosedNetworkIsAskedAgainAfterFiveToFifteenMinutes) {
    Harness h({.empty_poll_hold = 200ms}, /*fake_clock=*/true);
    Freezer freezer;
    h.fake->on_sleep([&](auto) { freezer.on_sleep(); });
    h.gw->next(Endpoint::Leases, Reply::problem(404, "E-FEATURE-LOCKED", "not open"));
    h.gw->next(Endpoint::Leases, Reply::problem(404, "E-FEATURE-LOCKED", "not open"));
    // Hold the agent once it has slept past 120 s of the closed window.
    freezer.hold_when = [&] {
        auto polls = h.gw->exchanges(Endpoint::Leases);
        return polls.size() == 1 && h.fake->wall_ms() >= timestamp_of(polls[0]) + 120'000;
    };
    h.gw->always(Endpoint::Heartbeat, Reply::json(200, R"({"next_heartbeat_s":30})"));
    h.start();

    ASSERT_TRUE(freezer.wait_holding(10s));
    EXPECT_EQ(h.node->status().phase, AgentPhase::NotOpen);
    EXPECT_TRUE(h.node->status().live.feature_locked);
    freezer.resume();

    // Refused twice, then granted: one line for each change.
    ASSERT_TRUE(h.node->wait_event("Tolvek Node is open for this network \u00b7 taking tasks", 10s))
        << testing::PrintToString(h.events());
    auto events = h.events();
    EXPECT_EQ(count_lines(events, "Tolvek Node is not open yet for this network \u00b7 we'll keep checking"), 1u);
    auto polls = h.gw->exchanges(Endpoint::Leases);
    ASSERT_GE(polls.size(), 3u);
    for (std::size_t i = 1; i < 3; ++i) {
        const std::int64_t gap = gap_ms(polls[i - 1], polls[i]);
        EXPECT_GE(gap, 300'000 - stamp_slack_ms);
        EXPECT_LT(gap, 900'000 + stamp_slack_ms);
        // Heartbeats went on inside the window.
        std::size_t inside = 0;
        for (const auto& b : h.gw->exchanges(Endpoint::Heartbeat))
            if (timestamp_of(b) > timestamp_of(polls[i - 1]) && timestamp_of(b) < timestamp_of(polls[i])) ++inside;
        EXPECT_GE(inside, 9u);
    }
    ASSERT_TRUE(h.node->wait_status([](const AgentStatus& s) { return s.phase == AgentPhase::Running; }, 10s));
}

// ---- checker -----------------------------------------------------------------------------------------------

TEST(AgentLoop, CheckerVerificationsCommitRevealFileAProofAndSurviveAThrowingPackage) {
    Harness h({.empty_poll_hold = 1000ms});
    h.gw->always(Endpoint::Heartbeat,
                 Reply::json(200, R"({"next_heartbeat_s":30,"roles":{"provider":true,"checker":true}})"));
    h.gw->outcome("v-1", {{"verification_id", "v-1"}, {"result", "mismatch"}, {"fraud_proof_suggested", true},
                          {"task_id", "t-other"}});
    h.gw->grant({.tickets = {ticket_of("T-THROWV@1", "t-throws", 60s), ScriptedGateway::echo_ticket("t-after", 60s)},
                 .verifications = {verification_of("T-ECHO@1", "v-1", 60s), verification_of("T-THROW@1", "v-2", 60s),
                                   verification_of("T-THROWV@1", "v-3", 60s)}});
    h.start();
    ASSERT_TRUE(h.node->wait_status([](const AgentStatus& s) { return s.live.submitted == 1; }, 20s))
        << testing::PrintToString(h.events());

    EXPECT_THAT(h.gw->faults(), IsEmpty());
    EXPECT_EQ(h.gw->count(Endpoint::VerificationCommit), 1u);
    EXPECT_EQ(h.gw->count(Endpoint::VerificationReveal), 1u);
    ASSERT_EQ(h.gw->count(Endpoint::FraudProof), 1u);
    EXPECT_EQ(h.gw->exchanges(Endpoint::FraudProof)[0].body["task_id"], "t-other");

    auto status = h.node->status();
    EXPECT_EQ(status.live.verified, 1u);
    EXPECT_EQ(status.live.skipped, 3u);
    EXPECT_EQ(status.phase, AgentPhase::Running);
    EXPECT_EQ(status.live.roles, (Roles{true, true}));

    std::vector<std::string> checker_rows;
    for (const auto& r : h.node->rows())
        if (r.role == TaskRole::Checker)
            checker_rows.push_back(r.id + " " + std::string(task_outcome_word(r.outcome)) + " " +
                                   r.code.value_or("-") + " " + r.check.value_or("-"));
    EXPECT_THAT(checker_rows, ElementsAre("v-1 submitted - mismatch", "v-2 skipped TN-3002 -",
                                          "v-3 skipped TN-3002 -", "v-1 fraud_proof_submitted - accepted"));
    auto events = h.events();
    EXPECT_TRUE(test::has_line(events, "Verification v-1 submitted \u00b7 result mismatch"));
    EXPECT_TRUE(test::has_line(events, "Verification v-2 skipped \u00b7 task failed: runner panicked"));

    // A ticket whose package throws while it is checked is handed back; the
    // next ticket of the grant still runs.
    auto releases = h.gw->exchanges(Endpoint::Release);
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].id, "lease-t-throws");
    EXPECT_EQ(releases[0].body["reason"], "failed");
    EXPECT_TRUE(h.gw->submitted("t-after"));

    // The queue file says the proof went out.
    auto queue = nlohmann::json::parse(test::read_file(h.folder->path() / "fraud-proofs" / "node-1.json"));
    ASSERT_EQ(queue["entries"].size(), 1u);
    EXPECT_EQ(queue["entries"][0]["verification_id"], "v-1");
    EXPECT_EQ(queue["entries"][0]["state"], "submitted");

    // The roles the gateway granted were written into the profile.
    auto profile = ProfileFile(h.folder->path() / "profile-node.json").load();
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(profile->roles, (Roles{true, true}));
}

// ---- start-up --------------------------------------------------------------------------------------------------

TEST(AgentLoop, CapabilitiesRateLimitedAreAskedAgainAfterTheirWait) {
    Harness h({.empty_poll_hold = 200ms}, /*fake_clock=*/true);
    Reply limited = Reply::problem(429, "E-RATE", "slow down");
    limited.headers.push_back({"Retry-After", "0"});
    h.gw->next(Endpoint::Capabilities, limited);
    limited.headers.back().value = "900";
    h.gw->next(Endpoint::Capabilities, limited);
    h.gw->next(Endpoint::Capabilities, Reply::problem(429, "E-RATE", "slow down"));
    h.start();
    ASSERT_TRUE(h.gw->wait_for(Endpoint::Heartbeat, 1, 10s));
    auto caps = h.gw->exchanges(Endpoint::Capabilities);
    ASSERT_EQ(caps.size(), 4u);
    // Retry-After 0 counts as 1 s, 900 is held to 60 s, none gives 5 s.
    EXPECT_NEAR(gap_ms(caps[0], caps[1]), 1000, stamp_slack_ms);
    EXPECT_NEAR(gap_ms(caps[1], caps[2]), 60'000, stamp_slack_ms);
    EXPECT_NEAR(gap_ms(caps[2], caps[3]), 5000, stamp_slack_ms);
    auto events = h.events();
    EXPECT_TRUE(test::has_line(events, "Capabilities rate limited \u00b7 retrying in 1 s"));
    EXPECT_TRUE(test::has_line(events, "Capabilities rate limited \u00b7 retrying in 60 s"));
    EXPECT_TRUE(test::has_line(events, "Capabilities rate limited \u00b7 retrying in 5 s"));
    // What the capabilities announce.
    const auto& body = caps[3].body;
    EXPECT_EQ(body["app_version"], "2.1.0");
    EXPECT_EQ(body["region"], "local");
    EXPECT_EQ(body["task_groups"], nlohmann::json::array({"tcore.cpu"}));
    EXPECT_TRUE(body["tier"].is_null());
    EXPECT_TRUE(body["vram_gb"].is_null());
    EXPECT_TRUE(body["active_hours"].is_null());
}

TEST(AgentLoop, CapabilitiesThatEndTheRunBeforeItStarts) {
    struct Case {
        Reply reply;
        std::string error;
        std::string code;
    };
    const std::vector<Case> cases = {
        {Reply::json(200, R"({"accepted":false,"min_version":"2.2.0","status":"outdated"})"),
         "update Tolvek Node to continue (minimum 2.2.0)", "TN-2005"},
        {Reply::json(200, R"({"accepted":false})"), "update Tolvek Node to continue", "TN-2005"},
        {Reply::problem(403, "E-NODE-REVOKED", "revoked"), "", "E-NODE-REVOKED"},
        {Reply::problem(503, "E-DOWN", "down"), "", "E-DOWN"},
    };
    for (const auto& c : cases) {
        Harness h({.empty_poll_hold = 200ms});
        h.gw->always(Endpoint::Capabilities, c.reply);
        h.start();
        ASSERT_TRUE(h.node->wait_stopped(10s)) << c.code;
        auto status = h.node->status();
        EXPECT_EQ(status.phase, AgentPhase::Failed);
        EXPECT_EQ(status.error_code, c.code);
        if (!c.error.empty()) {
            EXPECT_EQ(status.error, c.error);
        }
        // No retry, nothing else asked.
        EXPECT_EQ(h.gw->exchanges().size(), 1u) << c.code;
    }
}

// ---- the heartbeat's answers -------------------------------------------------------------------------------------

TEST(AgentLoop, HeartbeatIntervalsFollowTheGatewayUpToTheCap) {
    Harness h({.empty_poll_hold = 50ms}, /*fake_clock=*/true);
    h.gw->next(Endpoint::Heartbeat, Reply::json(200, R"({"next_heartbeat_s":0})"));
    h.gw->next(Endpoint::Heartbeat, Reply::json(200, R"({"next_heartbeat_s":10})"));
    h.gw->next(Endpoint::Heartbeat, Reply::json(200, R"({"next_heartbeat_s":45})"));
    h.start();
    // Polls come back at once and do not move the fake clock: the test
    // moves it, each time after the agent has taken in the last answer.
    const std::vector<std::chrono::seconds> steps = {1s, 10s, 30s};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        ASSERT_TRUE(h.node->wait_status([&](const AgentStatus& s) { return s.live.heartbeats == i + 1; }, 10s));
        h.fake->advance(steps[i]);
    }
    ASSERT_TRUE(h.gw->wait_for(Endpoint::Heartbeat, 4, 10s));
    auto beats = h.gw->exchanges(Endpoint::Heartbeat);
    EXPECT_NEAR(gap_ms(beats[0], beats[1]), 1000, stamp_slack_ms);
    EXPECT_NEAR(gap_ms(beats[1], beats[2]), 10'000, stamp_slack_ms);
    EXPECT_NEAR(gap_ms(beats[2], beats[3]), 30'000, stamp_slack_ms);
    for (std::size_t i = 0; i < beats.size(); ++i) EXPECT_EQ(beats[i].body["seq"], i + 1);
}

TEST(AgentLoop, CommandsRefreshPauseAndUpdateRequired) {
    Harness h({.empty_poll_hold = 50ms}, /*fake_clock=*/true);
    h.gw->next(Endpoint::Heartbeat,
               Reply::json(200, R"({"next_heartbeat_s":30,"commands":["pause","refresh_capabilities","later"]})"));
    h.gw->next(Endpoint::Heartbeat, Reply::json(200, R"({"next_heartbeat_s":30,"commands":[]})"));
    h.gw->next(Endpoint::Heartbeat, Reply::json(200, R"({"next_heartbeat_s":30,"commands":["pause","update_required"]})"));
    h.start();
    // The refresh goes out in the pass of the first heartbeat.
    ASSERT_TRUE(h.gw->wait_for(Endpoint::Capabilities, 2, 10s));
    auto log = endpoint_names(h.gw->exchanges());
    EXPECT_THAT(std::vector<std::string>(log.begin(), log.begin() + 3),
                ElementsAre("capabilities", "heartbeat", "capabilities"));
    // The owner's pause waits on the fake clock, so the next heartbeat
    // follows at once and ends the pause; the third one ends the run.
    ASSERT_TRUE(h.node->wait_event("Resumed by owner \u00b7 taking tasks again", 10s));
    ASSERT_TRUE(h.node->wait_status([](const AgentStatus& s) { return s.live.heartbeats == 2; }, 10s));
    h.fake->advance(30s);
    ASSERT_TRUE(h.node->wait_stopped(10s));
    auto status = h.node->status();
    EXPECT_EQ(status.error, "update Tolvek Node to continue");
    EXPECT_EQ(status.error_code, "TN-2005");
    EXPECT_EQ(h.gw->count(Endpoint::Heartbeat), 3u);
    // No lease request while the owner's pause held.
    auto names = endpoint_names(h.gw->exchanges());
    auto second_beat = std::find(std::ranges::find(names, "heartbeat") + 1, names.end(), "heartbeat");
    EXPECT_EQ(std::find(names.begin(), second_beat, "leases"), second_beat);
    // One line each way; the pause of the last acknowledgement was not taken up.
    auto events = h.events();
    EXPECT_EQ(count_lines(events, "Paused by owner in Tolvek App"), 1u);
    EXPECT_EQ(count_lines(events, "Resumed by owner \u00b7 taking tasks again"), 1u);
}

TEST(AgentLoop, ClockSkewIsReportedOncePerExcursion) {
    Harness h({.empty_poll_hold = 50ms}, /*fake_clock=*/true);
    // Heartbeat i is sent at the start + 30 s × i of the fake clock (the
    // test moves it once the agent has taken in each answer); each answer's
    // server time is that instant less the skew.
    const u128 start = h.fake->wall_ms();
    const std::vector<std::int64_t> skews = {12'499, 12'000, 3'000, 10'000, 9'999, -10'500};
    for (std::size_t i = 0; i < skews.size(); ++i) {
        const u128 local = start + 30'000 * i;
        const u128 server = skews[i] >= 0 ? local - static_cast<u128>(skews[i]) : local + static_cast<u128>(-skews[i]);
        nlohmann::json ack = {{"next_heartbeat_s", 30}, {"server_time", test::rfc3339_utc(server)}};
        h.gw->next(Endpoint::Heartbeat, Reply::json(200, ack.dump()));
    }
    h.start();
    for (std::size_t i = 0; i < skews.size(); ++i) {
        ASSERT_TRUE(h.node->wait_status([&](const AgentStatus& s) { return s.live.heartbeats == i + 1; }, 10s));
        if (i + 1 < skews.size()) h.fake->advance(30s);
    }
    std::vector<std::string> lines;
    for (const auto& e : h.events())
        if (e.starts_with("System clock")) lines.push_back(e);
    const std::string tail = " the gateway \u00b7 sync the clock (requests are rejected beyond 30 s)";
    EXPECT_THAT(lines, ElementsAre("System clock is 12 s ahead of" + tail, "System clock is 10 s ahead of" + tail,
                                   "System clock is 11 s behind" + tail));
}

// ---- the stop sequence with results on their way -----------------------------------------------------------------

TEST(AgentLoop, StopWaitsForCommittedResultsAndGivesUpOnesThatCannotBeRevealedInTime) {
    struct Case {
        std::chrono::milliseconds reveal_delay;
        bool submitted;
    };
    for (const Case c : {Case{20s, true}, Case{120s, false}}) {
        Harness h({.empty_poll_hold = 50ms, .reveal_delay = c.reveal_delay}, /*fake_clock=*/true);
        h.gw->grant({.tickets = {ScriptedGateway::echo_ticket("t-1", 600s)}});
        h.start();
        ASSERT_TRUE(h.gw->wait_for(Endpoint::Commit, 1, 10s));
        ASSERT_TRUE(h.node->wait_status([](const AgentStatus& s) { return s.live.pending_results == 1; }, 10s));
        ASSERT_TRUE(h.node->stop(10s));
        auto events = h.events();
        EXPECT_TRUE(std::ranges::any_of(events, [](const std::string& e) {
            return std::regex_match(e, std::regex("Stopping \u00b7 waiting up to (59|60) s to submit 1 committed result\\(s\\)"));
        })) << testing::PrintToString(events);
        EXPECT_EQ(h.gw->submitted("t-1"), c.submitted);
        auto rows = h.node->rows();
        ASSERT_FALSE(rows.empty());
        if (c.submitted) {
            EXPECT_EQ(rows.back().outcome, TaskOutcome::Submitted);
        } else {
            EXPECT_EQ(rows.back().outcome, TaskOutcome::Dropped);
            EXPECT_EQ(rows.back().reason, "stopped before the result was accepted");
        }
        // The closed reveal is looked at every 30 s, which the gateway notes.
        for (const auto& fault : h.gw->faults()) EXPECT_THAT(fault, HasSubstr("result before the reveal opened"));
    }
}

// ---- the loop's own rules ----------------------------------------------------------------------------------------

TEST(AgentLoopRules, PendingWakesGateLeasesAndVerifications) {
    const auto now = SteadyClock::now();
    EXPECT_FALSE(earliest_pending_wake({}).has_value());
    EXPECT_TRUE(checker_may_run({}, now));

    std::vector<PendingResult> pending(2);
    pending[0].wake_at = now + 40s;
    pending[1].wake_at = now + 50s;
    pending[1].lease.half_lease_at = now + 30s;
    pending[1].lease.local_deadline = now + 60s;
    EXPECT_EQ(earliest_pending_wake(pending), now + 30s);
    pending[0].lease.local_deadline = now + 20s;
    EXPECT_EQ(earliest_pending_wake(pending), now + 20s);
    EXPECT_FALSE(checker_may_run(pending, now));  // due in 20 s
    pending[0].lease.local_deadline = now + 21s;
    EXPECT_TRUE(checker_may_run(pending, now));  // due in 21 s
    pending[0].wake_at = now - 1s;
    EXPECT_FALSE(checker_may_run(pending, now));  // already due
}

TEST(AgentLoopRules, FeatureLockAndItsRetryDelay) {
    auto http = [](std::uint16_t status, std::string code) {
        return GatewayError{GatewayError::Http{.code = std::move(code), .status = status}};
    };
    EXPECT_TRUE(is_feature_locked(http(404, "E-FEATURE-LOCKED")));
    EXPECT_FALSE(is_feature_locked(http(404, "E-FEATURE-LOCKEd")));
    EXPECT_FALSE(is_feature_locked(http(403, "E-FEATURE-LOCKED")));
    EXPECT_FALSE(is_feature_locked(GatewayError{GatewayError::Unreachable{"E-FEATURE-LOCKED"}}));

    test::ScriptedRandom low({0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(feature_lock_retry_delay(low), 300'000ms);
    test::ScriptedRandom mixed({0x9d, 0x13, 0xfe, 0x40, 0x07, 0xc1, 0x5a, 0x88, 0x31});
    std::set<std::chrono::milliseconds::rep> seen;
    for (int i = 0; i < 50; ++i) {
        const auto d = feature_lock_retry_delay(mixed);
        EXPECT_GE(d, 300'000ms);
        EXPECT_LE(d, 899'999ms);
        seen.insert(d.count());
    }
    EXPECT_GT(seen.size(), 1u);
}

TEST(AgentLoopRules, CapabilitiesListTheRegistryInOrder) {
    auto registry = builtin_registry();
    AgentSettings settings;
    settings.region = "eu";
    settings.task_groups = {"a", "b"};
    auto request = build_capabilities(registry, settings);
    EXPECT_EQ(request.packages, installed_packages(registry));
    EXPECT_EQ(request.region, "eu");
    EXPECT_EQ(request.task_groups, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(request.app_version, "2.1.0");
    EXPECT_FALSE(request.tier || request.vram_gb || request.active_hours);
}

// ---- leases while a task runs --------------------------------------------------------------------------------------

TEST(AgentLoop, ASecondTicketStillWaitingAtHalfItsLeaseIsHandedBack) {
    Harness h({.empty_poll_hold = 1000ms});
    // Lease of 4 s: 1 s safety margin, so half the lease is 1.5 s away.
    h.gw->grant({.tickets = {ticket_of("T-SLOW@1", "t-slow", 120s), ScriptedGateway::echo_ticket("t-wait", 4s)}});
    h.start();
    ASSERT_TRUE(h.gw->wait_for(Endpoint::Release, 1, 10s));
    auto release = h.gw->exchanges(Endpoint::Release)[0];
    EXPECT_EQ(release.id, "lease-t-wait");
    EXPECT_EQ(release.body["reason"], "cancelled");
    EXPECT_EQ(release.body["detail"], "node busy \u00b7 task not started by half its lease");
    EXPECT_TRUE(h.node->wait_event(
        "Task t-wait still waiting for the worker at half its lease \u00b7 returned to the gateway", 5s));
    ASSERT_TRUE(h.node->wait_status([](const AgentStatus& s) { return s.live.queued == 0; }, 5s));
    auto status = h.node->status();
    EXPECT_EQ(status.live.running, (RunningTask{"t-slow", "T-SLOW@1"}));
    EXPECT_EQ(status.live.queued, 0u);
    EXPECT_EQ(status.live.leased, 2u);
    EXPECT_THAT(h.gw->faults(), IsEmpty());
}

TEST(AgentLoop, ALeaseThatEndsWhileItsTaskRunsIsNotSubmitted) {
    // The gateway grants no extension, so the lease of 4 s ends 3 s after it
    // was held (the safety margin is 1 s).
    Harness h({.empty_poll_hold = 1000ms, .extensions = 0});
    h.gw->grant({.tickets = {ticket_of("T-SLOW@1", "t-slow", 4s)}});
    h.start();
    ASSERT_TRUE(h.node->wait_event("Task t-slow lease ended while running \u00b7 result will not be submitted", 10s))
        << testing::PrintToString(h.events());
    h.latch->release();
    ASSERT_TRUE(h.node->wait_event("Task t-slow finished after the lease ended \u00b7 not submitted", 10s));
    EXPECT_EQ(h.gw->count(Endpoint::Commit), 0u);
    EXPECT_EQ(h.gw->count(Endpoint::Release), 0u);
    auto rows = h.node->rows();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().outcome, TaskOutcome::Dropped);
    EXPECT_EQ(rows.back().code, "TN-3004");
    // The agent goes on asking for work.
    const std::size_t polls = h.gw->count(Endpoint::Leases);
    EXPECT_TRUE(h.gw->wait_for(Endpoint::Leases, polls + 1, 10s));
}

// The agent is held while a slow task runs and its clock moves past the
// second ticket's lease: the next pass drops that ticket before its half-lease
// hand-back could, without a request (the gateway's lease is over too).
TEST(AgentLoop, AQueuedLeaseThatEndsBeforeItStartsIsSkipped) {
    Harness h({.empty_poll_hold = 1000ms}, /*fake_clock=*/true);
    Freezer freezer;
    h.fake->on_sleep([&](auto) { freezer.on_sleep(); });
    freezer.hold_when = [&] { return h.latch->started.load(); };
    h.gw->grant({.tickets = {ticket_of("T-SLOW@1", "t-slow", 120s), ScriptedGateway::echo_ticket("t-wait", 8s)}});
    h.start();
    ASSERT_TRUE(freezer.wait_holding(10s));
    h.fake->advance(10s);
    freezer.resume();
    ASSERT_TRUE(h.node->wait_event("Task t-wait lease ended before it started \u00b7 skipped", 10s))
        << testing::PrintToString(h.events());
    ASSERT_TRUE(h.node->wait_status([](const AgentStatus& s) { return s.live.queued == 0; }, 10s));
    auto status = h.node->status();
    EXPECT_EQ(status.live.skipped, 1u);
    EXPECT_EQ(status.live.running, (RunningTask{"t-slow", "T-SLOW@1"}));
    EXPECT_EQ(h.gw->count(Endpoint::Release), 0u);
    EXPECT_FALSE(test::has_line(h.events(), "still waiting for the worker"));
    EXPECT_THAT(h.gw->faults(), IsEmpty());
}

TEST(AgentLoop, AVerificationWaitsForNoResultThatIsDueSoon) {
    // The first result's reveal opens in 20 s: a lease request is allowed
    // (more than 3 s away), a verification is not (less than 21 s away).
    Harness h({.empty_poll_hold = 1000ms, .reveal_delay = 20s});
    h.gw->grant({.tickets = {ScriptedGateway::echo_ticket("t-1", 120s)}});
    h.gw->grant({.verifications = {verification_of("T-ECHO@1", "v-1", 60s)}});
    h.start();
    ASSERT_TRUE(h.node->wait_event("Verification v-1 skipped \u00b7 results waiting to be revealed", 10s))
        << testing::PrintToString(h.events());
    EXPECT_EQ(h.gw->count(Endpoint::VerificationCommit), 0u);
    // The status is published after the event: wait for it, not the event.
    ASSERT_TRUE(h.node->wait_status([](const AgentStatus& s) { return s.live.skipped == 1; }, 10s));
    auto status = h.node->status();
    EXPECT_EQ(status.live.skipped, 1u);
    EXPECT_EQ(status.live.pending_results, 1u);
    // The poll that brought it asked for one ticket (4 − 1 pending, at most
    // max_tasks).
    auto polls = h.gw->exchanges(Endpoint::Leases);
    ASSERT_GE(polls.size(), 2u);
    EXPECT_EQ(polls[1].body["max_tasks"], 1);
}

// A checker package whose run takes `took` by the agent's (fake) clock.
class SlowCheckPackage final : public TaskPackage {
public:
    SlowCheckPackage(std::shared_ptr<test::FakeAgentClock> clock, std::chrono::milliseconds took)
        : clock_(std::move(clock)), took_(took) {}
    std::string_view id() const override { return "T-SLOWCHECK@1"; }
    std::optional<Package> package() const override { return std::nullopt; }
    bool enabled() const override { return true; }
    std::expected<void, TaskError> validate(const TaskTicket&) const override { return {}; }
    std::expected<RunOutput, TaskError> run(const TaskTicket&) const override {
        clock_->advance(took_);
        return RunOutput{std::string(64, 'b'), std::nullopt, nlohmann::json{{"slow", true}}};
    }

private:
    std::shared_ptr<test::FakeAgentClock> clock_;
    std::chrono::milliseconds took_;
};

// The gateway's time of a grant is paired with the instant it was read: a
// verification of 3 s before the tickets leaves a 2 s ticket expired and
// takes 3 s off a 10 s one (local lease 10 − 2 s margin − 3 s).
TEST(AgentLoop, TicketsOfAGrantAreTimedFromWhenTheGatewayTimeWasRead) {
    Harness h({.empty_poll_hold = 1000ms}, true);
    h.gw->always(Endpoint::Heartbeat,
                 Reply::json(200, R"({"next_heartbeat_s":30,"roles":{"provider":true,"checker":true}})"));
    h.gw->grant({.tickets = {ScriptedGateway::echo_ticket("t-late", 2s), ScriptedGateway::echo_ticket("t-long", 10s)},
                 .verifications = {verification_of("T-SLOWCHECK@1", "v-slow", 60s)}});
    auto fake = h.fake;
    h.start([fake](AgentContext& ctx) {
        std::vector<std::unique_ptr<TaskPackage>> packages;
        packages.push_back(std::make_unique<EchoPackage>());
        packages.push_back(std::make_unique<SlowCheckPackage>(fake, 3s));
        ctx.registry = std::make_shared<const PackageRegistry>(std::move(packages));
    });
    ASSERT_TRUE(h.node->wait_event("Task t-long leased \u00b7 lease 5 s", 10s)) << testing::PrintToString(h.events());
    EXPECT_TRUE(h.node->wait_event("Task t-late skipped \u00b7 lease already expired", 5s));
    EXPECT_EQ(h.gw->count(Endpoint::VerificationCommit), 1u);
    ASSERT_TRUE(h.node->wait_status([](const AgentStatus& s) { return s.live.submitted == 1; }, 10s));
    EXPECT_FALSE(h.gw->submitted("t-late"));
    EXPECT_TRUE(h.gw->submitted("t-long"));
    bool late_row = false;
    for (const auto& r : h.node->rows())
        if (r.id == "t-late") late_row = r.outcome == TaskOutcome::Skipped && r.code == "TN-3004";
    EXPECT_TRUE(late_row);
    EXPECT_THAT(h.gw->faults(), IsEmpty());
}

// ---- heartbeat and capabilities refresh refused -------------------------------------------------------------

TEST(AgentLoop, HeartbeatRateLimitedWaitsItsRetryAfterWithoutAFailure) {
    Harness h({.empty_poll_hold = 50ms}, /*fake_clock=*/true);
    Reply limited = Reply::problem(429, "E-RATE", "slow down");
    limited.headers.push_back({"Retry-After", "7"});
    h.gw->next(Endpoint::Heartbeat, limited);
    limited.headers.back().value = "600";
    h.gw->next(Endpoint::Heartbeat, limited);
    h.start();
    ASSERT_TRUE(h.gw->wait_for(Endpoint::Heartbeat, 3, 10s));
    auto beats = h.gw->exchanges(Endpoint::Heartbeat);
    // 7 s as asked; 600 s is held to the heartbeat's cap of 60 s.
    EXPECT_NEAR(gap_ms(beats[0], beats[1]), 7'000, stamp_slack_ms);
    EXPECT_NEAR(gap_ms(beats[1], beats[2]), 60'000, stamp_slack_ms);
    ASSERT_TRUE(h.node->wait_status([](const AgentStatus& s) { return s.live.heartbeats == 1; }, 10s));
    auto events = h.events();
    EXPECT_TRUE(test::has_line(events, "Heartbeat rate limited \u00b7 next in 7 s"));
    EXPECT_TRUE(test::has_line(events, "Heartbeat rate limited \u00b7 next in 60 s"));
    EXPECT_FALSE(test::has_line(events, "Heartbeat failed"));
    // Still within its run, still told to be online: no error was counted.
    EXPECT_EQ(h.node->status().live.errors, 0u);
    EXPECT_THAT(h.gw->faults(), IsEmpty());
}

// A refresh the gateway asks for in a heartbeat, answered with a failure, a
// rate limit or a refusal.
TEST(AgentLoop, CapabilitiesRefreshFailingRateLimitedAndRefused) {
    const std::string refresh = R"({"next_heartbeat_s":30,"commands":["refresh_capabilities"]})";
    struct Case {
        const char* what;
        Reply reply;
        std::string line;
    };
    Reply limited = Reply::problem(429, "E-RATE", "slow down");
    limited.headers.push_back({"Retry-After", "5"});
    std::vector<Case> cases = {
        {"failing", Reply::problem(503, "E-BUSY", "busy"),
         "Capabilities refresh failed \u00b7 will retry \u00b7 gateway refused the request (HTTP 503): busy"},
        {"rate limited", limited, "Capabilities rate limited \u00b7 retrying in 5 s"},
        {"refused", Reply::problem(403, "E-NODE-REVOKED", "revoked"), ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h({.empty_poll_hold = 50ms}, /*fake_clock=*/true);
        h.gw->next(Endpoint::Capabilities, Reply::json(200, R"({"accepted":true})"));  // the run's start
        h.gw->next(Endpoint::Capabilities, c.reply);
        h.gw->next(Endpoint::Heartbeat, Reply::json(200, refresh));
        h.start();
        ASSERT_TRUE(h.gw->wait_for(Endpoint::Capabilities, 2, 10s));
        if (c.line.empty()) {
            // An authentication refusal ends the run with its code.
            ASSERT_TRUE(h.node->wait_stopped(10s));
            EXPECT_EQ(h.node->status().phase, AgentPhase::Failed);
            EXPECT_EQ(h.node->status().error_code, "E-NODE-REVOKED");
            EXPECT_EQ(h.gw->exchanges().back().endpoint, Endpoint::Capabilities);
            continue;
        }
        ASSERT_TRUE(h.node->wait_event(c.line, 10s)) << testing::PrintToString(h.events());
        const std::size_t beats = h.gw->count(Endpoint::Heartbeat);
        if (c.reply.status == 429) {
            // Asked again once the wait is over, with no heartbeat between.
            h.fake->advance(6s);
            ASSERT_TRUE(h.gw->wait_for(Endpoint::Capabilities, 3, 10s));
            auto caps = h.gw->exchanges(Endpoint::Capabilities);
            EXPECT_GE(gap_ms(caps[1], caps[2]), 5'000 - stamp_slack_ms);
            EXPECT_EQ(h.gw->count(Endpoint::Heartbeat), beats);
        } else {
            // A failed refresh waits for the gateway to ask again: the next
            // heartbeat's pass goes on to a lease poll without one.
            h.fake->advance(31s);
            ASSERT_TRUE(h.gw->wait_for(Endpoint::Heartbeat, beats + 1, 10s));
            const std::size_t polls = h.gw->count(Endpoint::Leases);
            ASSERT_TRUE(h.gw->wait_for(Endpoint::Leases, polls + 1, 10s));
            EXPECT_EQ(h.gw->count(Endpoint::Capabilities), 2u);
        }
        EXPECT_EQ(h.node->status().phase, AgentPhase::Running);
    }
}

// ---- an idle node's polls ------------------------------------------------------------------------------------------

TEST(AgentLoop, IdlePollsFitBetweenHeartbeatsAndA429WaitsAtMostThirtySeconds) {
    Harness h({.empty_poll_hold = 50ms}, /*fake_clock=*/true);
    Reply limited = Reply::problem(429, "E-RATE", "slow down");
    limited.headers.push_back({"Retry-After", "120"});
    h.gw->next(Endpoint::Leases, limited);
    h.start();
    ASSERT_TRUE(h.gw->wait_for(Endpoint::Leases, 2, 10s));
    auto polls = h.gw->exchanges(Endpoint::Leases);
    // Right after the heartbeat the poll holds for 25 s (30 s to the next one).
    EXPECT_EQ(polls[0].body["wait_s"], 25);
    // Refused with Retry-After 120: the idle node waits 30 s, says nothing and
    // does not count it as a failure.
    EXPECT_NEAR(gap_ms(polls[0], polls[1]), 30'000, stamp_slack_ms);
    EXPECT_FALSE(test::has_line(h.events(), "Lease failed"));
    ASSERT_EQ(h.gw->count(Endpoint::Heartbeat), 2u);

    // 26 s later only 4 s are left to the heartbeat: the poll holds 4 s.
    ASSERT_TRUE(h.node->wait_status([](const AgentStatus& s) { return s.live.heartbeats == 2; }, 10s));
    h.fake->advance(26s);
    ASSERT_TRUE(h.gw->wait_until(
        [](const auto& log) {
            return std::ranges::any_of(log, [](const Exchange& x) {
                return x.endpoint == Endpoint::Leases && x.body.value("wait_s", -1) == 4;
            });
        },
        10s));
    // With half a second left the node sleeps instead of polling, then sends
    // the heartbeat: no poll ever asked to be held 0 s.
    h.fake->advance(3500ms);
    ASSERT_TRUE(h.gw->wait_for(Endpoint::Heartbeat, 3, 10s));
    auto beats = h.gw->exchanges(Endpoint::Heartbeat);
    EXPECT_NEAR(gap_ms(beats[1], beats[2]), 30'000, stamp_slack_ms);
    for (const auto& x : h.gw->exchanges(Endpoint::Leases)) EXPECT_NE(x.body["wait_s"], 0);
}
