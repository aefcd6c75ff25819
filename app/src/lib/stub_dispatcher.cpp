/*
 * Answers the one command it knows from the stored profile and the environment, building a JSON
 * object and sending it through the call's own reply.
 */
#include "stub_dispatcher.hpp"

#include <nlohmann/json.hpp>

#include "environment.hpp"
#include "gateway.hpp"
#include "profile.hpp"

namespace tolvek::app {

bool StubDispatcher::dispatch(CommandCall& call) {
    // False leaves the call without a reply from here.
    if (call.name != "machine") return false;
    Profile profile;
    const Environment& env = process_environment();
    // Without a path or a loadable file the default profile stays, and the answer is still sent.
    if (auto path = profile_path("node", env)) {
        if (auto loaded = ProfileFile(*path).load()) profile = *loaded;
    }
    nlohmann::ordered_json reply;
    bool linked = profile.node_id.has_value();
    bool checker_id = linked && profile.node_id->starts_with("chk-");
    reply["linked"] = linked;
    reply["node_id"] = linked ? nlohmann::ordered_json(*profile.node_id) : nlohmann::ordered_json(nullptr);
    if (profile.roles) {
        reply["provider"] = profile.roles->provider;
        reply["checker"] = profile.roles->checker;
    } else {
        // Roles not recorded are derived from the id: "chk-7" gives provider false and checker
        // true, another id gives true and null, no id gives false and null.
        reply["provider"] = linked && !checker_id;
        reply["checker"] = checker_id ? nlohmann::ordered_json(true) : nlohmann::ordered_json(nullptr);
    }
    reply["gateway"] = gateway_base_url(env.get("TOLVEK_GATEWAY_URL"), profile);
    call.reply.send(CommandReply::value(reply.dump()));
    return true;
}

}  // namespace tolvek::app
