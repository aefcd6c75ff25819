// The app's side of self-updating: the controller the update commands reach,
// and the two small interfaces through which the update thread and the
// install step see the rest of the program.
//
// `UpdateCtl` is created once by the shell's setup step and shared by the
// update commands, the update thread and any install thread. It holds the
// optional `Updater` (none: updates are off on this installation), the
// check-now flag (set by update_check_now, taken by the update thread) and
// the installing flag (up while `install_ready_update` runs, so two installs
// never overlap).
//
// It also remembers a prepared update whose install failed. The update
// thread never installs that same update by itself again, so a required
// update that cannot be installed does not stop and restart the node on
// every pass; a newer prepared update, or the user's own request
// (update_restart), is not held back.
//
// The agent is seen through `UpdateAgent` and the app's hooks (event log,
// restart, exit, starting the node, where the release check goes) through
// `UpdateAppHooks`, so everything here runs without a window.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "control.hpp"
#include "updater.hpp"

namespace tolvek::app {

struct UpdateCtl {
    explicit UpdateCtl(std::shared_ptr<Updater> shared_updater = {}) : updater(std::move(shared_updater)) {}
    UpdateCtl(const UpdateCtl&) = delete;
    UpdateCtl& operator=(const UpdateCtl&) = delete;

    // Fixed at creation; none when the updates folder could not be created.
    const std::shared_ptr<Updater> updater;
    // Set by update_check_now; taken (read and cleared in one step) by the
    // update thread.
    std::atomic<bool> check_now{false};
    // Up while `install_ready_update` runs; comes down only after a failed
    // install.
    std::atomic<bool> installing{false};

    // update_check_now: also when there is no updater (nothing reads it).
    void request_check() noexcept { check_now.exchange(true); }
    // The update thread's take: true once per request.
    bool take_check_request() noexcept { return check_now.exchange(false); }

    // The prepared update `update` failed to install: the update thread
    // leaves it alone from now on.
    void hold_self_install(const ReadyUpdate& update);
    // Whether the update thread must not install this prepared update by
    // itself (the same version and installer failed before).
    bool self_install_held(const ReadyUpdate& update) const;

private:
    struct Held {
        std::string version;
        std::filesystem::path installer;
    };
    mutable std::mutex held_mutex_;
    std::optional<Held> held_;
};

// An update is ready to install when one is prepared and its plan is not a
// manual one, whatever the Ready state's hint says: a failed AppImage
// install keeps its plan, and the user may try it again.
bool update_ready_to_install(const Updater& updater);

// update_restart's refusal, or none when it may start an install thread:
// "Updates are not available on this device" without an updater, "No update
// is ready to install" when `update_ready_to_install` is false. An install
// under way is no refusal: the thread started for the request returns at
// once (the installing flag is up) and the command answers null.
std::optional<std::string> update_restart_refusal(const UpdateCtl& ctl);

// The agent as the update controller sees it (an `AgentControl` in the
// program, see `agent_control_update_agent`).
class UpdateAgent {
public:
    virtual ~UpdateAgent() = default;
    virtual AgentStatus status_snapshot() const = 0;
    // Asks a running agent to stop; false when none runs.
    virtual bool request_stop() = 0;
    // Waits up to `timeout` for the agent to end; false when it did not.
    virtual bool stop_and_wait(std::chrono::steady_clock::duration timeout) = 0;
};

std::shared_ptr<UpdateAgent> agent_control_update_agent(std::shared_ptr<AgentControl> control);

// Where a release check goes: the gateway base URL and, when the machine is
// linked, its node id.
struct ReleaseTarget {
    std::string gateway;
    std::optional<std::string> node_id;
    bool operator==(const ReleaseTarget&) const = default;
};

// The target by the usual rule: `TOLVEK_GATEWAY_URL` (`env_gateway`, raw)
// when it is valid UTF-8 and holds anything but white space, else the profile's gateway URL, else the
// built-in default; the node id from the profile. A profile that cannot be
// read counts as none, silently.
ReleaseTarget release_target(const std::optional<std::string>& env_gateway,
                             const std::optional<std::filesystem::path>& profile_path);

// What the controller needs of the app besides the agent.
class UpdateAppHooks {
public:
    virtual ~UpdateAppHooks() = default;
    // Appends a line to the node's event log.
    virtual void log_event(std::string_view text) = 0;
    // Ends the event loop and starts the program again.
    virtual void restart_app() = 0;
    // Ends the program with this exit code.
    virtual void exit_app(int code) = 0;
    // Starts the node again; its failure is dropped by the caller.
    virtual void start_node() = 0;
    // Read at the start of each release check.
    virtual ReleaseTarget release_target() = 0;
};

// The app handle the update thread and install threads hold: shared, so a
// detached thread keeps what it uses.
struct UpdateApp {
    std::shared_ptr<UpdateCtl> ctl;
    std::shared_ptr<UpdateAgent> agent;
    std::shared_ptr<UpdateAppHooks> hooks;
};

// Stops the node (waiting up to 60 s), installs the prepared update and
// restarts or ends the program; on failure logs "Update not installed · {}
// ({})", starts the node again when it had been running and lowers the
// installing flag. Returns at once when an install is already under way.
// Runs on the update thread or on the thread update_restart starts.
void install_ready_update(const UpdateApp& app, const std::shared_ptr<Updater>& updater);

// update_restart's thread: unnamed, detached, running `install_ready_update`.
// False (with nothing started) when the thread cannot be started.
bool spawn_install_thread(const UpdateApp& app, std::shared_ptr<Updater> updater);

}  // namespace tolvek::app
