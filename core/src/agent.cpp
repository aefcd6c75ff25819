/*
 * Assembles what one agent run needs and wraps it into a callable that can be started later. The
 * context is moved at each hand-over, from builder to entry to loop, so one owner holds it at a
 * time. A separate helper turns a node id into the path of the fraud-proof queue file.
 */
#include "agent.hpp"

#include <utility>

#include "profile.hpp"
#include "utf8_text.hpp"

namespace tolvek {

AgentSettings default_agent_settings(const Environment& env) {
    AgentSettings settings;
    if (auto dir = config_dir(env)) settings.fraud_proof_dir = *dir / "fraud-proofs";
    return settings;
}

AgentContext build_agent_context(std::string base_url, std::shared_ptr<const NodeSigningKey> key,
                                 std::string node_id, std::shared_ptr<BackgroundThreads> background_threads,
                                 const Environment& env) {
    GatewayClient client(std::move(base_url), std::move(key), std::move(node_id));
    if (background_threads) client.set_threads(std::move(background_threads));
    return AgentContext{
        std::move(client),
        std::make_shared<const PackageRegistry>(builtin_registry()),
        default_agent_settings(env),
        system_agent_clock(),
        system_random_source(),
    };
}

AgentOutcome agent_entry(AgentContext context, const AgentHooks& hooks, const AgentLoop& loop) {
    // Whether a parameter dies at the return or at the end of the caller's full expression is up
    // to the implementation; a local dies at the return.
    AgentContext owned = std::move(context);
    AgentOutcome outcome = loop(owned, hooks);
    return outcome;  // `owned` goes here; the registry when its last holder lets go
}

AgentEntry make_agent_entry(AgentContext context, AgentLoop loop) {
    // The call moves the captured context out, so an entry serves one run.
    return [context = std::move(context), loop = std::move(loop)](const AgentHooks& hooks) mutable {
        return agent_entry(std::move(context), hooks, loop);
    };
}

AgentEntry make_agent_entry(AgentContext context) { return make_agent_entry(std::move(context), &run_agent); }

std::filesystem::path fraud_proof_queue_path(const std::filesystem::path& folder, std::string_view node_id) {
    // Characters are Unicode scalar values; damaged sequences count as one
    // character each, as lossy decoding reads them.
    const std::string text = is_valid_utf8(node_id) ? std::string(node_id) : utf8_lossy(node_id);
    std::string stem;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        stem += keep ? static_cast<char>(c) : '_';
        // The lead byte gives the character's length, and valid UTF-8 keeps `i` on lead bytes:
        // "né.1" becomes "n__1".
        i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    }
    return folder / (stem + ".json");
}

}  // namespace tolvek
