// The desktop app's shared state, and where the app meets the machine.
//
// `AppState` is created once at start-up and lives until the process ends.
// It holds the app's only handle on the agent (`AgentControl`), the
// in-memory copy of "desktop.json" under the settings lock, and the pending
// link under a lock of its own. Commands, the setup step, the tray, the quit
// paths and the app's threads all reach it, so each lock is held only to
// copy or change a few members (and, for the settings, across the write of
// "desktop.json"); nothing waits for the network or the agent while holding
// one. A thread that ends by an exception while it holds a lock releases it
// on the way out, so no command ever finds a lock it cannot take.
//
// `AppPlatform` gathers what the app's routines read from the machine: the
// environment, the system facts of machine identity, the agent's main loop,
// the browser launcher and the wall clock. The program uses the real ones;
// tests give each case its own environment (configuration and key folders,
// gateway URL), facts and agent loop.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "agent.hpp"
#include "control.hpp"
#include "desktop.hpp"
#include "environment.hpp"
#include "json.hpp"
#include "machine.hpp"

namespace tolvek::app {

// Opens a web page in the user's browser; the error is the text the user
// reads ("cannot open the browser: …").
using UrlLauncher = std::function<std::expected<void, std::string>(const std::string& url)>;

struct AppPlatform {
    const Environment* env = &process_environment();
    const SystemFacts* facts = &real_system_facts();
    // The agent's main loop; empty: the node's own (`run_agent`).
    AgentLoop agent_loop;
    // Empty: "xdg-open" with the URL as its only argument.
    UrlLauncher open_url;
    // The wall clock in unix ms; empty: the system clock (0 before 1970).
    std::function<u128()> clock;

    const Environment& environment() const noexcept { return *env; }
    const SystemFacts& system_facts() const noexcept { return *facts; }
    u128 now_ms() const;
};

// The latest accepted link request, remembered in memory only.
struct PendingLink {
    std::string link_id;
    bool provider = false;
    bool checker = false;

    bool operator==(const PendingLink&) const = default;
};

class AppState {
public:
    AppState(std::shared_ptr<AgentControl> control, DesktopSettings settings, AppPlatform platform = {});
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    AgentControl& control() const noexcept { return *control_; }
    const std::shared_ptr<AgentControl>& control_handle() const noexcept { return control_; }
    const AppPlatform& platform() const noexcept { return platform_; }

    // Runs `f` on the settings with the settings lock held and gives back
    // what it returns. `f` must not take the agent's locks or wait.
    template <class F>
    decltype(auto) with_settings(F&& f) {
        std::lock_guard lock(settings_mutex_);
        return std::forward<F>(f)(settings_);
    }
    // A copy taken under the settings lock.
    DesktopSettings settings() const;

    std::optional<PendingLink> pending_link() const;
    void set_pending_link(PendingLink link);

private:
    std::shared_ptr<AgentControl> control_;
    AppPlatform platform_;
    mutable std::mutex settings_mutex_;
    DesktopSettings settings_;
    mutable std::mutex pending_link_mutex_;
    std::optional<PendingLink> pending_link_;
};

// Start-up's part of the shared state: reads "desktop.json" from the
// configuration folder (defaults without a folder or a readable file),
// creates the agent's control and puts the saved pause into its flag,
// logging "Pausing · running tasks finish first" when the settings say
// paused. The end time of a timed pause is not looked at here: the tray's
// first pass ends a pause whose time has passed.
std::shared_ptr<AppState> create_app_state(AppPlatform platform = {}, AgentControlOptions control_options = {});

}  // namespace tolvek::app
