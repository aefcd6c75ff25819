/*
 * Carries out starting, pausing and resuming the node and opening companion pages, reading the
 * profile and gateway afresh on each call that needs them. A start gathers profile, run lock, key
 * and context in that order, then wraps them into one entry that the agent control runs. Both
 * pause routines change the agent's flag, the settings in memory and the file under one settings
 * lock, and log afterwards. Opening a page turns its key into a URL, which goes to the platform's
 * own opener if it has one, else to a child process.
 */
#include "node_control.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "agent.hpp"
#include "child_process.hpp"
#include "companion.hpp"
#include "desktop.hpp"
#include "errors.hpp"
#include "key_store.hpp"
#include "utf8_text.hpp"

namespace tolvek::app {

namespace {

constexpr std::string_view pausing_line = "Pausing · running tasks finish first";
constexpr std::string_view resuming_line = "Resuming";

std::string no_config_dir_text() { return message(ProfileError{ProfileError::NoConfigDir{}}); }

// Writes the settings to "desktop.json"; called with the settings lock held.
std::expected<void, std::string> save_settings_locked(const AppPlatform& platform, const DesktopSettings& settings) {
    auto path = desktop_settings_path(config_dir(platform.environment()));
    if (!path) return std::unexpected(message(path.error()));
    if (auto saved = save_desktop_settings(settings, *path); !saved) return std::unexpected(message(saved.error()));
    return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> machine_profile_path(const AppPlatform& platform) {
    auto path = profile_path(node_key_name, platform.environment());
    if (!path) return std::unexpected(message(path.error()));
    return std::move(*path);
}

Profile load_machine_profile(const AppPlatform& platform) {
    auto path = machine_profile_path(platform);
    if (!path) return {};
    auto profile = ProfileFile(*path).load();
    if (!profile) return {};
    return std::move(*profile);
}

std::expected<std::shared_ptr<const NodeSigningKey>, std::string> load_node_key(const AppPlatform& platform) {
    NodeKeyStore store = open_node_key_store(node_key_name, platform.environment(), platform.system_facts());
    auto pair = load_or_create_node_key(store);
    if (!pair) return std::unexpected(message(pair.error()));
    return std::make_shared<const NodeSigningKey>(pair->seed());
}

std::string app_gateway_url(const AppPlatform& platform, const Profile& profile) {
    std::optional<std::string> variable = platform.environment().get("TOLVEK_GATEWAY_URL");
    if (variable && !is_valid_utf8(*variable)) variable.reset();
    return gateway_base_url(variable, profile);
}

std::expected<void, std::string> start_node(AppState& state) {
    const AppPlatform& platform = state.platform();
    Profile profile = load_machine_profile(platform);
    // A damaged or unreadable profile loads as the empty one, so it ends here with the same text
    // as a machine that was never linked.
    if (!profile.node_id) return std::unexpected(std::string("This machine is not linked yet"));
    std::string node_id = *profile.node_id;

    auto folder = config_dir(platform.environment());
    if (!folder) return std::unexpected(no_config_dir_text());

    // Taken before the key is loaded, because loading may create and store one: a start refused by
    // the lock leaves the key store untouched.
    auto lock = acquire_run_lock(*folder, node_id);
    if (!lock) {
        // A lock held by another run gets TN-3005, every other lock failure TN-1202.
        const char* code = std::holds_alternative<RunLockError::AlreadyRunning>(lock.error().value) ? "TN-3005"
                                                                                                    : "TN-1202";
        return std::unexpected(message(lock.error()) + " (" + code + ")");
    }
    // From here on every early return closes the lock file with `lock`.
    auto path = machine_profile_path(platform);
    if (!path) return std::unexpected(std::move(path.error()));
    std::string base_url = app_gateway_url(platform, profile);
    auto key = load_node_key(platform);
    if (!key) return std::unexpected(std::move(key.error()));

    AgentContext context = build_agent_context(std::move(base_url), std::move(*key), node_id,
                                               state.control().background_threads(), platform.environment());
    AgentEntry entry = platform.agent_loop ? make_agent_entry(std::move(context), platform.agent_loop)
                                           : make_agent_entry(std::move(context));
    entry = with_roles_watch(std::move(entry), std::make_unique<ProfileFile>(std::move(*path)));
    // This wrapper goes on last and so encloses the roles watch and the loop: the lock is let go
    // only after both are done. The entry now owns the lock.
    entry = run_then_release_lock(std::move(*lock), std::move(entry));

    auto started = state.control().start_agent(std::move(entry));
    if (!started) return std::unexpected(agent_start_error_message(started.error()));
    return {};
}

std::expected<void, std::string> set_paused(AppState& state, bool paused, std::optional<u128> until) {
    bool was_paused = false;
    auto saved = state.with_settings([&](DesktopSettings& settings) {
        // The swap returns the old flag, which decides whether a line is logged. Pausing an
        // already paused node gives true for true: no line, but the end time below is still
        // replaced.
        was_paused = state.control().exchange_pause(paused);
        settings.paused = paused;
        // A resume drops any end time passed in, so none outlives its pause.
        settings.pause_until_ms = paused ? until : std::nullopt;
        return save_settings_locked(state.platform(), settings);
    });
    // Logged even when saving failed, because the flag has changed all the same.
    if (was_paused != paused) state.control().log_event(paused ? pausing_line : resuming_line);
    return saved;
}

bool end_timed_pause(AppState& state, u128 until_ms) {
    bool ended = false;
    bool was_paused = false;
    state.with_settings([&](DesktopSettings& settings) {
        // The end time serves as the pause's identity. If the caller read 1000 and the user has
        // since chosen 2000, the values differ and nothing changes; a pause without an end time
        // differs from every number too.
        if (!settings.paused || settings.pause_until_ms != until_ms) return;
        ended = true;
        was_paused = state.control().exchange_pause(false);
        settings.paused = false;
        settings.pause_until_ms.reset();
        (void)save_settings_locked(state.platform(), settings);
    });
    // The result follows the settings and the log line follows the flag: if the flag was already
    // clear, the pause still counts as ended, but no line is written.
    if (ended && was_paused) state.control().log_event(resuming_line);
    return ended;
}

std::expected<void, std::string> open_link(const AppPlatform& platform, std::string_view page_key) {
    std::string base = app_base_url([&](const char* name) { return platform.environment().get(name); });
    Profile profile = load_machine_profile(platform);
    std::optional<std::string_view> node_id;
    // Only a view into the local profile, which must therefore live until app_link has returned.
    if (profile.node_id) node_id = *profile.node_id;
    auto url = app_link(base, page_key, node_id);
    if (!url) return std::unexpected(std::string("unknown link"));
    if (platform.open_url) return platform.open_url(*url);
    return open_in_browser(*url);
}

std::expected<void, std::string> open_in_browser(const std::string& url) {
    ChildOptions options;
    options.search_path = true;
    // Only a failure to start the child is reported; how it exits later is not looked at.
    auto child = start_child("xdg-open", {url}, options);
    if (!child) return std::unexpected("cannot open the browser: " + io_error_text(child.error()));
    pid_t pid = *child;
    // Collect the child when it ends; the caller never waits for it.
    try {
        // The pid is captured by value, since the detached thread outlives this call. The loop
        // repeats the wait when a signal interrupts it.
        std::thread([pid] {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to wait with: the child stays a zombie until it can be
        // collected with the process's other children.
    }
    return {};
}

}  // namespace tolvek::app
