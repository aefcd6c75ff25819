// A desktop for the program under test, shared by the tests of one process:
// a private X server (1920 x 1080, no window manager), a private session bus
// with the stand-in tray host on it, and this process's GTK on that display
// (for screenshots). `error` says what did not come up.
#pragma once

#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "display.hpp"
#include "support/private_bus.hpp"
#include "tray_watcher_client.hpp"

namespace tolvek::app::testing {

struct DesktopSession {
    std::unique_ptr<PrivateDisplay> display;
    std::unique_ptr<tolvek::test::PrivateBus> bus;
    std::unique_ptr<TrayWatcher> tray_watcher;
    std::string error;

    void start(const std::string& tray_watcher_program) {
        display = PrivateDisplay::start(error, "1920x1080x24");
        if (!display) return;
        bus = tolvek::test::PrivateBus::start(false, error);
        if (!bus) return;
        bus->use();
        if (!gtk_init_check(nullptr, nullptr)) {
            error = "GTK cannot open the private display";
            return;
        }
        tray_watcher = TrayWatcher::start(tray_watcher_program, error);
    }
    void stop() {
        tray_watcher.reset();
        bus.reset();
        display.reset();
    }
    bool ready() const { return display && bus && tray_watcher && error.empty(); }
};

}  // namespace tolvek::app::testing
