// A fake agent and fake app hooks for the update controller's tests: the
// agent's status is set by the test, and every call the controller makes is
// recorded in one list, in order.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "update_ctl.hpp"

namespace tolvek::app::test {

// The log line of an install that stops the node first.
inline const std::string installing_line = "log Installing update \u00b7 stopping the node first";

// One list shared by the fake agent and the fake hooks, which is what lets a test check the order
// of calls across both. The mutex is needed because an install or update thread adds calls while
// the test thread reads them.
struct UpdateCalls {
    mutable std::mutex mutex;
    std::vector<std::string> calls;  // "request_stop", "stop_and_wait 60", "log ...", "restart", ...

    void add(std::string call) {
        std::lock_guard guard(mutex);
        calls.push_back(std::move(call));
    }
    // Empties the list as it returns it, so the next check sees only later calls. `seen` leaves
    // the list as it is, which suits polling.
    std::vector<std::string> take() {
        std::lock_guard guard(mutex);
        return std::exchange(calls, {});
    }
    std::vector<std::string> seen() const {
        std::lock_guard guard(mutex);
        return calls;
    }
};

// `running_` and `status_` are set separately: `set_running` decides what `request_stop` returns,
// while `set_status` decides whether the agent looks busy. A test can therefore have a running
// node that is idle.
class FakeAgent final : public UpdateAgent {
public:
    explicit FakeAgent(std::shared_ptr<UpdateCalls> calls) : calls_(std::move(calls)) {}

    AgentStatus status_snapshot() const override {
        std::lock_guard guard(mutex_);
        return status_;
    }
    // Returns whether the node was running before the call and marks it stopped, so a second call
    // gives false. The call is recorded before `mutex_` is taken, so the two mutexes are not held
    // together.
    bool request_stop() override {
        calls_->add("request_stop");
        std::lock_guard guard(mutex_);
        bool was_running = running_;
        running_ = false;
        return was_running;
    }
    // Records the timeout in whole seconds, cut down and not rounded, so a wait of one minute
    // reads "stop_and_wait 60". It reports success every time.
    bool stop_and_wait(std::chrono::steady_clock::duration timeout) override {
        calls_->add("stop_and_wait " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
        std::function<void()> during;
        {
            std::lock_guard guard(mutex_);
            // The callback is copied out and run after the lock is released. It may block for as
            // long as a test likes, and meanwhile other threads can still read the status or
            // replace the callback; holding the lock would deadlock them.
            during = during_stop_wait_;
        }
        if (during) during();
        return true;
    }
    // Runs inside every stop_and_wait (an agent slow to stop).
    void during_stop_wait(std::function<void()> f) {
        std::lock_guard guard(mutex_);
        during_stop_wait_ = std::move(f);
    }

    void set_running(bool running) {
        std::lock_guard guard(mutex_);
        running_ = running;
    }
    bool running() const {
        std::lock_guard guard(mutex_);
        return running_;
    }
    // Idle or busy as the controller reads it; `error_code` as the agent's
    // last error code.
    void set_status(bool task_running, std::uint32_t queued, std::uint32_t pending,
                    std::optional<std::string> error_code = std::nullopt) {
        std::lock_guard guard(mutex_);
        status_.live.running = task_running ? std::optional<RunningTask>(RunningTask{"t-1", "backtest"}) : std::nullopt;
        status_.live.queued = queued;
        status_.live.pending_results = pending;
        // The error text follows the code: both are present or both are empty, so the status does
        // not show a code without a message.
        status_.error = error_code ? std::optional<std::string>("stopped") : std::nullopt;
        status_.error_code = std::move(error_code);
    }

private:
    std::shared_ptr<UpdateCalls> calls_;
    mutable std::mutex mutex_;
    AgentStatus status_;
    bool running_ = false;
    std::function<void()> during_stop_wait_;
};

class FakeHooks final : public UpdateAppHooks {
public:
    FakeHooks(std::shared_ptr<UpdateCalls> calls, std::shared_ptr<FakeAgent> agent)
        : calls_(std::move(calls)), agent_(std::move(agent)) {}

    void log_event(std::string_view text) override { calls_->add("log " + std::string(text)); }
    void restart_app() override { calls_->add("restart"); }
    void exit_app(int code) override { calls_->add("exit " + std::to_string(code)); }
    // Also marks the fake agent as running, so a test can check the outcome of a restart of the
    // node as well as the call.
    void start_node() override {
        calls_->add("start_node");
        agent_->set_running(true);
    }
    ReleaseTarget release_target() override {
        std::lock_guard guard(mutex_);
        return target_;
    }
    void set_target(ReleaseTarget target) {
        std::lock_guard guard(mutex_);
        target_ = std::move(target);
    }

private:
    std::shared_ptr<UpdateCalls> calls_;
    std::shared_ptr<FakeAgent> agent_;
    std::mutex mutex_;
    ReleaseTarget target_;
};

// The app handle over the fakes.
struct FakeApp {
    // The order of these members matters, as each initialiser uses those above it. The agent and
    // the hooks must get the same list, or their calls could not be compared in one sequence.
    std::shared_ptr<UpdateCalls> calls = std::make_shared<UpdateCalls>();
    std::shared_ptr<FakeAgent> agent = std::make_shared<FakeAgent>(calls);
    std::shared_ptr<FakeHooks> hooks = std::make_shared<FakeHooks>(calls, agent);
    std::shared_ptr<UpdateCtl> ctl;

    explicit FakeApp(std::shared_ptr<Updater> updater) : ctl(std::make_shared<UpdateCtl>(std::move(updater))) {}
    // Handles made from one `FakeApp` refer to the same controller, so an install started through
    // one is seen as under way through another.
    UpdateApp app() const { return UpdateApp{ctl, agent, hooks}; }
};

}  // namespace tolvek::app::test
