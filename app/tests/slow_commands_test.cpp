// The slow commands through the real dispatcher and blocking pool, with the
// real agent against the scripted loopback gateway and real files: unlinking
// (already unlinked, gateway down, key that cannot be removed), and a slow
// command that does not hold up the fast ones.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "app_fixture.hpp"
#include "agent.hpp"
#include "desktop.hpp"
#include "gateway_heartbeat.hpp"
#include "key_store.hpp"
#include "node_control.hpp"
#include "profile.hpp"
#include "setup_commands.hpp"
#include "support/scratch.hpp"
#include "support/scripted_gateway.hpp"
#include "unlink_command.hpp"
#include "support/waiting.hpp"
#include "update_ctl.hpp"
#include "update_fakes.hpp"

namespace tolvek::app {
namespace {

using namespace std::chrono_literals;
using tolvek::test::Reply;
using tolvek::test::ScriptedGateway;
using tolvek::test::eventually;

constexpr std::string_view self_path = "/v1/node-gateway/self";

// The agent's main loop as far as these tests need it: one signed heartbeat
// through the run's own gateway client, then online until asked to stop.
AgentOutcome heartbeat_then_idle(AgentContext& context, const AgentHooks& hooks) {
    auto ack = context.client.post_heartbeat(HeartbeatRequest{});
    if (!ack) return std::unexpected(ack.error());
    return app::test::online_until_stopped(hooks);
}

AppPlatform heartbeat_agent() {
    AppPlatform platform;
    platform.agent_loop = heartbeat_then_idle;
    return platform;
}

// A linked machine whose gateway is the scripted one, with the real
// dispatcher over the blocking pool.
class LinkedApp {
public:
    // The steps depend on each other. The key comes first because the scripted gateway checks
    // signatures against its public half, the gateway must exist before its address can be set,
    // and the dispatcher is built last, over the finished handle. TOLVEK_GATEWAY_URL takes
    // precedence over the address in the profile, so the profile can name an unused host, and a
    // test can later redirect the node by changing the variable alone.
    explicit LinkedApp(std::string node_id = "node-1") : node_id_(std::move(node_id)) {
        key_ = load_node_key(app.state().platform()).value();
        gateway = std::make_unique<ScriptedGateway>(
            ScriptedGateway::Options{.node_key = key_->public_key(), .node_id = node_id_});
        app.env.set("TOLVEK_GATEWAY_URL", gateway->base_url());
        EXPECT_TRUE(ProfileFile(profile_file()).save({.node_id = node_id_, .gateway_url = "https://unused.example"}));
        app.dispatcher = std::make_unique<AppDispatcher>(app.handle, blocking_pool_runner());
    }

    std::filesystem::path profile_file() const { return app.config() / "profile-node.json"; }
    std::filesystem::path key_file() const { return app.keys() / "node-node.key"; }
    // A file that cannot be loaded reads as an empty profile, so "no node id" holds both for a
    // cleared file and for a missing one.
    Profile profile() const { return ProfileFile(profile_file()).load().value_or(Profile{}); }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& l : app.state().control().events_after(0)) out.push_back(l.text);
        return out;
    }
    // A request shows up here once it has arrived, even while its reply is still being held back;
    // the slow unlink test relies on that.
    std::vector<tolvek::test::RecordedRequest> deletes() const {
        std::vector<tolvek::test::RecordedRequest> out;
        for (auto& r : gateway->http().requests())
            if (r.method == "DELETE" && r.path == self_path) out.push_back(r);
        return out;
    }

    // Declared before the gateway, so it is ready when the constructor body loads the key, and on
    // destruction it goes after the gateway.
    app::test::TestApp app{std::nullopt, heartbeat_agent()};
    std::unique_ptr<ScriptedGateway> gateway;

    // An ok from agent_start alone does not show that the run has reached the gateway, so this
    // also waits up to 20 seconds for the first heartbeat, which the agent loop sends before it
    // goes idle.
    void start_agent() {
        auto started = app.call("agent_start");
        ASSERT_TRUE(started && started->ok) << (started ? started->body : "not taken");
        ASSERT_TRUE(gateway->wait_for(tolvek::test::Endpoint::Heartbeat, 1, 20s))
            << agent_status_json(app.state().control().status_snapshot()) << "\n"
            << ::testing::PrintToString(lines());
    }

private:
    std::string node_id_;
    std::shared_ptr<const NodeSigningKey> key_;
};

TEST(UnlinkMachine, AlreadyUnlinkedAtTheGatewayClearsKeyProfileAndPause) {
    LinkedApp linked;
    // The reply is queued for DELETE on this path, so the heartbeat is not answered with it. The
    // 403 with E-NODE-NOT-LINKED has to be taken as "already done": the command succeeds with
    // already true and clears the local side as after a normal unlink.
    linked.gateway->http().queue("DELETE", std::string(self_path),
                                 Reply::problem(403, "E-NODE-NOT-LINKED", "this node is not linked"));
    linked.start_agent();
    auto paused = linked.app.call("agent_pause_for", R"({"minutes":60})");
    ASSERT_TRUE(paused && paused->ok) << (paused ? paused->body : "");
    ASSERT_TRUE(std::filesystem::exists(linked.key_file()));

    auto reply = linked.app.call("unlink_machine");
    ASSERT_TRUE(reply.has_value());
    ASSERT_TRUE(reply->ok) << reply->body;
    EXPECT_EQ(reply->body, R"({"already":true,"warnings":[]})");

    // The request was signed by the node and named it.
    auto sent = linked.deletes();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].signature, tolvek::test::SignatureVerdict::Valid) << sent[0].signature_detail;
    ASSERT_NE(sent[0].header("Tolvek-Node-Id"), nullptr);
    EXPECT_EQ(*sent[0].header("Tolvek-Node-Id"), "node-1");

    EXPECT_FALSE(linked.profile().node_id.has_value());
    EXPECT_FALSE(std::filesystem::exists(linked.key_file()));
    EXPECT_EQ(linked.app.state().control().status_snapshot().phase, AgentPhase::Stopped);
    EXPECT_FALSE(linked.app.state().control().pause_requested());
    EXPECT_FALSE(linked.app.state().settings().paused);
    EXPECT_FALSE(linked.app.state().settings().pause_until_ms.has_value());
    // Loading the file again shows that the cleared pause was also saved, not just dropped from
    // memory, so it cannot come back from the file at the next start.
    auto saved = load_desktop_settings(linked.app.config() / "desktop.json");
    EXPECT_FALSE(saved.paused);
    EXPECT_FALSE(saved.pause_until_ms.has_value());

    auto lines = linked.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Resuming");
    EXPECT_EQ(lines.back(), "Unlinked · this machine no longer takes tasks");

    // Nothing to start any more.
    auto again = linked.app.call("agent_start");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->body, "This machine is not linked yet");
}

TEST(UnlinkMachine, GatewayDownKeepsTheMachineLinkedAndStartable) {
    LinkedApp linked;
    linked.start_agent();
    const std::string key_before = tolvek::test::read_file(linked.key_file());
    const std::string profile_before = tolvek::test::read_file(linked.profile_file());
    // A loopback port nobody listens on.
    linked.app.env.set("TOLVEK_GATEWAY_URL", "http://127.0.0.1:1");

    auto reply = linked.app.call("unlink_machine");
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(reply->ok);
    EXPECT_TRUE(reply->body.ends_with(" (TN-2001)")) << reply->body;

    EXPECT_EQ(tolvek::test::read_file(linked.key_file()), key_before);
    EXPECT_EQ(tolvek::test::read_file(linked.profile_file()), profile_before);
    // The agent is stopped even though the unlink failed, and it stays so until it is asked to
    // start. The key and profile are still whole, so the start below needs no new link.
    EXPECT_EQ(linked.app.state().control().status_snapshot().phase, AgentPhase::Stopped);
    EXPECT_NE(linked.lines().back(), "Unlinked · this machine no longer takes tasks");

    // The node starts again (its run lock was released with the run).
    linked.app.env.set("TOLVEK_GATEWAY_URL", linked.gateway->base_url());
    auto started = linked.app.call("agent_start");
    ASSERT_TRUE(started && started->ok) << (started ? started->body : "");
    linked.app.state().control().request_stop();
    EXPECT_TRUE(linked.app.state().control().stop_and_wait(20s));
}

TEST(UnlinkMachine, UnlinkedMachineIsRefusedAndTheAgentUntouched) {
    LinkedApp linked;
    linked.start_agent();
    // The link is taken out of the profile while the agent is running. The command must look at
    // the profile before it stops the agent or sends anything: no DELETE arrives and the phase is
    // not Stopped.
    ASSERT_TRUE(ProfileFile(linked.profile_file()).save(Profile{}).has_value());
    auto reply = linked.app.call("unlink_machine");
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->body, "This machine is not linked");
    EXPECT_TRUE(linked.deletes().empty());
    EXPECT_NE(linked.app.state().control().status_snapshot().phase, AgentPhase::Stopped);
    linked.app.state().control().request_stop();
    EXPECT_TRUE(linked.app.state().control().stop_and_wait(20s));
}

// A key store whose delete fails.
class StuckKeyStore final : public KeyStore {
public:
    explicit StuckKeyStore(std::unique_ptr<KeyStore> inner) : inner_(std::move(inner)) {}
    std::expected<std::optional<NodeKeySeed>, KeyStoreError> load() override { return inner_->load(); }
    std::expected<void, KeyStoreError> store(const NodeKeySeed& seed) override { return inner_->store(seed); }
    // Removal fails without touching the inner store, so the key file stays where it is, while
    // loading and storing still reach the real store.
    std::expected<void, KeyStoreError> remove() override {
        return std::unexpected(KeyStoreError{KeyStoreError::Unavailable{"the keyring is locked"}});
    }

private:
    std::unique_ptr<KeyStore> inner_;
};

TEST(UnlinkMachine, KeyThatCannotBeRemovedIsAWarning) {
    LinkedApp linked;
    linked.gateway->http().queue("DELETE", std::string(self_path), Reply::empty(204));
    UnlinkOptions options;
    options.open_key_store = [](const AppPlatform& p) -> std::unique_ptr<KeyStore> {
        return std::make_unique<StuckKeyStore>(std::unique_ptr<KeyStore>(
            new NodeKeyStore(open_node_key_store("node", p.environment(), p.system_facts()))));
    };
    // Calling unlink_machine directly lets the test pass its own key store opener; a command
    // dispatched by name carries only JSON arguments.
    auto reply = unlink_machine(linked.app.state(), options);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    auto doc = nlohmann::json::parse(*reply);
    EXPECT_EQ(doc["already"], false);
    // The gateway accepted the unlink, so a key that stays behind does not turn it into a failure:
    // the profile still loses its node id, and the leftover key is reported as the only warning.
    ASSERT_EQ(doc["warnings"].size(), 1u);
    EXPECT_TRUE(doc["warnings"][0].get<std::string>().starts_with(
        "could not remove the node key from the OS key store: "))
        << doc.dump();
    EXPECT_TRUE(std::filesystem::exists(linked.key_file()));
    EXPECT_FALSE(linked.profile().node_id.has_value());
    // No pause was on: no "Resuming".
    for (const auto& line : linked.lines()) EXPECT_NE(line, "Resuming");
}

TEST(SlowCommands, SlowUnlinkDoesNotDelayAgentStatus) {
    LinkedApp linked;
    Reply slow = Reply::empty(204);
    slow.delay = 5s;
    linked.gateway->http().queue("DELETE", std::string(self_path), slow);

    // The promise is shared because std::promise cannot be copied and the callback may run after
    // dispatch has returned.
    auto unlinked = std::make_shared<std::promise<app::test::Answer>>();
    auto unlink_answer = unlinked->get_future();
    CommandCall call{"unlink_machine", "{}", ReplyChannel("unlink_machine", [unlinked](CommandReply r) {
                         unlinked->set_value({r.ok, r.body});
                     })};
    // Dispatching directly does not wait for the answer, where app.call would, leaving no chance
    // to ask for the status meanwhile.
    ASSERT_TRUE(linked.app.dispatcher->dispatch(call));
    // The gateway is holding the unlink now.
    ASSERT_TRUE(eventually([&] { return !linked.deletes().empty(); }));

    auto status = linked.app.call("agent_status");
    ASSERT_TRUE(status && status->ok);
    EXPECT_TRUE(status->body.starts_with(R"({"phase":)")) << status->body;
    // A wait of zero only asks whether the answer is there. It must still be missing: with the
    // reply held for 5 seconds, an agent_status queued behind the unlink would return only after
    // it.
    EXPECT_EQ(unlink_answer.wait_for(0s), std::future_status::timeout) << "agent_status waited for the unlink";

    ASSERT_EQ(unlink_answer.wait_for(30s), std::future_status::ready);
    auto answer = unlink_answer.get();
    EXPECT_TRUE(answer.ok) << answer.body;
}


TEST(UpdateRestart, RefusesWithoutAReadyUpdateAndStartsTheInstallOtherwise) {
    app::test::TestApp app;
    // Each call puts the given objects into the handle and builds a new dispatcher over it, so the
    // request runs against exactly those. value() throws if the command is not taken at all.
    auto restart = [&](std::shared_ptr<UpdateCtl> ctl, std::shared_ptr<UpdateAppHooks> hooks) {
        app.handle.update = std::move(ctl);
        app.handle.update_hooks = std::move(hooks);
        app.dispatcher = std::make_unique<AppDispatcher>(app.handle, blocking_pool_runner());
        return app.call("update_restart").value();
    };
    auto calls = std::make_shared<app::test::UpdateCalls>();
    auto hooks = std::make_shared<app::test::FakeHooks>(calls, std::make_shared<app::test::FakeAgent>(calls));

    EXPECT_EQ(restart(nullptr, hooks).body, "Updates are not available on this device");
    EXPECT_EQ(restart(std::make_shared<UpdateCtl>(), hooks).body, "Updates are not available on this device");

    const auto updates = app.scratch / "updates";
    std::filesystem::create_directories(updates);
    InstallEnv env;
    env.appimage = app.scratch / "Tolvek_Node.AppImage";
    auto updater = std::make_shared<Updater>(updates, std::string(56, 'A'), "linux-x64", "2.1.0", env);
    auto ctl = std::make_shared<UpdateCtl>(updater);
    auto answer = restart(ctl, hooks);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.body, "No update is ready to install");

    // A prepared update whose installer is not there: the install thread
    // starts, refuses it and says so in the log.
    updater->with_lock([&](Updater::Locked& locked) {
        // The prepared update and the state are set under one lock, so that no thread using the
        // lock sees a ready state without its update.
        locked.prepared = ReadyUpdate{updates / "missing.AppImage", "2.2.0",
                                      InstallPlan{InstallPlan::AppImage{*env.appimage}}, false};
        locked.state = UpdateState{UpdateState::Ready{"2.2.0", false, std::nullopt, std::nullopt, false}};
    });
    answer = restart(ctl, hooks);
    EXPECT_TRUE(answer.ok) << answer.body;
    // An ok with null says only that the install was started. Its failure comes later, from
    // another thread, through the log, hence the polling below.
    EXPECT_EQ(answer.body, "null");
    EXPECT_TRUE(eventually([&] {
        for (const auto& c : calls->seen())
            if (c.starts_with("log Update not installed")) return true;
        return false;
    })) << ::testing::PrintToString(calls->seen());
    // A failed install must clear the flag, or later requests would find an install under way. The
    // wait also keeps this first install from resetting the flag after the next step has set it by
    // hand.
    EXPECT_TRUE(eventually([&] { return !ctl->installing.load(); }));

    // During an install a further request answers null: the thread it
    // starts finds the install under way and returns.
    updater->with_lock([&](Updater::Locked& locked) {
        locked.prepared = ReadyUpdate{updates / "missing.AppImage", "2.2.0",
                                      InstallPlan{InstallPlan::AppImage{*env.appimage}}, false};
        locked.state = UpdateState{UpdateState::Installing{"2.2.0"}};
    });
    ctl->installing.store(true);
    answer = restart(ctl, hooks);
    EXPECT_TRUE(answer.ok) << answer.body;
    EXPECT_EQ(answer.body, "null");
    // The request that found an install under way must leave the flag alone, as it belongs to the
    // install that set it.
    EXPECT_TRUE(ctl->installing.load());
}

}  // namespace
}  // namespace tolvek::app
