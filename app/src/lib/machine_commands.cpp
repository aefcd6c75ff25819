// Who this machine is, and linking it to the user's Tolvek ID.
//
// The two link commands make one request of at most the link client's 20 s
// each, on the calling thread; the pending-link lock is held only to copy or
// replace the pending link, never across a request.
#include <utility>

#include "command_bodies.hpp"
#include "crypto.hpp"
#include "json.hpp"
#include "key_store.hpp"
#include "link.hpp"
#include "node_control.hpp"

namespace tolvek::app {

namespace {

struct LinkResult {
    std::string link_id;
    std::string status;
    std::string message;
    std::optional<std::string> node_id;
};

}  // namespace

}  // namespace tolvek::app

template <>
struct tolvek::json::record<tolvek::app::LinkResult> {
    static constexpr std::string_view name = "LinkResult";
    static constexpr auto members = std::to_array<Member<app::LinkResult>>({
        field<&app::LinkResult::link_id>("link_id"),
        field<&app::LinkResult::status>("status"),
        field<&app::LinkResult::message>("message"),
        field<&app::LinkResult::node_id>("node_id"),
    });
};

namespace tolvek::app {

namespace {

std::string link_result_json(const LinkResult& result) { return json::to_compact(result); }

// The roles the machine object reports, by the first rule that applies:
// not linked; stored roles; a checker's node id; a provider.
std::pair<bool, std::optional<bool>> reported_roles(const Profile& profile) {
    if (!profile.node_id) return {false, std::nullopt};
    if (profile.roles) return {profile.roles->provider, profile.roles->checker};
    if (profile.node_id->starts_with("chk-")) return {false, true};
    return {true, std::nullopt};
}

}  // namespace

CommandResult machine_command(const CommandArgs&, const AppHandle& app) {
    const AppPlatform& platform = app.state->platform();
    Profile profile = load_machine_profile(platform);
    std::string gateway = app_gateway_url(platform, profile);
    auto [provider, checker] = reported_roles(profile);
    json::Writer w;
    w.begin_object();
    w.key("linked");
    w.boolean(profile.node_id.has_value());
    w.key("node_id");
    if (profile.node_id) w.string(*profile.node_id);
    else w.null();
    w.key("provider");
    w.boolean(provider);
    w.key("checker");
    if (checker) w.boolean(*checker);
    else w.null();
    w.key("gateway");
    w.string(gateway);
    w.end_object();
    return w.take();
}

CommandResult node_identity_command(const CommandArgs&, const AppHandle& app) {
    auto key = load_node_key(app.state->platform());
    if (!key) return std::unexpected(std::move(key.error()));
    const Ed25519PublicKey& public_key = (*key)->public_key();
    json::Writer w;
    w.begin_object();
    w.key("node_public_key");
    w.string(base64_encode(public_key));
    w.key("key_fingerprint");
    w.string(key_fingerprint(public_key));
    w.end_object();
    return w.take();
}

CommandResult link_with_code_command(const CommandArgs& args, const AppHandle& app) {
    auto code = args.text("code");
    if (!code) return std::unexpected(std::move(code.error()));
    auto provider = args.flag("provider");
    if (!provider) return std::unexpected(std::move(provider.error()));
    auto checker = args.flag("checker");
    if (!checker) return std::unexpected(std::move(checker.error()));

    const AppPlatform& platform = app.state->platform();
    auto key = load_node_key(platform);
    if (!key) return std::unexpected(std::move(key.error()));
    auto request = build_link_request((*key)->public_key(), LinkMethod::Code, *code, *provider, *checker,
                                      platform.system_facts());
    if (!request) return std::unexpected(link_failure_text(request.error()));
    LinkClient client(app_gateway_url(platform, load_machine_profile(platform)));
    auto reply = client.request_link(**key, *request);
    if (!reply) return std::unexpected(link_failure_text(reply.error()));

    app.state->set_pending_link(PendingLink{reply->link_id, *provider, *checker});
    // Only link_poll saves the profile, even when the gateway confirms at once.
    return link_result_json({reply->link_id, reply->status, std::string(link_status_text(*reply)), std::nullopt});
}

CommandResult link_poll_command(const CommandArgs& args, const AppHandle& app) {
    auto link_id = args.text("linkId");
    if (!link_id) return std::unexpected(std::move(link_id.error()));

    const AppPlatform& platform = app.state->platform();
    std::string gateway = app_gateway_url(platform, load_machine_profile(platform));
    auto status = LinkClient(gateway).link_status(*link_id);
    if (!status) return std::unexpected(link_failure_text(status.error()));

    std::optional<Roles> requested;
    if (auto pending = app.state->pending_link(); pending && pending->link_id == *link_id)
        requested = Roles{pending->provider, pending->checker};

    std::string failure;
    if (auto path = machine_profile_path(platform)) {
        ProfileFile store(std::move(*path));
        auto finished = finish_link(store, *status, gateway, requested, [&] { return platform.now_ms(); });
        if (finished)
            return link_result_json(
                {status->link_id, status->status, std::string(link_status_text(*status)), std::move(*finished)});
        failure = message(finished.error());
    } else {
        failure = std::move(path.error());
    }

    // The gateway linked the machine but this machine could not keep the
    // profile: ask the gateway to forget it again.
    if (status->status == "confirmed" && status->node_id) {
        auto key = load_node_key(platform);
        if (!key) return std::unexpected(std::move(key.error()));
        return std::unexpected(undo_link(gateway, std::move(*key), *status->node_id, failure));
    }
    return std::unexpected(std::move(failure));
}

}  // namespace tolvek::app
