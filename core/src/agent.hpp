// What one run of the agent owns: its context and its settings.
//
// A run (from `AgentControl::start_agent` until its thread ends) needs a
// gateway client of its own, the package registry, the agent's settings, and
// where time and chance come from (a clock and a random source, real by
// default). They travel together as `AgentContext`, built once per start by
// the node-starting code and wrapped, with the main loop, into the agent
// entry that the control handle carries to "tolvek-agent". Nothing in a
// context changes during its run; a new start builds a new one.
//
// Shared by reference count with other threads: the node key, the HTTP
// agent, the bandwidth throttle and the background-thread list of the client
// (with the lease-poll threads and the control handle), and the registry
// (read only, with the task worker). The rest is used on the agent thread
// only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_clock.hpp"
#include "control.hpp"
#include "environment.hpp"
#include "gateway.hpp"
#include "run_summary.hpp"
#include "runner.hpp"

namespace tolvek {

// The fixed settings of a run. There is no file or option for them: every
// run uses `default_agent_settings`.
struct AgentSettings {
    std::vector<std::string> task_groups{"tcore.cpu"};  // announced in the capabilities
    std::string region = "local";                        // announced in the capabilities
    // Folder of the fraud-proof queue file; none without a configuration
    // folder (the queue then lives in memory only).
    std::optional<std::filesystem::path> fraud_proof_dir;
    std::uint64_t heartbeat_cap_s = 30;  // 0 counts as 1
    std::uint64_t run_for_s = 0;         // 0: no limit
    std::uint32_t max_tasks = 1;         // tickets asked for per lease request
    bool net_probe = true;
};

// The defaults above, `fraud_proof_dir` being "fraud-proofs" in the
// configuration folder.
AgentSettings default_agent_settings(const Environment& env = process_environment());

struct AgentContext {
    GatewayClient client;
    std::shared_ptr<const PackageRegistry> registry;
    AgentSettings settings;
    std::shared_ptr<AgentClock> clock;
    std::shared_ptr<RandomSource> random;
};

// The agent's own gateway client and its context: base URL (trailing "/"
// removed), node id, the 10 s request and 35 s lease-poll timeouts, the
// node's user agent, the shared node key and process-wide throttle, and, as
// its background-thread list, the control handle's, so every lease-poll
// thread can be joined through the handle. The built-in registry, the
// default settings, the system clock and random source. Cannot fail.
AgentContext build_agent_context(std::string base_url, std::shared_ptr<const NodeSigningKey> key,
                                 std::string node_id, std::shared_ptr<BackgroundThreads> background_threads,
                                 const Environment& env = process_environment());

// The main loop of a run over its context.
using AgentLoop = std::function<AgentOutcome(AgentContext& context, const AgentHooks& hooks)>;

// The agent's own main loop (agent_loop.hpp): one run over the context,
// ending on a stop request, the run time or the failure that ended it.
AgentOutcome run_agent(AgentContext& context, const AgentHooks& hooks);

// Runs the loop over the context (consumed: destroyed before the outcome is
// given back) and gives its outcome unchanged.
AgentOutcome agent_entry(AgentContext context, const AgentHooks& hooks, const AgentLoop& loop);

// The agent entry owning the context: calling it runs `agent_entry`.
AgentEntry make_agent_entry(AgentContext context, AgentLoop loop);
// The same with the agent's own loop, `run_agent`.
AgentEntry make_agent_entry(AgentContext context);

// "{stem}.json" in the folder; the stem is the node id with every character
// other than A-Z, a-z, 0-9 and "-" replaced by one "_" (a multi-byte
// character by one "_"). Any node id gives a usable file name.
std::filesystem::path fraud_proof_queue_path(const std::filesystem::path& folder, std::string_view node_id);

}  // namespace tolvek
