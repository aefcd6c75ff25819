// The desktop the programs that drive the real window run on: a private X
// server, a private D-Bus session, GTK opened on that display and, when
// asked, the stand-in tray host. Started once per test program; everything
// stops when the returned object goes.
//
// Fails with `no_display` set when no X server can be started (the caller
// skips), otherwise with the text of the part that did not come up. A
// session bus that is not required and does not start only leaves a note.
#pragma once

#include <cstdlib>
#include <expected>
#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "display.hpp"
#include "support/private_bus.hpp"
#include "tray_watcher_client.hpp"

namespace tolvek::app::testing {

struct DesktopWants {
    std::string screen = "1440x960x24";  // Xvfb's screen 0
    bool bus_required = true;
    std::string tray_watcher;  // the stand-in watcher program; empty: no tray host
};

struct PrivateDesktop {
    std::unique_ptr<PrivateDisplay> display;
    std::unique_ptr<tolvek::test::PrivateBus> bus;  // none when it was not required and did not start
    std::unique_ptr<TrayWatcher> tray;
    std::string note;  // why there is no bus, when there is none
};

struct DesktopFailure {
    bool no_display = false;
    std::string text;
};

inline std::expected<PrivateDesktop, DesktopFailure> start_private_desktop(const DesktopWants& wants = {}) {
    PrivateDesktop desktop;
    std::string error;
    desktop.display = PrivateDisplay::start(error, wants.screen);
    if (!desktop.display) return std::unexpected(DesktopFailure{true, "no X server (" + error + ")"});
    desktop.bus = tolvek::test::PrivateBus::start(false, error);
    if (desktop.bus)
        desktop.bus->use();
    else if (wants.bus_required)
        return std::unexpected(DesktopFailure{false, "private D-Bus session: " + error});
    else
        desktop.note = "no private D-Bus session (" + error + ")";
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GDK_BACKEND", "x11", 1);
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected(DesktopFailure{false, "GTK cannot open display " + desktop.display->name()});
    if (!wants.tray_watcher.empty()) {
        desktop.tray = TrayWatcher::start(wants.tray_watcher, error);
        if (!desktop.tray) return std::unexpected(DesktopFailure{false, "the stand-in tray host: " + error});
    }
    return desktop;
}

}  // namespace tolvek::app::testing
