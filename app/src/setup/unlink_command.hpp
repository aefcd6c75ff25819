// unlink_machine: the slow command that takes this machine off the network.
//
// In order: a machine without a node id fails with "This machine is not
// linked" and the agent is not touched; otherwise the agent is asked to
// stop and given up to 60 s (unlinking goes on either way); the gateway is
// asked to forget the machine (a 403 "E-NODE-NOT-LINKED" counts as already
// unlinked); then the node key is deleted and the profile cleared, each
// failure of those two becoming a warning in the reply. After that the
// agent's background threads get 5 s, any pause is lifted in memory and in
// "desktop.json", and the event log shows "Resuming" (when a pause was on)
// and "Unlinked · this machine no longer takes tasks".
//
// Any other gateway failure ends the command with "{message} ({code})"; the
// key, the profile and the pause then stay as they were, and the agent stays
// stopped. The agent is never started again here.
//
// Runs on the blocking pool; holds the settings lock only while it changes
// the pause and writes "desktop.json", and logs after releasing it.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app_state.hpp"
#include "gateway.hpp"
#include "key_store.hpp"

namespace tolvek::app {

inline constexpr std::string_view not_linked_text = "This machine is not linked";
inline constexpr std::string_view unlinked_line = "Unlinked · this machine no longer takes tasks";

struct UnlinkOptions {
    std::chrono::steady_clock::duration stop_timeout = tolvek::agent_stop_timeout;
    std::chrono::steady_clock::duration join_timeout = tolvek::background_join_timeout;
    // The node key store; empty: the machine's store for "node".
    std::function<std::unique_ptr<KeyStore>(const AppPlatform&)> open_key_store;
    GatewayClientOptions gateway;
};

// {"already": bool, "warnings": [text, ...]}, or the error text.
std::expected<std::string, std::string> unlink_machine(AppState& state, const UnlinkOptions& options = {});

}  // namespace tolvek::app
