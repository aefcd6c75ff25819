// The application handle's shell side on the GTK desktop: exit and restart
// requests, start at login (the XDG autostart entry), the page's events and
// bringing the main window forward. Callable from any thread: work for GTK
// is carried over to the main thread.
#pragma once

#include <atomic>
#include <expected>
#include <string>
#include <string_view>

#include "app_handle.hpp"
#include "autostart.hpp"
#include "desktop_app.hpp"

namespace tolvek::app {

class GtkAppShell final : public AppShell {
public:
    GtkAppShell(DesktopApp& app, Autostart autostart) : app_(app), autostart_(std::move(autostart)) {}

    void request_exit(int code) override;
    std::expected<bool, std::string> start_at_login_enabled() override;
    std::expected<void, std::string> set_start_at_login(bool enabled) override;
    std::expected<void, std::string> emit_event(std::string_view event, std::string_view payload_json) override;
    void show_main_window() override;

    // Main thread: hides the main window.
    void hide_main_window();
    // Ends the loop like `request_exit(0)` and marks the process to start
    // the program again once it has stopped the agent.
    void request_restart();
    bool restart_requested() const noexcept { return restart_.load(); }

private:
    DesktopApp& app_;
    Autostart autostart_;
    std::atomic<bool> restart_{false};
};

}  // namespace tolvek::app
