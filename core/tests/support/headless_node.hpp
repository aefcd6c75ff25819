// A node without a window, for tests: it does what the desktop app does to
// start the node — load the machine profile ("This machine is not linked
// yet" without one), take the run lock, choose the gateway base URL
// (`TOLVEK_GATEWAY_URL`, else the profile's), load the node key from its
// store, build the agent's context and start the agent with its run lock and
// roles watch — and then lets the test watch the status, the event lines and
// the task rows, waiting on them with deadlines.
//
//   test::LinkedFolder folder(seed, "node-1", gw.base_url());
//   auto node = test::HeadlessNode::start(folder.env(), [](AgentContext& c) { c.settings.net_probe = false; });
//   ASSERT_TRUE(node) << node.error();
//   EXPECT_TRUE((*node)->wait_event("Task t-1 done", 10s));
//
// Destroying the node stops the agent (waiting up to 60 s) and joins its
// background threads.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent.hpp"
#include "control.hpp"
#include "environment.hpp"
#include "support/scratch.hpp"

namespace tolvek::test {

// A configuration folder holding a linked machine: the profile with the node
// id (and, when given, the gateway URL) and the node key in its file. The
// environment points the node at the folder, keeps the key in the file, and
// names the gateway in `TOLVEK_GATEWAY_URL` when one is given.
class LinkedFolder {
public:
    LinkedFolder(const Ed25519Seed& seed, std::string node_id, std::string gateway_url);

    const std::filesystem::path& path() const noexcept { return dir_.path(); }
    const FixedEnvironment& env() const noexcept { return env_; }
    FixedEnvironment& env() noexcept { return env_; }
    const std::string& node_id() const noexcept { return node_id_; }

private:
    ScratchDir dir_;
    std::string node_id_;
    FixedEnvironment env_;
};

class HeadlessNode {
public:
    using Adjust = std::function<void(AgentContext&)>;

    // Starts the node; `adjust` may change the context before the agent
    // starts (settings, clock, registry). The message says what failed.
    static std::expected<std::unique_ptr<HeadlessNode>, std::string> start(const Environment& env,
                                                                           Adjust adjust = {},
                                                                           AgentControlOptions control = {});
    ~HeadlessNode();
    HeadlessNode(const HeadlessNode&) = delete;
    HeadlessNode& operator=(const HeadlessNode&) = delete;

    AgentControl& control() noexcept { return *control_; }
    AgentStatus status() const { return control_->status_snapshot(); }
    std::vector<std::string> events() const;
    std::vector<TaskRow> rows() const;

    // Waits until the condition holds (true) or the time runs out.
    bool wait_status(const std::function<bool(const AgentStatus&)>& condition, std::chrono::milliseconds timeout) const;
    // Waits for an event line that contains `text`.
    bool wait_event(std::string_view text, std::chrono::milliseconds timeout) const;
    // Waits until the agent's run has ended.
    bool wait_stopped(std::chrono::milliseconds timeout) const;
    // Asks the agent to stop and waits for it.
    bool stop(std::chrono::milliseconds timeout);

    // How the run ended (its summary with the diagnostic lines, or the
    // failure); none while it runs.
    std::optional<AgentOutcome> outcome() const;
    // Every status the agent published, in order.
    std::vector<LiveStatus> published() const;

private:
    struct Seen;
    HeadlessNode(std::shared_ptr<AgentControl> control, std::shared_ptr<Seen> seen)
        : control_(std::move(control)), seen_(std::move(seen)) {}
    std::shared_ptr<AgentControl> control_;
    std::shared_ptr<Seen> seen_;
};

// Whether one of the lines contains `text`.
bool has_line(const std::vector<std::string>& lines, std::string_view text);

}  // namespace tolvek::test
