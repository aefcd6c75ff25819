/*
 * Unlinks the machine in one pass that gathers everything the change needs before making it. The
 * profile gives the node id and the gateway URL, which together with the node key make the client;
 * the client, the key store and the profile file then go to unlink_node, which does the unlinking
 * itself. An error up to that point returns early, with the pause settings untouched. Only after
 * it succeeds are the background threads joined and the pause cleared, both in the agent control
 * and in the saved settings.
 */
#include "unlink_command.hpp"

#include <optional>
#include <utility>

#include "desktop.hpp"
#include "node_control.hpp"
#include "errors.hpp"
#include "json.hpp"
#include "link.hpp"
#include "profile.hpp"

namespace tolvek::app {

std::expected<std::string, std::string> unlink_machine(AppState& state, const UnlinkOptions& options) {
    const AppPlatform& platform = state.platform();
    const Environment& env = platform.environment();
    AgentControl& control = state.control();

    const Profile profile = load_machine_profile(platform);
    if (!profile.node_id) return std::unexpected(std::string(not_linked_text));
    const std::string node_id = *profile.node_id;

    // Unlinking goes on even when the agent has not ended in time.
    control.request_stop();
    (void)control.stop_and_wait(options.stop_timeout);

    const std::string base_url = app_gateway_url(platform, profile);
    // The key has to be read before unlink_node runs, because that call deletes the stored one. A
    // return from here on leaves the agent stopped.
    auto key = load_node_key(platform);
    if (!key) return std::unexpected(std::move(key.error()));
    GatewayClient client(base_url, std::move(*key), node_id, options.gateway);

    std::unique_ptr<KeyStore> keys =
        options.open_key_store ? options.open_key_store(platform)
                               : std::unique_ptr<KeyStore>(
                                     new NodeKeyStore(open_node_key_store("node", env, platform.system_facts())));
    auto path = machine_profile_path(platform);
    if (!path) return std::unexpected(std::move(path.error()));
    ProfileFile profiles(*path);

    auto outcome = unlink_node(client, *keys, profiles);
    if (!outcome) {
        std::string text = message(outcome.error());
        text += " (";
        text += gateway_error_code(outcome.error());
        text += ")";
        return std::unexpected(std::move(text));
    }
    // Lets go of the key store now; otherwise it would stay open through the join and the settings
    // write below.
    keys.reset();

    (void)control.join_background_threads(options.join_timeout);
    // The flag is swapped under the settings lock, as a pause is, so a pause
    // asked for meanwhile leaves the flag and "desktop.json" agreeing.
    bool was_paused = false;
    state.with_settings([&](DesktopSettings& settings) {
        // The exchange reads the old flag and clears it in one step, so the "Resuming" line
        // matches the pause that was really lifted.
        was_paused = control.exchange_pause(false);
        settings.paused = false;
        settings.pause_until_ms.reset();
        // Saving is best effort: with no path or a failed write, the pause is still lifted in
        // memory and the command still succeeds.
        if (auto file = desktop_settings_path(config_dir(env))) (void)save_desktop_settings(settings, *file);
    });
    if (was_paused) control.log_event("Resuming");
    control.log_event(unlinked_line);

    // A first unlink without trouble gives {"already":false,"warnings":[]}.
    json::Writer w;
    w.begin_object();
    w.key("already");
    w.boolean(outcome->already);
    w.key("warnings");
    json::write_value(w, outcome->warnings);
    w.end_object();
    return w.take();
}

}  // namespace tolvek::app
