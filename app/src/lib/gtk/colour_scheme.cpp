#include "colour_scheme.hpp"

#include <gtk/gtk.h>

namespace tolvek::app {

namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* settings_interface = "org.freedesktop.portal.Settings";
constexpr const char* appearance = "org.freedesktop.appearance";
constexpr const char* colour_scheme_key = "color-scheme";
// A running portal answers in milliseconds; start-up does not wait longer.
constexpr int portal_timeout_ms = 300;

// The toolkit's dark-variant preference as the desktop first had it, so a
// change back to "no preference" restores it.
gboolean toolkit_prefers_dark = FALSE;

// Takes `value`.
void apply(GVariant* value) {
    // Read gives the value wrapped once more than ReadOne.
    while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
    }
    if (!value) return;
    const bool dark = g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(value) == 1;
    g_variant_unref(value);
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark || toolkit_prefers_dark,
                 nullptr);
}

GVariant* read_colour_scheme(GDBusConnection* bus, const char* method) {
    GVariant* reply = g_dbus_connection_call_sync(bus, portal_name, portal_path, settings_interface, method,
                                                  g_variant_new("(ss)", appearance, colour_scheme_key), nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, portal_timeout_ms, nullptr, nullptr);
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)"))) g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        gpointer) {
    const gchar* name_space = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
    g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
    if (g_strcmp0(name_space, appearance) == 0 && g_strcmp0(key, colour_scheme_key) == 0)
        apply(value);
    else
        g_variant_unref(value);
}

}  // namespace

void follow_portal_colour_scheme() {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &toolkit_prefers_dark, nullptr);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    GVariant* value = read_colour_scheme(bus, "ReadOne");
    if (!value) value = read_colour_scheme(bus, "Read");  // a portal older than ReadOne
    if (value) apply(value);
    // The subscription and the connection it listens on are kept for the
    // life of the program.
    g_dbus_connection_signal_subscribe(bus, portal_name, settings_interface, "SettingChanged", portal_path, appearance,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, nullptr, nullptr);
}

}  // namespace tolvek::app
