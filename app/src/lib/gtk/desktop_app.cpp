#include "desktop_app.hpp"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "json.hpp"
#include "main_thread.hpp"
#include "window_state.hpp"

namespace tolvek::app {

namespace {

// How long after the last move or resize the window state is written.
constexpr guint window_state_save_delay_ms = 500;

PixelSize physical(int width, int height, int scale) {
    return {static_cast<std::uint32_t>(std::max(width, 0)) * static_cast<std::uint32_t>(scale),
            static_cast<std::uint32_t>(std::max(height, 0)) * static_cast<std::uint32_t>(scale)};
}

// Physical to GTK's logical pixels, rounded up so a minimum is never undercut.
int logical_up(std::uint32_t value, int scale) {
    return static_cast<int>((static_cast<std::uint64_t>(value) + static_cast<std::uint64_t>(scale) - 1) /
                            static_cast<std::uint64_t>(scale));
}

int logical(std::int32_t value, int scale) { return static_cast<int>(std::floor(double(value) / scale)); }

MonitorInfo monitor_info(GdkMonitor* monitor) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    const int scale = std::max(gdk_monitor_get_scale_factor(monitor), 1);
    return MonitorInfo{
        .work_area = {area.x * scale, area.y * scale, physical(area.width, area.height, scale).width,
                      physical(area.width, area.height, scale).height},
        .scale = static_cast<double>(scale),
    };
}

// The window rules' calls on a GtkWindow. GTK on X11 reports the frame only
// for a mapped window (the window manager's frame extents); before that the
// frame counts as 0.
class GtkWindowOps final : public WindowOps {
public:
    explicit GtkWindowOps(GtkWindow* window) : window_(window) {}

    Result<std::vector<MonitorInfo>> monitors() override {
        GdkDisplay* display = gtk_widget_get_display(widget());
        if (!display) return std::unexpected(std::string("no display"));
        std::vector<MonitorInfo> out;
        for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
            if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(monitor_info(m));
        return out;
    }
    Result<std::optional<MonitorInfo>> current_monitor() override {
        GdkDisplay* display = gtk_widget_get_display(widget());
        if (!display) return std::unexpected(std::string("no display"));
        gtk_widget_realize(widget());
        GdkWindow* gdk = gtk_widget_get_window(widget());
        if (!gdk) return std::unexpected(std::string("the window is not realized"));
        GdkMonitor* m = gdk_display_get_monitor_at_window(display, gdk);
        if (!m) return std::optional<MonitorInfo>{};
        return std::optional<MonitorInfo>(monitor_info(m));
    }
    Result<std::optional<MonitorInfo>> primary_monitor() override {
        GdkDisplay* display = gtk_widget_get_display(widget());
        if (!display) return std::unexpected(std::string("no display"));
        GdkMonitor* m = gdk_display_get_primary_monitor(display);
        if (!m) return std::optional<MonitorInfo>{};
        return std::optional<MonitorInfo>(monitor_info(m));
    }
    Result<void> set_min_inner_size(PixelSize size) override {
        GdkGeometry hints{};
        hints.min_width = logical_up(size.width, scale());
        hints.min_height = logical_up(size.height, scale());
        gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
        min_width_ = hints.min_width;
        min_height_ = hints.min_height;
        int width = 0, height = 0;
        gtk_window_get_size(window_, &width, &height);
        hold_to_minimum(width, height);
        return {};
    }
    // Without a window manager nothing holds the window to its hints: a
    // window made smaller from outside grows back here.
    void hold_to_minimum(int width, int height) {
        if (gtk_window_is_maximized(window_)) return;
        if (width >= min_width_ && height >= min_height_) return;
        const int grown_width = std::max(width, min_width_), grown_height = std::max(height, min_height_);
        gtk_window_resize(window_, grown_width, grown_height);
        // GTK does not ask again for a size it asked for before.
        if (GdkWindow* gdk = gtk_widget_get_window(widget()); gdk && gtk_widget_get_mapped(widget()))
            gdk_window_resize(gdk, grown_width, grown_height);
    }
    Result<bool> is_maximized() override { return gtk_window_is_maximized(window_) != FALSE; }
    Result<PixelSize> outer_size() override {
        GdkWindow* gdk = gtk_widget_get_window(widget());
        if (gdk && gtk_widget_get_mapped(widget())) {
            GdkRectangle frame{};
            gdk_window_get_frame_extents(gdk, &frame);
            return physical(frame.width, frame.height, scale());
        }
        return inner_size();
    }
    Result<PixelSize> inner_size() override {
        int width = 0, height = 0;
        gtk_window_get_size(window_, &width, &height);
        return physical(width, height, scale());
    }
    Result<PixelPoint> outer_position() override {
        int x = 0, y = 0;
        gtk_window_get_position(window_, &x, &y);
        return PixelPoint{x * scale(), y * scale()};
    }
    Result<void> set_inner_size(PixelSize size) override {
        gtk_window_resize(window_, std::max(logical_up(size.width, scale()), 1),
                          std::max(logical_up(size.height, scale()), 1));
        return {};
    }
    Result<void> set_outer_position(PixelPoint position) override {
        gtk_window_move(window_, logical(position.x, scale()), logical(position.y, scale()));
        return {};
    }

private:
    GtkWidget* widget() const { return GTK_WIDGET(window_); }
    int scale() const { return std::max(gtk_widget_get_scale_factor(widget()), 1); }

    GtkWindow* window_;
    int min_width_ = 0, min_height_ = 0;
};

}  // namespace

struct DesktopApp::State {
    DesktopApp* self = nullptr;
    DesktopAppSetup setup;
    GtkApplication* app = nullptr;
    std::unique_ptr<WebShell> shell;
    std::unique_ptr<GtkWindowOps> ops;
    bool ready_scheduled = false;
    std::optional<int> exit_code;
    std::string startup_error;

    // The window state as last seen while the window was shown.
    std::optional<SavedWindowState> window_state;
    bool window_state_dirty = false;
    guint save_source = 0;

    GtkWindow* window() const { return shell ? shell->window() : nullptr; }

    void save_window_state_now() {
        if (save_source) {
            g_source_remove(save_source);
            save_source = 0;
        }
        if (!window_state_dirty || !window_state || !setup.window_state_file) return;
        window_state_dirty = false;
        (void)save_window_state(*setup.window_state_file, *window_state);  // kept best-effort
    }

    void note_window_change() {
        GtkWindow* w = window();
        if (!w || !gtk_widget_get_visible(GTK_WIDGET(w)) || !ops) return;
        SavedWindowState next = window_state.value_or(SavedWindowState{});
        next.maximized = gtk_window_is_maximized(w) != FALSE;
        if (!next.maximized) {
            // The restored (not maximized) rectangle is what comes back.
            auto position = ops->outer_position();
            auto size = ops->inner_size();
            if (position && size && size->width > 0 && size->height > 0) {
                next.x = position->x;
                next.y = position->y;
                next.width = size->width;
                next.height = size->height;
            }
        }
        if (next.width == 0 || next.height == 0) return;
        if (window_state && *window_state == next) return;
        window_state = next;
        window_state_dirty = true;
        if (!save_source)
            save_source = g_timeout_add(window_state_save_delay_ms,
                                        [](gpointer data) -> gboolean {
                                            auto* s = static_cast<State*>(data);
                                            s->save_source = 0;
                                            s->save_window_state_now();
                                            return G_SOURCE_REMOVE;
                                        },
                                        this);
    }

    void restore_window_state() {
        if (!setup.window_state_file) return;
        auto saved = load_window_state(*setup.window_state_file);
        if (!saved) return;
        GtkWindow* w = window();
        const int scale = std::max(gtk_widget_get_scale_factor(GTK_WIDGET(w)), 1);
        gtk_window_resize(w, std::max(logical_up(saved->width, scale), 1), std::max(logical_up(saved->height, scale), 1));
        gtk_window_move(w, logical(saved->x, scale), logical(saved->y, scale));
        if (saved->maximized) gtk_window_maximize(w);
        window_state = saved;
    }
};

namespace {

using State = DesktopApp::State;

gboolean on_configure(GtkWidget*, GdkEvent* event, gpointer data) {
    auto* s = static_cast<State*>(data);
    if (s->ops) s->ops->hold_to_minimum(event->configure.width, event->configure.height);
    s->note_window_change();
    return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer data) {
    static_cast<State*>(data)->note_window_change();
    return FALSE;
}

void on_startup(GApplication* application, gpointer data) {
    auto* s = static_cast<State*>(data);
    auto shell = WebShell::create(*s->setup.context, *s->setup.dispatcher, s->setup.web);
    if (!shell) {
        s->startup_error = shell.error();
        s->exit_code = 101;
        return;
    }
    s->shell = std::move(*shell);
    GtkWindow* window = s->shell->window();
    s->ops = std::make_unique<GtkWindowOps>(window);
    // The window's label as its X role, so desktop tools (and tests) tell it
    // from the tray's windows.
    gtk_window_set_role(window, std::string(s->setup.context->main_window.label).c_str());
    // Placement is the window rules' job, not GTK's centring.
    gtk_window_set_position(window, GTK_WIN_POS_NONE);
    gtk_application_add_window(GTK_APPLICATION(application), window);
    s->restore_window_state();
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), s);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), s);
    // The app lives in the tray while its window is hidden.
    g_application_hold(application);
    s->shell->load_page();
}

int on_command_line(GApplication* application, GApplicationCommandLine* command_line, gpointer data) {
    auto* s = static_cast<State*>(data);
    if (!s->shell) {
        g_application_quit(application);
        return 101;
    }
    if (g_application_command_line_get_is_remote(command_line)) {
        // A second launch: its arguments and folder are not looked at.
        s->self->show_main_window();
        return 0;
    }
    if (!s->ready_scheduled) {
        s->ready_scheduled = true;
        g_idle_add(
            [](gpointer state) -> gboolean {
                auto* st = static_cast<State*>(state);
                if (st->setup.on_ready) {
                    auto ready = st->setup.on_ready(*st->self);
                    if (!ready) {
                        st->startup_error = ready.error();
                        st->self->request_exit(101);
                    }
                }
                return G_SOURCE_REMOVE;
            },
            s);
    }
    return 0;
}

// The path of a process's executable, without the " (deleted)" the kernel
// adds once the file was replaced (an update installed while it runs).
// `hidden` is set when the kernel refuses to show it: the process made
// itself not dumpable, as this program does to keep its keys to itself.
std::optional<std::string> executable_of(const std::string& pid, bool* hidden = nullptr) {
    std::error_code ec;
    std::string path = std::filesystem::read_symlink("/proc/" + pid + "/exe", ec).native();
    if (hidden) *hidden = ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
    if (ec || path.empty()) return std::nullopt;
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    return path;
}

// The file name of the program a process was started as (its first
// argument), which the kernel shows also for a process that is not
// dumpable.
std::optional<std::string> started_as(const std::string& pid) {
    GError* error = nullptr;
    gchar* text = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(("/proc/" + pid + "/cmdline").c_str(), &text, &length, &error)) {
        g_clear_error(&error);
        return std::nullopt;
    }
    std::string first(text, strnlen(text, length));
    g_free(text);
    if (first.empty()) return std::nullopt;
    return std::filesystem::path(first).filename().native();
}

// Why a launch must not be handed to the owner of the application's name on
// the session bus: the owner is not this same executable (its arguments and
// working folder would go to another program). None when the name has no
// owner, when this executable owns it, or when there is no session bus
// (the application then finds out for itself).
std::optional<std::string> foreign_instance(const std::string& name) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return std::nullopt;
    }
    auto call = [&](const char* method, GVariant* arguments, const char* reply_type) {
        return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                           method, arguments, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 10000,
                                           nullptr, nullptr);
    };
    std::optional<std::string> refusal;
    if (GVariant* owner = call("GetNameOwner", g_variant_new("(s)", name.c_str()), "(s)")) {
        const char* unique = nullptr;
        g_variant_get(owner, "(&s)", &unique);
        // The owner's executable where the kernel shows it; for an owner that
        // hides it (this program, not dumpable), the name it was started as
        // against this executable's file name.
        std::optional<std::string> theirs, ours = executable_of("self");
        if (GVariant* pid = call("GetConnectionUnixProcessID", g_variant_new("(s)", unique), "(u)")) {
            guint32 number = 0;
            g_variant_get(pid, "(u)", &number);
            const std::string process = u128_to_string(number);
            bool hidden = false;
            theirs = executable_of(process, &hidden);
            if (hidden) {
                theirs = started_as(process);
                if (ours) ours = std::filesystem::path(*ours).filename().native();
            }
            g_variant_unref(pid);
        }
        if (!theirs || theirs != ours)
            refusal = name + " on the session bus belongs to another program (" + theirs.value_or("unknown") +
                      "); this launch is not handed to it";
        g_variant_unref(owner);
    }
    g_object_unref(bus);
    return refusal;
}

}  // namespace

std::expected<std::unique_ptr<DesktopApp>, std::string> DesktopApp::create(DesktopAppSetup setup) {
    if (!setup.context) return std::unexpected(std::string("no application context"));
    if (!setup.dispatcher) return std::unexpected(std::string("no command dispatcher"));
    const std::string identifier(setup.context->identity.identifier);
    if (!g_application_id_is_valid(identifier.c_str()))
        return std::unexpected("`" + identifier + "` is not a valid application identifier");
    std::unique_ptr<DesktopApp> app(new DesktopApp());
    app->state_ = std::make_unique<State>();
    State& s = *app->state_;
    s.self = app.get();
    s.setup = std::move(setup);
    s.app = gtk_application_new(identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    if (!s.app) return std::unexpected(std::string("cannot create the application"));
    g_signal_connect(s.app, "startup", G_CALLBACK(on_startup), &s);
    g_signal_connect(s.app, "command-line", G_CALLBACK(on_command_line), &s);
    return app;
}

DesktopApp::~DesktopApp() {
    if (!state_) return;
    state_->save_window_state_now();
    if (state_->app) {
        g_signal_handlers_disconnect_by_data(state_->app, state_.get());
        g_object_unref(state_->app);
    }
}

int DesktopApp::run(int argc, char** argv) {
    State& s = *state_;
    // A launch goes to the instance already running only when that
    // instance is this same program.
    if (auto foreign = foreign_instance(std::string(s.setup.context->identity.identifier))) {
        g_printerr("tolvek-node: cannot run the app: %s\n", foreign->c_str());
        return 101;
    }
    const int status = g_application_run(G_APPLICATION(s.app), argc, argv);
    s.save_window_state_now();
    if (!s.startup_error.empty()) g_printerr("tolvek-node: cannot run the app: %s\n", s.startup_error.c_str());
    return s.exit_code.value_or(status);
}

void DesktopApp::post(std::function<void()> task) { post_to_main_thread(std::move(task)); }

void DesktopApp::request_exit(int code) {
    State* s = state_.get();
    post([s, code] {
        if (!s->exit_code) s->exit_code = code;
        g_application_quit(G_APPLICATION(s->app));
    });
}

WebShell* DesktopApp::shell() noexcept { return state_->shell.get(); }

WindowOps* DesktopApp::window_ops() noexcept { return state_->ops.get(); }

void DesktopApp::show_main_window() {
    GtkWindow* window = state_->window();
    if (!window) return;
    fit_main_window(*state_->ops, false);
    gtk_window_deiconify(window);
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_present(window);
}

void DesktopApp::show_main_window_plain() {
    if (GtkWindow* window = state_->window()) gtk_widget_show(GTK_WIDGET(window));
}

void DesktopApp::hide_main_window() {
    if (GtkWindow* window = state_->window()) gtk_widget_hide(GTK_WIDGET(window));
}

bool DesktopApp::main_window_visible() const {
    GtkWindow* window = state_->window();
    return window && gtk_widget_get_visible(GTK_WIDGET(window));
}

}  // namespace tolvek::app
