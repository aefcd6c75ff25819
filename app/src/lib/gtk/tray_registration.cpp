/*
 * Watches the session bus for the tray watcher and, if the indicator library stays unconnected,
 * registers its item in its place. A watcher appearing starts a timer. Once enough ticks have
 * found the library unconnected, a tick probes the item, a good answer leads to registration, and
 * success records the watcher's unique name, which ends the ticking. The timer and the name watch
 * hold a raw pointer that the destructor withdraws, while bus calls carry a weak one because their
 * callbacks can run after the guard is gone.
 */
#include "tray_registration.hpp"

#include <memory>
#include <utility>

namespace tolvek::app {

namespace {

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
// With the two-second interval, ticks come 2 s and 4 s after the watcher appears, so the first
// probe goes out at about 4 s.
constexpr int checks_before_registering = 2;
constexpr int call_timeout_ms = 5000;

}  // namespace

// Works byte by byte and regardless of locale: "my-app 1" ends in "my_app_1", and a two-byte UTF-8
// letter becomes two underscores.
std::string indicator_item_path(std::string_view id) {
    std::string path = "/org/ayatana/NotificationItem/";
    for (char c : id) path += g_ascii_isalnum(c) ? c : '_';
    return path;
}

struct TrayRegistrationGuard::Impl {
    GDBusConnection* connection;
    GObject* indicator;
    std::string path;
    GCancellable* cancellable = g_cancellable_new();
    guint watch = 0;
    guint timer = 0;
    std::string owner;            // the watcher's unique name; empty while there is none
    std::string registered_with;  // the watcher the guard registered the item with
    int unconnected_checks = 0;
    // True from the probe until the registration's reply or an early stop. A call may take 5 s
    // while ticks come every 2 s, so without it calls would overlap.
    bool calling = false;
    std::weak_ptr<Impl> self;

    // A registration call; it names the watcher it was sent to.
    struct Call {
        std::weak_ptr<Impl> impl;
        std::string owner;
    };

    Impl(GDBusConnection* c, GObject* i, std::string p)
        : connection(G_DBUS_CONNECTION(g_object_ref(c))), indicator(G_OBJECT(g_object_ref(i))), path(std::move(p)) {}

    ~Impl() {
        if (watch) g_bus_unwatch_name(watch);
        if (timer) g_source_remove(timer);
        // Cancelled calls still run their callbacks later; those find the weak pointer expired and
        // only free their Call.
        g_cancellable_cancel(cancellable);
        g_object_unref(cancellable);
        g_object_unref(indicator);
        g_object_unref(connection);
    }

    bool library_connected() const {
        gboolean connected = FALSE;
        g_object_get(indicator, "connected", &connected, nullptr);
        return connected;
    }

    static void on_appeared(GDBusConnection*, const gchar*, const gchar* name_owner, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        impl->owner = name_owner;
        impl->unconnected_checks = 0;
        if (!impl->timer)
            impl->timer = g_timeout_add_seconds(static_cast<guint>(tray_registration_check_interval.count()), on_tick, impl);
    }

    // Leaves registered_with alone: the bus does not reuse unique names, so a new watcher never
    // matches the old value.
    static void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        impl->owner.clear();
        impl->unconnected_checks = 0;
        if (impl->timer) g_source_remove(impl->timer);
        impl->timer = 0;
    }

    static gboolean on_tick(gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        if (impl->owner.empty() || impl->registered_with == impl->owner || impl->library_connected()) {
            // Cleared because returning G_SOURCE_REMOVE destroys the source; a stale id would stop
            // on_appeared from starting a new timer.
            impl->timer = 0;
            impl->unconnected_checks = 0;
            return G_SOURCE_REMOVE;
        }
        // The count keeps rising past the threshold, so after a failed call the next tick probes
        // again.
        if (++impl->unconnected_checks >= checks_before_registering && !impl->calling) impl->probe();
        return G_SOURCE_CONTINUE;
    }

    // Asks the item for its Id over the bus, as the watcher will: the item is
    // exported only once the library holds its connection.
    void probe() {
        calling = true;
        g_dbus_connection_call(connection, g_dbus_connection_get_unique_name(connection), path.c_str(),
                               "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", item_interface, "Id"),
                               G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, cancellable, on_probed,
                               new Call{self, owner});
    }

    // Ends a call: whether it succeeded, and the guard if it is still there.
    static std::pair<std::shared_ptr<Impl>, bool> finish(GObject* source, GAsyncResult* result, const Call& call) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) g_variant_unref(reply);
        const bool ok = error == nullptr;
        if (error) g_error_free(error);
        return {call.impl.lock(), ok};
    }

    static void on_probed(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        auto [impl, answered] = finish(source, result, *call);
        if (!impl) return;
        // The watcher may have left or the library connected while the probe was in flight, so
        // both are checked again.
        if (!answered || impl->owner.empty() || impl->library_connected()) {
            impl->calling = false;
            return;
        }
        impl->register_item();
    }

    void register_item() {
        // Sent to the unique name, so a successor that takes over the well-known name cannot
        // answer for this watcher.
        g_dbus_connection_call(connection, owner.c_str(), watcher_path, watcher_name, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, call_timeout_ms,
                               cancellable, on_registered, new Call{self, owner});
    }

    static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        auto [impl, registered] = finish(source, result, *call);
        if (!impl) return;
        impl->calling = false;
        // Takes the name from the call, not the current owner: if :1.50 accepted but :1.60 has
        // since replaced it, ticks continue for :1.60.
        if (registered) impl->registered_with = call->owner;
    }
};

TrayRegistrationGuard::TrayRegistrationGuard(GDBusConnection* connection, GObject* indicator, std::string item_path)
    : impl_(std::make_shared<Impl>(connection, indicator, std::move(item_path))) {
    // Impl's constructor cannot do this, as no shared_ptr owns it yet; probes copy this pointer,
    // so it is set before the watch starts.
    impl_->self = impl_;
    impl_->watch = g_bus_watch_name_on_connection(connection, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                  Impl::on_appeared, Impl::on_vanished, impl_.get(), nullptr);
}

TrayRegistrationGuard::~TrayRegistrationGuard() = default;

}  // namespace tolvek::app
