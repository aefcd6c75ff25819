/*
 * Builds and guards the state that the app's threads share. create_app_state loads the settings,
 * brings the agent's pause flag in line with them and only then hands everything to AppState. The
 * accessors return copies made under the matching lock, so callers can use them without holding
 * it.
 */
#include "app_state.hpp"

#include "gateway.hpp"
#include "profile.hpp"

namespace tolvek::app {

u128 AppPlatform::now_ms() const { return clock ? clock() : now_unix_ms(); }

AppState::AppState(std::shared_ptr<AgentControl> control, DesktopSettings settings, AppPlatform platform)
    : control_(std::move(control)), platform_(std::move(platform)), settings_(std::move(settings)) {}

DesktopSettings AppState::settings() const {
    std::lock_guard lock(settings_mutex_);
    return settings_;
}

std::optional<PendingLink> AppState::pending_link() const {
    std::lock_guard lock(pending_link_mutex_);
    return pending_link_;
}

void AppState::set_pending_link(PendingLink link) {
    std::lock_guard lock(pending_link_mutex_);
    pending_link_ = std::move(link);
}

std::shared_ptr<AppState> create_app_state(AppPlatform platform, AgentControlOptions control_options) {
    DesktopSettings settings;
    if (auto folder = config_dir(platform.environment())) {
        if (auto path = desktop_settings_path(folder)) settings = load_desktop_settings(*path);
    }
    auto control = new_agent_control(std::move(control_options));
    // The exchange returns the earlier flag, so the event is logged only when the pause really
    // changes from off to on.
    bool was_paused = control->exchange_pause(settings.paused);
    if (settings.paused && !was_paused) control->log_event("Pausing · running tasks finish first");
    // The settings and platform are moved away here, so every read of them has to come earlier.
    return std::make_shared<AppState>(std::move(control), std::move(settings), std::move(platform));
}

}  // namespace tolvek::app
