// Keeps the tray item registered with the desktop's StatusNotifierWatcher.
//
// The indicator library registers its item itself, but it can lose that
// registration for good at start-up: it asks for the session bus and starts
// watching for the watcher at the same moment, both through GLib's worker
// pool, and builds its proxy to the watcher with whatever connection it holds
// when the watcher is seen. When the pool is busy the watcher can be seen
// first; the library then has no proxy, never registers, and shows no
// fallback icon either, so the user has no tray icon at all.
//
// The guard watches the watcher's name on the program's own connection.
// While a watcher is there and the library does not say it is connected, it
// checks every `tray_registration_check_interval` whether the item answers on
// the bus; after two such checks in a row (so a registration the library is
// still making is not doubled) it registers the item with the watcher itself,
// once per watcher. Once the library says it is connected, it leaves
// everything to the library, which then also follows a restarting panel.
//
// Failures are quiet: a check or registration that fails is tried again at
// the next check. Main thread only; time enters through GLib timeouts on the
// default main context.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <gio/gio.h>

namespace tolvek::app {

inline constexpr std::chrono::seconds tray_registration_check_interval{2};

// The object path under which the indicator library exports an item with
// this id: every character that is not an ASCII letter or digit becomes "_".
std::string indicator_item_path(std::string_view id);

class TrayRegistrationGuard {
public:
    // `connection` is the session bus the library exports the item on (the
    // process's shared one); `indicator` the library's object, read for its
    // "connected" property. Both are referenced for the guard's life.
    TrayRegistrationGuard(GDBusConnection* connection, GObject* indicator, std::string item_path);
    ~TrayRegistrationGuard();
    TrayRegistrationGuard(const TrayRegistrationGuard&) = delete;
    TrayRegistrationGuard& operator=(const TrayRegistrationGuard&) = delete;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;  // calls in flight hold it weakly
};

}  // namespace tolvek::app
