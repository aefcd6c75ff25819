/*
 * Carries out clicks on the tray menu and keeps the tray's text, entries, tooltip and icon in step
 * with the agent's status. A click's id is decoded into a command that goes straight to the app.
 * The status loop polls instead: it compares each status with what it last sent and calls the
 * surface only on a difference. The two classes share no state of their own; a timed pause set by
 * a click is found and ended by the loop through the app.
 */
#include "tray_status.hpp"

#include <system_error>
#include <utility>

namespace tolvek::app {

TrayMenuHandler::TrayMenuHandler(std::shared_ptr<TrayApp> app, std::shared_ptr<AgentClock> clock)
    : app_(std::move(app)), clock_(std::move(clock)) {}

void TrayMenuHandler::on_click(std::string_view id) {
    TrayClick click = read_tray_click(id);
    switch (click.command) {
        case TrayCommand::Nothing: return;
        case TrayCommand::Open: app_->show_main_window(); return;
        case TrayCommand::Hide: app_->hide_main_window(); return;
        case TrayCommand::Stop:
            // The monotonic clock measures the gap between two clicks, so setting the system time
            // cannot change the verdict. Any verdict other than Confirm quits at once.
            if (stop_gate_.click(clock_->steady_now()) == StopClickGate::Verdict::Confirm) {
                app_->show_main_window();
                (void)app_->emit_event(confirm_stop_event, "null");
            } else {
                app_->quit();
            }
            return;
        case TrayCommand::Pause: {
            // Stays empty when the click carries no minutes, which makes a pause without end.
            std::optional<u128> until;
            if (click.pause_minutes) until = pause_end_ms(clock_->wall_ms(), *click.pause_minutes);
            (void)app_->set_paused(true, until);
            return;
        }
        case TrayCommand::Resume: (void)app_->set_paused(false, std::nullopt); return;
        case TrayCommand::OpenApp: (void)app_->open_link("machine"); return;
        case TrayCommand::Diagnostics:
            app_->show_main_window();
            (void)app_->emit_event(navigate_event, "\"diagnostics\"");
            return;
    }
}

TrayStatusLoop::TrayStatusLoop(std::shared_ptr<TrayApp> app, std::shared_ptr<TraySurface> surface,
                               TrayIconClass shown, std::shared_ptr<AgentClock> clock)
    : app_(std::move(app)), surface_(std::move(surface)), clock_(std::move(clock)), shown_(shown) {}

void TrayStatusLoop::pass() {
    // The settings are only read here; the lock is not held while the
    // pause ends, the status is read or the log is written.
    std::optional<u128> end = app_->timed_pause_end();
    u128 now = clock_->wall_ms();
    // The end just read is handed back, so a pause changed in the meantime is left alone and no
    // line is logged. An end equal to now already counts as reached.
    if (end && now >= *end && app_->end_timed_pause(*end)) app_->log_event(pause_ended_line);

    // Read after the pause may have ended, so the same pass can already show the result.
    AgentStatus status = app_->agent_status();
    TrayMenuState menu = tray_menu_state(status);
    // The pause request is compared as well, because the entries may have to change while the text
    // stays the same.
    if (menu.status_text != last_text_ || status.pause_requested != last_pause_requested_) {
        last_pause_requested_ = status.pause_requested;
        surface_->set_status_text(menu.status_text);
        surface_->set_item_enabled(tray_item_resume, menu.resume_enabled);
        surface_->set_item_enabled(tray_item_pause_menu, menu.pause_menu_enabled);
        surface_->set_tooltip(menu.status_text);
    }
    last_text_ = menu.status_text;

    TrayIconClass icon = tray_icon_class(status);
    if (icon != shown_) {
        surface_->set_icon(icon);
        shown_ = icon;
    }
}

void TrayStatusLoop::run(const StopSignal& stop) {
    while (!stop.is_set()) {
        pass();
        clock_->sleep_slice(tray_status_interval, &stop);
    }
}

std::expected<std::thread, std::string> start_tray_status_thread(std::shared_ptr<TrayStatusLoop> loop,
                                                                 std::shared_ptr<const StopSignal> stop) {
    try {
        // The thread's function owns both pointers, so the loop and the signal outlive the
        // caller's copies even when the thread is detached.
        return std::thread([loop = std::move(loop), stop = std::move(stop)] { loop->run(*stop); });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace tolvek::app
