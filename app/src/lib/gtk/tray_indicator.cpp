/*
 * Loads an indicator library at run time, writes the icon files, builds the GTK menu and puts the
 * tray item on the desktop; start_tray does this in order and starts the status thread last.
 * Clicks go from GTK through on_activate to the shared TrayMenuHandler. Status changes come the
 * other way: the status loop calls GtkTraySurface, whose on_main hands each change to the main
 * thread and waits for it. Tray, surface and queued requests share one Tray::State, which is
 * cleaned up when the last of them lets go, and ~Tray stops and joins the thread first.
 */
#include "tray_indicator.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include "main_thread.hpp"
#include "tray_folder.hpp"
#include "tray_icons.hpp"
#include "tray_registration.hpp"

namespace tolvek::app {

namespace {

// The indicator library's C interface, the few calls the tray makes.
// Category 0 is "application status", status 1 is "active".
struct IndicatorApi {
    using NewWithPath = GObject* (*)(const char* id, const char* icon_name, int category, const char* theme_path);
    using SetStatus = void (*)(GObject*, int status);
    using SetMenu = void (*)(GObject*, GtkMenu*);
    using SetIconFull = void (*)(GObject*, const char* icon_name, const char* description);
    using SetTitle = void (*)(GObject*, const char* title);

    // Closed only when the library lacks a call; an accepted library stays open, because the
    // pointers below lead into it.
    void* handle = nullptr;
    std::string library;
    NewWithPath new_with_path = nullptr;
    SetStatus set_status = nullptr;
    SetMenu set_menu = nullptr;
    SetIconFull set_icon_full = nullptr;
    SetTitle set_title = nullptr;
};
constexpr int category_application_status = 0;
constexpr int status_active = 1;

// Order is preference: the second name is tried only when the first cannot be loaded or lacks a
// call.
const std::vector<std::string> default_libraries{"libayatana-appindicator3.so.1", "libappindicator3.so.1"};

template <class F>
bool bind(void* handle, const char* name, F& out) {
    // dlsym returns an untyped address; F, deduced from the field passed as `out`, gives it the
    // pointer type to call through.
    out = reinterpret_cast<F>(dlsym(handle, name));
    return out != nullptr;
}

std::expected<IndicatorApi, std::string> load_indicator_api(const std::vector<std::string>& libraries) {
    std::string tried;
    for (const auto& name : libraries) {
        // RTLD_NOW resolves the library's function references here, so an unresolved one fails the
        // load and moves on to the next name instead of ending the program at a later call.
        void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = dlerror();
            // Reasons add up over the names: the first goes in bare, the second finds `tried`
            // filled and is put after "; ", so the final error explains each failure.
            tried += (tried.empty() ? "" : "; ") + std::string(why ? why : name);
            continue;
        }
        IndicatorApi api;
        api.handle = handle;
        api.library = name;
        // One missing call rejects the whole library. `api` is made anew for each name, so no
        // pointer into a closed library is carried over to the next.
        if (bind(handle, "app_indicator_new_with_path", api.new_with_path) &&
            bind(handle, "app_indicator_set_status", api.set_status) &&
            bind(handle, "app_indicator_set_menu", api.set_menu) &&
            bind(handle, "app_indicator_set_icon_full", api.set_icon_full) &&
            bind(handle, "app_indicator_set_title", api.set_title))
            return api;
        tried += (tried.empty() ? "" : "; ") + name + ": a call of the indicator is missing";
        dlclose(handle);
    }
    return std::unexpected("cannot load the tray library: " + tried);
}

// The bare name goes to the indicator, which looks in the folder given as its theme path;
// write_icon adds ".png" for the file. Both must use this function or the icon is not found.
std::string icon_name(TrayIconClass icon) { return "tolvek-node-" + std::string(tray_icon_word(icon)); }

std::expected<void, std::string> write_icon(const std::filesystem::path& folder, TrayIconClass icon) {
    auto pixels = tray_icon_rgba(icon);
    // The pixbuf borrows the pixels without copying them, so `pixels` must outlive it. Four
    // channels of 8 bits make 4 bytes a pixel, hence a row length of tray_icon_size * 4.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, tray_icon_size,
                                                 tray_icon_size, tray_icon_size * 4, nullptr, nullptr);
    std::string path = (folder / (icon_name(icon) + ".png")).native();
    GError* error = nullptr;
    bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        std::string why = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return std::unexpected("cannot write the tray icon " + path + ": " + why);
    }
    return {};
}

// Puts the icon folder on the default icon theme's search path, once.
//
// Where no StatusNotifierWatcher is on the bus, the indicator library shows
// a status icon of its own and, on every update of it, looks for the folder
// in that search path before appending it. Its search reads past the end of
// the path list whenever the folder is missing: harmless on most heaps, a
// crash where the memory after the list holds no pointer (as under the
// address sanitizer). With the folder already there, the search stops at it
// inside the list.
void add_icon_search_path(const std::filesystem::path& folder) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (!theme) return;
    gchar** paths = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &paths, &count);
    bool present = false;
    for (gint i = 0; i < count && !present; ++i) present = folder.native() == paths[i];
    g_strfreev(paths);
    if (!present) gtk_icon_theme_append_search_path(theme, folder.c_str());
}

// What one menu item needs when clicked. Each connected item owns its own, freed with the signal
// connection, and the shared handler lives at least as long.
struct ClickTarget {
    std::shared_ptr<TrayMenuHandler> handler;
    std::string id;
};

}  // namespace

// Everything GTK of the tray; touched only on the main thread.
struct Tray::State {
    IndicatorApi api;
    // Null when there is no session bus; then no registration guard is made either.
    GDBusConnection* session_bus = nullptr;
    GObject* indicator = nullptr;
    GtkWidget* menu = nullptr;
    // Borrowed pointers: the widgets belong to the menu tree. Separators are not listed.
    // std::less<> allows a lookup by string_view without building a string.
    std::map<std::string, GtkWidget*, std::less<>> items;
    std::filesystem::path folder;
    std::shared_ptr<TrayMenuHandler> handler;
    std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
    std::thread status_thread;
    std::unique_ptr<TrayRegistrationGuard> registration;

    ~State() {
        // The guard was given the connection and the indicator, so it goes before both; the
        // indicator in turn goes before the menu it exports. Members may still be null here, as a
        // start_tray that failed halfway ends in this destructor too.
        registration.reset();
        if (indicator) g_object_unref(indicator);
        if (session_bus) g_object_unref(session_bus);
        if (menu) {
            gtk_widget_destroy(menu);
            g_object_unref(menu);  // the reference taken when it was made
        }
        if (!folder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
        // The library stays loaded: GLib keeps its types registered.
    }

    GtkWidget* item(std::string_view id) const {
        auto it = items.find(id);
        return it == items.end() ? nullptr : it->second;
    }
};

namespace {

// Carries the status thread's requests over to the main thread and waits
// for each; gives up waiting once the tray is being taken down.
class GtkTraySurface final : public TraySurface {
public:
    explicit GtkTraySurface(std::shared_ptr<Tray::State> state) : state_(std::move(state)) {}

    void set_status_text(std::string_view text) override {
        on_main([text = std::string(text)](Tray::State& s) {
            if (GtkWidget* w = s.item(tray_item_status)) gtk_menu_item_set_label(GTK_MENU_ITEM(w), text.c_str());
        });
    }
    void set_item_enabled(std::string_view id, bool enabled) override {
        on_main([id = std::string(id), enabled](Tray::State& s) {
            if (GtkWidget* w = s.item(id)) gtk_widget_set_sensitive(w, enabled);
        });
    }
    void set_tooltip(std::string_view text) override {
        on_main([text = std::string(text)](Tray::State& s) { s.api.set_title(s.indicator, text.c_str()); });
    }
    void set_icon(TrayIconClass icon) override {
        on_main([icon](Tray::State& s) {
            std::string name = icon_name(icon);
            s.api.set_icon_full(s.indicator, name.c_str(), tray_text_for_icon(icon));
        });
    }

private:
    static const char* tray_text_for_icon(TrayIconClass icon) {
        switch (icon) {
            case TrayIconClass::Idle: return "Tolvek Node";
            case TrayIconClass::Active: return "Tolvek Node, working";
            case TrayIconClass::Paused: return "Tolvek Node, paused";
            case TrayIconClass::Error: return "Tolvek Node, needs attention";
        }
        return "Tolvek Node";
    }

    // One change on its way to the main thread. Its reference keeps the state alive even if the
    // sender has given up waiting.
    struct Request {
        std::shared_ptr<Tray::State> state;
        std::function<void(Tray::State&)> change;
        std::promise<void> done;
    };

    void on_main(std::function<void(Tray::State&)> change) {
        auto* request = new Request{state_, std::move(change), {}};
        // The future is taken before the hand-over, because afterwards the request may already
        // have run and been deleted.
        std::future<void> done = request->done.get_future();
        invoke_on_main_thread(
            [](gpointer data) -> gboolean {
                auto* r = static_cast<Request*>(data);
                // The change comes before set_value, so a sender that sees the future ready knows
                // the change has been made.
                r->change(*r->state);
                r->done.set_value();
                return G_SOURCE_REMOVE;
            },
            request, [](gpointer data) { delete static_cast<Request*>(data); });
        // ~Tray joins the status thread, so if it does so on the main thread, the queued request
        // cannot run meanwhile; waiting in slices and checking `stop` prevents that deadlock. A
        // request deleted without running breaks its promise, which makes the future ready as
        // well.
        while (done.wait_for(max_wait_slice) != std::future_status::ready) {
            if (state_->stop->is_set()) return;
        }
    }

    std::shared_ptr<Tray::State> state_;
};

void on_activate(GtkMenuItem*, gpointer data) {
    auto* target = static_cast<ClickTarget*>(data);
    target->handler->on_click(target->id);
}

std::expected<void, std::string> build_menu(Tray::State& state) {
    state.menu = gtk_menu_new();
    if (!state.menu) return std::unexpected("cannot create the tray menu");
    // Takes a reference of our own, so the pointer stays valid until ~State gives it back.
    g_object_ref_sink(state.menu);
    std::map<std::string, GtkWidget*, std::less<>> submenus;
    for (const TrayMenuEntry& entry : tray_menu_entries()) {
        GtkWidget* widget = entry.kind == TrayItemKind::Separator ? gtk_separator_menu_item_new()
                                                                   : gtk_menu_item_new_with_label(std::string(entry.label).c_str());
        if (!widget) return std::unexpected("cannot create the tray menu item " + std::string(entry.id));
        GtkWidget* parent = state.menu;
        if (!entry.parent.empty()) {
            // Submenus are recorded as the loop meets them, so an entry must come after the
            // submenu it names as parent; otherwise the whole build fails.
            auto it = submenus.find(entry.parent);
            if (it == submenus.end()) return std::unexpected("the tray menu has no submenu " + std::string(entry.parent));
            parent = it->second;
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(parent), widget);
        if (entry.kind == TrayItemKind::Separator) continue;
        gtk_widget_set_sensitive(widget, entry.enabled_at_start);
        state.items.emplace(std::string(entry.id), widget);
        if (entry.kind == TrayItemKind::Submenu) {
            GtkWidget* submenu = gtk_menu_new();
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
            submenus.emplace(std::string(entry.id), submenu);
            continue;
        }
        // Only plain items get here: separators and submenus have left the loop body above. The
        // closure's destroy function frees the target along with the connection.
        g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate),
                              new ClickTarget{state.handler, std::string(entry.id)},
                              [](gpointer data, GClosure*) { delete static_cast<ClickTarget*>(data); },
                              GConnectFlags{});
    }
    // GTK 3 widgets start hidden, so this comes once the whole tree is built.
    gtk_widget_show_all(state.menu);
    return {};
}

}  // namespace

Tray::~Tray() {
    if (!state_) return;
    // Stop is set before the join, as a thread waiting in on_main or in its loop ends only on that
    // signal.
    state_->stop->set();
    if (state_->status_thread.joinable()) state_->status_thread.join();
}

const std::filesystem::path& Tray::icon_folder() const noexcept { return state_->folder; }

const std::string& Tray::library() const noexcept { return state_->api.library; }

std::expected<std::unique_ptr<Tray>, std::string> start_tray(std::shared_ptr<TrayApp> app, TrayOptions options) {
    std::shared_ptr<AgentClock> clock = options.clock ? options.clock : system_agent_clock();
    // Loaded first, so a desktop without the library fails before any folder or widget exists.
    auto api = load_indicator_api(options.libraries.empty() ? default_libraries : options.libraries);
    if (!api) return std::unexpected(api.error());

    auto state = std::make_shared<Tray::State>();
    state->api = *api;
    auto folder = make_tray_folder(tray_folder_base(std::getenv("XDG_RUNTIME_DIR")));
    if (!folder) return std::unexpected(folder.error());
    // Stored before the icons are written, so that ~State deletes the folder if a later step
    // fails.
    state->folder = *folder;
    for (TrayIconClass icon : {TrayIconClass::Idle, TrayIconClass::Active, TrayIconClass::Paused, TrayIconClass::Error}) {
        if (auto written = write_icon(state->folder, icon); !written) return std::unexpected(written.error());
    }

    // Must precede build_menu, which copies this pointer into each click target.
    state->handler = std::make_shared<TrayMenuHandler>(app, clock);
    if (auto built = build_menu(*state); !built) return std::unexpected(built.error());

    // The session bus the library exports the item on (the process's shared
    // connection), for the registration guard. Without one the library shows
    // its fallback icon and there is nothing to guard.
    state->session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);

    add_icon_search_path(state->folder);
    // The same value goes to the indicator and to the status loop, so the loop starts out knowing
    // the icon on display.
    TrayIconClass shown = tray_icon_class(app->agent_status());
    state->indicator = state->api.new_with_path(std::string(tray_icon_id).c_str(), icon_name(shown).c_str(),
                                                category_application_status, state->folder.c_str());
    if (!state->indicator) return std::unexpected("cannot create the tray icon");
    state->api.set_title(state->indicator, std::string(tray_tooltip_at_start).c_str());
    state->api.set_menu(state->indicator, GTK_MENU(state->menu));
    // An indicator starts passive, so it is made active only after its title and menu are set.
    state->api.set_status(state->indicator, status_active);
    if (state->session_bus)
        state->registration = std::make_unique<TrayRegistrationGuard>(state->session_bus, state->indicator,
                                                                      indicator_item_path(tray_icon_id));

    // Made after the indicator, because the tooltip and icon changes use it without a null check.
    auto surface = std::make_shared<GtkTraySurface>(state);
    auto loop = std::make_shared<TrayStatusLoop>(app, surface, shown, clock);
    auto thread = start_tray_status_thread(loop, state->stop);
    if (!thread) return std::unexpected("failed to spawn thread");
    state->status_thread = std::move(*thread);

    std::unique_ptr<Tray> tray(new Tray());
    tray->state_ = std::move(state);
    return tray;
}

}  // namespace tolvek::app
