/*
 * Carries the handle's shell calls to the desktop application and the autostart entry; page events
 * and showing the window run at once on the main thread and are posted from any other.
 */
#include "gtk_app_shell.hpp"

#include <gtk/gtk.h>

#include "main_thread.hpp"

namespace tolvek::app {

void GtkAppShell::request_exit(int code) { app_.request_exit(code); }

std::expected<bool, std::string> GtkAppShell::start_at_login_enabled() { return autostart_.is_enabled(); }

std::expected<void, std::string> GtkAppShell::set_start_at_login(bool enabled) {
    return enabled ? autostart_.enable() : autostart_.disable();
}

std::expected<void, std::string> GtkAppShell::emit_event(std::string_view event, std::string_view payload_json) {
    if (on_main_thread()) {
        WebShell* shell = app_.shell();
        if (!shell) return std::unexpected(std::string("the main window does not exist"));
        shell->emit(event, payload_json);  // a page that does not listen is no failure
        return {};
    }
    // The task runs after this call has returned, so it owns copies of both texts and looks the
    // shell up only then; without a shell the event is dropped, although the caller was told of
    // success.
    DesktopApp* app = &app_;
    DesktopApp::post([app, e = std::string(event), p = std::string(payload_json)] {
        if (WebShell* shell = app->shell()) shell->emit(e, p);
    });
    return {};
}

void GtkAppShell::show_main_window() {
    if (on_main_thread()) {
        app_.show_main_window();
        return;
    }
    DesktopApp* app = &app_;
    DesktopApp::post([app] { app->show_main_window(); });
}

void GtkAppShell::hide_main_window() { app_.hide_main_window(); }

void GtkAppShell::request_restart() {
    // Set before the exit request, so the mark is already there when the loop ends.
    restart_ = true;
    app_.request_exit(0);
}

}  // namespace tolvek::app
