// A stand-in StatusNotifierWatcher for tray tests: owns
// "org.kde.StatusNotifierWatcher" on the session bus, records the items that
// register, reads an item's properties and its exported menu, and clicks
// menu entries. Driven over standard input, one command a line, one answer
// line each on standard output:
//
//   item            the registered item as {"service":…,"path":…}, or null
//   registrations   how many times an item was registered, as a number
//   props           the item's Id, Title, Status, IconName, IconThemePath,
//                   Menu as a JSON object
//   layout          the menu (GetLayout of the whole tree) as JSON: each
//                   entry {"id","label","enabled","visible","type","children"}
//   click <label>   sends Event "clicked" to the entry with that label:
//                   "ok", or "error: …"
//
// It prints "ready" once it owns the name. Errors are answered as
// "error: …" lines; it never exits on one. Ends when standard input closes.
#include <gio/gio.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

// The bus name that main requests and the interface name of the emitted signal are this one
// string, so it has to stay equal to the interface name inside the XML below.
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* menu_interface = "com.canonical.dbusmenu";

// GDBus checks incoming calls against this description before it hands them to on_method or
// on_property. A method or property handled there is therefore reachable only when it is declared
// here too, and the declared argument types are what on_method may rely on when it unpacks
// parameters.
const char* introspection =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

struct Item {
    std::string service;  // the unique bus name of the registering process
    std::string path;     // the item's object path
};

// Set once in main before the loop starts; the calls to the item go out on it.
GDBusConnection* bus = nullptr;
// Holds the latest registration only: a second one replaces the first. Empty until an item
// registers, and handle checks that before any code dereferences it.
std::optional<Item> item;
// Counts repeats by the same item as well, which lets a test see a renewed registration that
// leaves `item` unchanged.
int registrations = 0;

// The flush matters because standard output is normally a pipe here: without it the answer would
// sit in the buffer while the reader waits. The newline ends the answer, so JSON is written with
// dump(), which keeps it on one line.
void answer(const std::string& line) {
    std::cout << line << '\n' << std::flush;
}

// Takes ownership of the error: the message is copied before the free, and the caller's pointer
// must not be used afterwards. Null gives "error: unknown".
std::string error_text(GError* error) {
    std::string text = error ? error->message : "unknown";
    if (error) g_error_free(error);
    return "error: " + text;
}

void on_method(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* service = nullptr;
        // "&s" borrows the string from parameters, so it is not freed here and is copied into the
        // Item below.
        g_variant_get(parameters, "(&s)", &service);
        // An item names either its object path (on the sender's
        // connection) or a bus name (with the usual path).
        Item registered;
        // Object paths begin with a slash and bus names cannot. From sender ":1.7", the argument
        // "/Tray" gives service ":1.7" and path "/Tray"; the argument "org.example.Tray" gives
        // that name with the path "/StatusNotifierItem".
        if (service[0] == '/') {
            registered = {sender, service};
        } else {
            registered = {service, "/StatusNotifierItem"};
        }
        item = registered;
        ++registrations;
        // Joined without a separator, ":1.7" and "/Tray" becoming ":1.7/Tray", the same form
        // on_property uses for its list.
        std::string full = registered.service + registered.path;
        g_dbus_connection_emit_signal(connection, nullptr, watcher_path, watcher_name, "StatusNotifierItemRegistered",
                                      g_variant_new("(s)", full.c_str()), nullptr);
        // An invocation must be answered exactly once, and answering consumes it, hence the return
        // after each branch. Null stands for an empty reply.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    // Hosts are accepted but not recorded, since on_property reports a host as present in any
    // case.
    if (g_strcmp0(method, "RegisterStatusNotifierHost") == 0) {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                          method);
}

// GDBus takes the returned value. Returning null is allowed only together with a filled error, as
// at the end.
GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                      gpointer) {
    if (g_strcmp0(name, "RegisteredStatusNotifierItems") == 0) {
        // The array has one element or none, because only the latest item is kept; with none the
        // reply is still a valid empty "as".
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
        if (item) g_variant_builder_add(&builder, "s", (item->service + item->path).c_str());
        return g_variant_builder_end(&builder);
    }
    // TRUE without any real host, for items that look for a host before they rely on the tray.
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
}

// Unwraps nested variants by recursion and maps strings, object paths, booleans and 32-bit
// integers to their JSON kinds. Any other type becomes a JSON string of its printed form: a string
// array comes out as the text "['a', 'b']".
nlohmann::json variant_json(GVariant* value) {
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        auto j = variant_json(inner);
        g_variant_unref(inner);
        return j;
    }
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
        return g_variant_get_string(value, nullptr);
    // gboolean is an int, so without the cast JSON would show 1 in place of true.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) return static_cast<bool>(g_variant_get_boolean(value));
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(value);
    gchar* text = g_variant_print(value, FALSE);
    std::string printed = text;
    g_free(text);
    return printed;
}

// Needs a registered item. The call blocks this thread for up to 5000 ms without running the main
// loop, so on_method cannot replace `item` in the middle of it. A value that is not a string is
// returned as JSON text, for example "true".
std::optional<std::string> get_property(const char* interface, const std::string& path, const char* name,
                                        std::string& error) {
    GError* e = nullptr;
    // The expected type "(v)" turns a reply of another shape into an error, which is why the
    // unpacking below needs no check.
    GVariant* reply = g_dbus_connection_call_sync(bus, item->service.c_str(), path.c_str(),
                                                  "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (!reply) {
        error = error_text(e);
        return std::nullopt;
    }
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    auto j = variant_json(inner);
    g_variant_unref(inner);
    g_variant_unref(reply);
    return j.is_string() ? j.get<std::string>() : j.dump();
}

// One entry of a GetLayout answer: (ia{sv}av).
nlohmann::json layout_json(GVariant* node) {
    // Walks the tree depth first, one call per entry. The "@" formats hand out new references to
    // props and children, released at the end.
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    // dbusmenu leaves out properties that hold their default.
    nlohmann::json j{{"id", id}, {"label", ""}, {"enabled", true}, {"visible", true}, {"type", "standard"}};
    GVariantIter iter;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    g_variant_iter_init(&iter, props);
    // The key is borrowed from the dictionary, while the value is a new reference on each round
    // and has to be released even when the key is skipped. An entry that sends only a label keeps
    // enabled and visible true.
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        std::string k = key;
        if (k == "label" || k == "enabled" || k == "visible" || k == "type" || k == "children-display")
            j[k] = variant_json(value);
        g_variant_unref(value);
    }
    // Set even for an entry without children, because find_label indexes "children" on a const
    // node, where a missing key is not allowed.
    j["children"] = nlohmann::json::array();
    GVariantIter child_iter;
    GVariant* child = nullptr;
    g_variant_iter_init(&child_iter, children);
    while (g_variant_iter_next(&child_iter, "v", &child)) {
        j["children"].push_back(layout_json(child));
        g_variant_unref(child);
    }
    g_variant_unref(props);
    g_variant_unref(children);
    return j;
}

// Asks the item for its menu path on each call and then fetches the tree from there. On failure
// `error` already carries the "error: " prefix and can be answered as it is.
std::optional<nlohmann::json> get_layout(std::string& error) {
    auto menu_path = get_property(item_interface, item->path, "Menu", error);
    if (!menu_path) return std::nullopt;
    GError* e = nullptr;
    // The arguments ask for the tree below entry 0, the root, with -1 for unlimited depth and an
    // empty name list for all properties.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, item->service.c_str(), menu_path->c_str(), menu_interface, "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (!reply) {
        error = error_text(e);
        return std::nullopt;
    }
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    auto j = layout_json(root);
    g_variant_unref(root);
    g_variant_unref(reply);
    return j;
}

// Compares the whole label exactly, so a mnemonic underscore in it must be given too. With
// duplicate labels the first in depth-first order wins. The result points into the caller's tree
// and is valid only as long as that tree.
const nlohmann::json* find_label(const nlohmann::json& node, const std::string& label) {
    if (node.value("label", "") == label) return &node;
    for (const auto& child : node["children"]) {
        if (auto* found = find_label(child, label)) return found;
    }
    return nullptr;
}

// Each path gives exactly one answer, which keeps a client's questions and answers in step. The
// first two commands come before the item check because they have an answer without an item; the
// later ones dereference it.
void handle(const std::string& line) {
    if (line == "registrations") {
        answer(std::to_string(registrations));
        return;
    }
    if (line == "item") {
        answer(item ? nlohmann::json{{"service", item->service}, {"path", item->path}}.dump() : "null");
        return;
    }
    if (!item) {
        answer("error: no item registered");
        return;
    }
    std::string error;
    if (line == "props") {
        // Created as an object so that the answer is {} rather than null when no property can be
        // read. A property that fails is left out and its error is dropped.
        nlohmann::json j = nlohmann::json::object();
        for (const char* name : {"Id", "Title", "Status", "IconName", "IconThemePath", "Menu"}) {
            auto value = get_property(item_interface, item->path, name, error);
            if (value) j[name] = *value;
        }
        answer(j.dump());
        return;
    }
    if (line == "layout") {
        auto layout = get_layout(error);
        answer(layout ? layout->dump() : error);
        return;
    }
    if (line.starts_with("click ")) {
        // Six is the length of "click ", so "click Show window" looks for "Show window" with its
        // inner space kept.
        std::string label = line.substr(6);
        // Fetched anew for each click, so the id sent below belongs to the menu as it is now.
        auto layout = get_layout(error);
        if (!layout) {
            answer(error);
            return;
        }
        const nlohmann::json* entry = find_label(*layout, label);
        if (!entry) {
            answer("error: no entry " + label);
            return;
        }
        auto menu_path = get_property(item_interface, item->path, "Menu", error);
        if (!menu_path) {
            answer(error);
            return;
        }
        GError* e = nullptr;
        // "ok" means that the item's process answered the Event call, not that the action behind
        // the entry has finished.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, item->service.c_str(), menu_path->c_str(), menu_interface, "Event",
            g_variant_new("(isvu)", (*entry)["id"].get<gint32>(), "clicked", g_variant_new_int32(0), 0u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
        if (!reply) {
            answer(error_text(e));
            return;
        }
        g_variant_unref(reply);
        answer("ok");
        return;
    }
    answer("error: unknown command " + line);
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer loop) {
    // Every whole line read so far, including those already buffered.
    do {
        gchar* text = nullptr;
        gsize length = 0;
        GIOStatus status = g_io_channel_read_line(channel, &text, &length, nullptr, nullptr);
        // End of input stops the loop and with it the program; G_SOURCE_REMOVE drops the watch.
        if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        }
        if (!text) break;
        // Line endings are stripped next, so "item\r\n" and "item\n" both reach handle as "item".
        std::string line(text, length);
        g_free(text);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        // A blank line gets no answer, so a client must not wait for one.
        if (!line.empty()) handle(line);
    } while (g_io_channel_get_buffer_condition(channel) & G_IO_IN);
    return G_SOURCE_CONTINUE;
}

}  // namespace

// The object is exported before the name is requested, so whoever sees the name appear can call it
// at once, and "ready" comes after both. Setup failures go to standard error with exit code 1,
// keeping standard output for answers.
int main() {
    GError* error = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::cerr << "tray_watcher: no session bus: " << error_text(error) << '\n';
        return 1;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection, nullptr);
    // The null slot is the property setter, not needed while the properties are read-only.
    static const GDBusInterfaceVTable vtable{on_method, on_property, nullptr, {}};
    if (!g_dbus_connection_register_object(bus, watcher_path, info->interfaces[0], &vtable, nullptr, nullptr,
                                           &error)) {
        std::cerr << "tray_watcher: " << error_text(error) << '\n';
        return 1;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", watcher_name, 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, &error);
    if (!reply) {
        std::cerr << "tray_watcher: " << error_text(error) << '\n';
        return 1;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // 1 means this connection became the owner. With queueing refused, a name held by another
    // process gives 3 and ends the program here.
    if (result != 1) {
        std::cerr << "tray_watcher: the watcher name is taken\n";
        return 1;
    }
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    GIOChannel* input = g_io_channel_unix_new(0);
    // The hang-up condition wakes on_input when the writer closes the pipe, so that it can read
    // the end of input and quit.
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, loop);
    answer("ready");
    g_main_loop_run(loop);
    return 0;
}
