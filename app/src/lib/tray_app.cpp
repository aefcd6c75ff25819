/*
 * Adapts the shared app handle to the interface the tray works with. Status, pause and log calls
 * go to the state, window and page calls to the shell, and quitting to the quit thread. The object
 * holds its own copy of the handle and adds no state beyond the hide callback.
 */
#include "tray_app.hpp"

#include <utility>

#include "node_control.hpp"
#include "quit.hpp"

namespace tolvek::app {

namespace {

class HandleTrayApp final : public TrayApp {
public:
    HandleTrayApp(AppHandle app, std::function<void()> hide) : app_(std::move(app)), hide_(std::move(hide)) {}

    AgentStatus agent_status() override { return app_.state->control().status_snapshot(); }
    std::optional<u128> timed_pause_end() override {
        // The flag and the end time are read inside one settings access, so they belong together;
        // an end time left in the settings while not paused is not reported.
        return app_.state->with_settings([](const DesktopSettings& settings) -> std::optional<u128> {
            return settings.paused ? settings.pause_until_ms : std::nullopt;
        });
    }
    // The namespace is spelled out because the bare name would find this member, not the free
    // function.
    bool end_timed_pause(u128 until_ms) override { return app::end_timed_pause(*app_.state, until_ms); }
    std::expected<void, std::string> set_paused(bool paused, std::optional<u128> until_ms) override {
        return app::set_paused(*app_.state, paused, until_ms);
    }
    std::expected<void, std::string> open_link(std::string_view page_key) override {
        return app::open_link(app_.state->platform(), page_key);
    }
    void log_event(std::string_view text) override { app_.state->control().log_event(text); }
    void show_main_window() override { app_.shell->show_main_window(); }
    void hide_main_window() override {
        if (hide_) hide_();
    }
    bool emit_event(std::string_view event, std::string_view payload_json) override {
        // The reason of a failed emit is dropped here; the tray learns only whether it worked.
        return app_.shell->emit_event(event, payload_json).has_value();
    }
    void quit() override { spawn_quit_thread(app_); }

private:
    AppHandle app_;
    std::function<void()> hide_;
};

}  // namespace

std::shared_ptr<TrayApp> make_tray_app(AppHandle app, std::function<void()> hide_main_window) {
    return std::make_shared<HandleTrayApp>(std::move(app), std::move(hide_main_window));
}

}  // namespace tolvek::app
