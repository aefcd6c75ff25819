// The update controller's shared state, update_restart's checks and the
// install step.
#include "update_ctl.hpp"

#include <system_error>
#include <thread>
#include <variant>

#include "gateway.hpp"
#include "profile.hpp"
#include "update_errors.hpp"
#include "utf8_text.hpp"

namespace tolvek::app {

// One update is remembered at a time: holding version 1.3 after 1.2 replaces 1.2, which is then no
// longer held.
void UpdateCtl::hold_self_install(const ReadyUpdate& update) {
    std::lock_guard guard(held_mutex_);
    held_ = Held{update.version, update.installer};
}

// Both version and installer path must match, so the same version prepared under another path may
// be tried again. With nothing held the answer is false.
bool UpdateCtl::self_install_held(const ReadyUpdate& update) const {
    std::lock_guard guard(held_mutex_);
    return held_ && held_->version == update.version && held_->installer == update.installer;
}

// Goes by the prepared update and not by the displayed state. The answer is a snapshot: the lock
// is released before the caller acts on it.
bool update_ready_to_install(const Updater& updater) {
    return updater.with_lock([](const Updater::Locked& locked) {
        return locked.prepared && !std::holds_alternative<InstallPlan::Manual>(locked.prepared->plan.value);
    });
}

// The updater is tested first because the second check dereferences it.
std::optional<std::string> update_restart_refusal(const UpdateCtl& ctl) {
    if (!ctl.updater) return "Updates are not available on this device";
    if (!update_ready_to_install(*ctl.updater)) return "No update is ready to install";
    return std::nullopt;
}

namespace {

class ControlAgent final : public UpdateAgent {
public:
    explicit ControlAgent(std::shared_ptr<AgentControl> control) : control_(std::move(control)) {}
    AgentStatus status_snapshot() const override { return control_->status_snapshot(); }
    bool request_stop() override { return control_->request_stop(); }
    bool stop_and_wait(std::chrono::steady_clock::duration timeout) override {
        return control_->stop_and_wait(timeout);
    }

private:
    std::shared_ptr<AgentControl> control_;
};

}  // namespace

std::shared_ptr<UpdateAgent> agent_control_update_agent(std::shared_ptr<AgentControl> control) {
    return std::make_shared<ControlAgent>(std::move(control));
}

ReleaseTarget release_target(const std::optional<std::string>& env_gateway,
                             const std::optional<std::filesystem::path>& profile_path) {
    std::optional<Profile> profile;
    if (profile_path) {
        // A failed load leaves the profile empty, which drops both its gateway and its node id.
        if (auto loaded = ProfileFile(*profile_path).load()) profile = std::move(*loaded);
    }
    std::optional<std::string> variable = env_gateway;
    // Invalid text is treated as an unset variable, so the profile's gateway gets its turn.
    if (variable && !is_valid_utf8(*variable)) variable.reset();
    ReleaseTarget target;
    target.gateway = gateway_base_url(variable, profile ? profile->gateway_url : std::nullopt);
    // The node id comes from the profile even when the variable decided the gateway.
    if (profile) target.node_id = profile->node_id;
    return target;
}

void install_ready_update(const UpdateApp& app, const std::shared_ptr<Updater>& updater) {
    // The exchange tests and claims the flag in one step, so of two threads arriving together one
    // goes on. A null updater returns before the flag is raised.
    if (!updater || app.ctl->installing.exchange(true)) return;

    // Remembered now because the node is stopped by the time a failure has to decide whether to
    // start it again.
    bool was_running = app.agent->request_stop();
    app.hooks->log_event("Installing update · stopping the node first");
    // The result is ignored: the install goes ahead even when the agent has not ended in time.
    app.agent->stop_and_wait(agent_stop_timeout);

    // The update this attempt installs, remembered should it fail.
    std::optional<ReadyUpdate> attempted = updater->with_lock([](const Updater::Locked& locked) {
        return locked.prepared;
    });
    // Success carries a bool: true starts the program again, false ends it with code 0.
    auto installed = updater->install();
    if (installed) {
        // The installing flag stays up: the program ends or starts again.
        if (*installed)
            app.hooks->restart_app();
        else
            app.hooks->exit_app(0);
        return;
    }

    // The failed update is held before the flag comes down. In the other order, a pass of the
    // update thread could start the same install again in between.
    if (attempted) app.ctl->hold_self_install(*attempted);
    app.hooks->log_event("Update not installed · " + install_error_text(installed.error()) + " (" +
                         install_error_code(installed.error()) + ")");
    if (was_running) app.hooks->start_node();
    // Lowered last, so no other install can begin while the node is being started again.
    app.ctl->installing.store(false);
}

bool spawn_install_thread(const UpdateApp& app, std::shared_ptr<Updater> updater) {
    try {
        // The thread owns copies of the shared pointers, so it does not depend on the caller's
        // objects after this returns.
        std::thread([app, updater = std::move(updater)] { install_ready_update(app, updater); }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace tolvek::app
