// The tray icon on the desktop: the menu, the indicator that exports it, the
// four status icons, and the tray status thread.
//
// The indicator library (libayatana-appindicator3, else libappindicator3) is
// loaded when the tray starts, so the program runs on a desktop where it is
// missing only up to the point of building the tray, and links no tray
// library at build time. It exports the item over D-Bus as a
// StatusNotifierItem with its menu under com.canonical.dbusmenu; where no
// StatusNotifierWatcher runs, it falls back to an icon of its own, for which
// the tray puts the icon folder on the icon theme's search path beforehand
// (the library's own search of that path reads past its end otherwise).
//
// The icons are drawn into the program (tray_icons.hpp) and written as PNG
// files into a private folder (tray_folder.hpp), because the indicator names
// icons by file.
//
// Threads: `start_tray` and every GTK call run on the main thread. The
// status thread hands each change of the menu, tooltip or icon to the main
// thread's default context and waits for it, so its first changes are made
// once the event loop runs.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent_clock.hpp"
#include "tray_status.hpp"

namespace tolvek::app {

struct TrayOptions {
    // Wall and monotonic time and the status thread's sleep; null: the
    // system's.
    std::shared_ptr<AgentClock> clock;
    // The indicator libraries tried in order; empty: the two defaults.
    std::vector<std::string> libraries;
};

// The running tray. The program keeps it until the process ends; destroying
// it (tests) stops and joins the status thread, removes the indicator and
// deletes the icon folder.
class Tray {
public:
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // The private folder holding the icon files.
    const std::filesystem::path& icon_folder() const noexcept;
    // The library that was loaded.
    const std::string& library() const noexcept;

    struct State;

private:
    Tray() = default;
    friend std::expected<std::unique_ptr<Tray>, std::string> start_tray(std::shared_ptr<TrayApp>, TrayOptions);
    std::shared_ptr<State> state_;
};

// Builds the menu, the indicator with id "main", the tooltip "Tolvek Node"
// and the icon of the agent's current phase, then starts the tray status
// thread. On the main thread, with GTK initialised. Fails with the reason the
// library, the icons, the menu or the indicator could not be made, or with
// "failed to spawn thread" when the status thread cannot start.
std::expected<std::unique_ptr<Tray>, std::string> start_tray(std::shared_ptr<TrayApp> app, TrayOptions options = {});

}  // namespace tolvek::app
