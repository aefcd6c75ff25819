/*
 * Adapters that let the tray and the update code act on the running program without knowing the
 * GTK shell or the application state. Calls about the node, its pause and its log go to the shared
 * state, while calls about windows, page events, restart and exit go to the shell. Each adapter
 * owns a copy of the handle and a share of the shell, so it can be used from a long-lived thread.
 * The job runner for slow commands is separate and holds no state.
 */
#include "shell_bindings.hpp"

#include <system_error>
#include <thread>

#include "node_control.hpp"
#include "quit.hpp"

namespace tolvek::app {

namespace {

class ShellTrayApp final : public TrayApp {
public:
    ShellTrayApp(AppHandle handle, std::shared_ptr<GtkAppShell> shell)
        : handle_(std::move(handle)), shell_(std::move(shell)) {}

    AgentStatus agent_status() override { return state().control().status_snapshot(); }
    // An end time counts only while the pause is on. With paused false and a leftover end of 5000
    // the answer is none, and a pause without an end time also gives none.
    std::optional<u128> timed_pause_end() override {
        return state().with_settings([](const DesktopSettings& s) -> std::optional<u128> {
            return s.paused ? s.pause_until_ms : std::nullopt;
        });
    }
    // The app:: prefix is needed here and in the calls like it: inside the class the plain name
    // finds this method, which hides the free function.
    bool end_timed_pause(u128 until_ms) override { return app::end_timed_pause(state(), until_ms); }
    std::expected<void, std::string> set_paused(bool paused, std::optional<u128> until_ms) override {
        return app::set_paused(state(), paused, until_ms);
    }
    std::expected<void, std::string> open_link(std::string_view page_key) override {
        return app::open_link(state().platform(), page_key);
    }
    void log_event(std::string_view text) override { state().control().log_event(text); }
    void show_main_window() override { shell_->show_main_window(); }
    void hide_main_window() override { shell_->hide_main_window(); }
    // The shell's error text is dropped; the caller learns just whether the event was sent.
    bool emit_event(std::string_view event, std::string_view payload_json) override {
        return shell_->emit_event(event, payload_json).has_value();
    }
    // Quitting is handed to a thread of its own, so the tray's caller does not carry it out
    // itself.
    void quit() override { spawn_quit_thread(handle_); }

private:
    AppState& state() { return *handle_.state; }

    AppHandle handle_;
    std::shared_ptr<GtkAppShell> shell_;
};

class ShellUpdateHooks final : public UpdateAppHooks {
public:
    ShellUpdateHooks(AppHandle handle, std::shared_ptr<GtkAppShell> shell)
        : handle_(std::move(handle)), shell_(std::move(shell)) {}

    void log_event(std::string_view text) override { handle_.state->control().log_event(text); }
    void restart_app() override { shell_->request_restart(); }
    void exit_app(int code) override { shell_->request_exit(code); }
    void start_node() override { (void)app::start_node(*handle_.state); }
    ReleaseTarget release_target() override {
        const AppPlatform& platform = handle_.state->platform();
        // Worked out anew on each call, so a profile changed since the last check is seen. When
        // the path is unknown, the target comes from the environment variable or the default.
        auto profile = machine_profile_path(platform);
        return app::release_target(platform.environment().get("TOLVEK_GATEWAY_URL"),
                                   profile ? std::optional(*profile) : std::nullopt);
    }

private:
    AppHandle handle_;
    std::shared_ptr<GtkAppShell> shell_;
};

class ThreadPerJob final : public JobRunner {
public:
    // Returns before the job has finished, perhaps before it has begun. The job must handle its
    // own exceptions, since one that leaves a thread's function ends the process.
    bool post(UniqueFunction<void()> job) override {
        try {
            std::thread([job = std::move(job)]() mutable { job(); }).detach();
            return true;
        } catch (const std::system_error&) {
            // No thread could be started. The job was already moved into the thread's function, so
            // it is destroyed without running and the caller cannot post it again.
            return false;
        }
    }
};

}  // namespace

std::shared_ptr<TrayApp> make_tray_app(AppHandle handle, std::shared_ptr<GtkAppShell> shell) {
    return std::make_shared<ShellTrayApp>(std::move(handle), std::move(shell));
}

std::shared_ptr<UpdateAppHooks> make_update_hooks(AppHandle handle, std::shared_ptr<GtkAppShell> shell) {
    return std::make_shared<ShellUpdateHooks>(std::move(handle), std::move(shell));
}

std::shared_ptr<JobRunner> make_blocking_pool() { return std::make_shared<ThreadPerJob>(); }

}  // namespace tolvek::app
