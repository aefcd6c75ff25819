// What a person sees from the moment the program starts until its first
// whole screen, under a private X server and session bus: the window's area
// is sampled every 100 ms from the moment it maps, for each way the page's
// theme is decided (the toolkit's dark preference, Dark chosen in the app on
// a light desktop, a GTK_THEME variant, the desktop settings portal's dark
// colour scheme, a light desktop). Every sample must
// be the page's own background for that theme, flat, or the whole screen
// drawn over it: no white, no other theme's colour, no half-drawn screen.
// The samples go to the artefacts folder.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop_program.hpp"
#include "display.hpp"
#include "private_desktop.hpp"
#include "support/gateway_test_helpers.hpp"
#include "support/headless_node.hpp"
#include "support/scratch.hpp"
#include "support/scripted_gateway.hpp"

using namespace std::chrono_literals;
using tolvek::test::ScratchDir;
using namespace tolvek::app::testing;

namespace {

const std::filesystem::path program = TOLVEK_NODE_PROGRAM;
const std::filesystem::path artefacts = TOLVEK_ARTEFACTS_DIR;

std::optional<PrivateDesktop> desktop;
std::string environment_error;

struct Rgb {
    int r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

std::string hex(Rgb c) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", c.r, c.g, c.b);
    return text;
}

// The page's background (its bg-0 on the application surface) per theme.
constexpr Rgb dark_page{0x07, 0x08, 0x0A};
constexpr Rgb light_page{0xF4, 0xF6, 0xF9};

// One sample of the window's area: its pixels, its most common colour and
// that colour's share.
struct Frame {
    std::chrono::milliseconds at{};
    GdkPixbuf* pixels = nullptr;
    Rgb dominant;
    double dominant_share = 0;

    Frame() = default;
    Frame(Frame&& other) noexcept
        : at(other.at), pixels(std::exchange(other.pixels, nullptr)), dominant(other.dominant),
          dominant_share(other.dominant_share) {}
    ~Frame() {
        if (pixels) g_object_unref(pixels);
    }
    bool flat() const { return dominant_share >= 0.999; }
};

template <class F>
void each_pixel(GdkPixbuf* shot, F&& f) {
    const int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    for (int y = 0, h = gdk_pixbuf_get_height(shot); y < h; ++y)
        for (int x = 0, w = gdk_pixbuf_get_width(shot); x < w; ++x) {
            const guchar* p = pixels + y * stride + x * channels;
            f(x, y, Rgb{p[0], p[1], p[2]});
        }
}

std::uint32_t key(Rgb c) { return (std::uint32_t(c.r) << 16) | (std::uint32_t(c.g) << 8) | std::uint32_t(c.b); }

std::optional<Frame> grab(const WindowInfo& w) {
    Frame frame;
    frame.pixels = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), w.x, w.y, w.width, w.height);
    if (!frame.pixels) return std::nullopt;
    std::map<std::uint32_t, long> counts;
    each_pixel(frame.pixels, [&](int, int, Rgb c) { ++counts[key(c)]; });
    auto top = std::ranges::max_element(counts, {}, [](const auto& kv) { return kv.second; });
    frame.dominant = {int(top->first >> 16), int((top->first >> 8) & 0xFF), int(top->first & 0xFF)};
    frame.dominant_share = double(top->second) / (double(w.width) * w.height);
    return frame;
}

// The share of pixels in which two samples of the same size differ.
double changed_share(const Frame& a, const Frame& b) {
    std::vector<std::uint32_t> first;
    first.reserve(std::size_t(gdk_pixbuf_get_width(a.pixels)) * gdk_pixbuf_get_height(a.pixels));
    each_pixel(a.pixels, [&](int, int, Rgb c) { first.push_back(key(c)); });
    std::size_t at = 0, changed = 0;
    each_pixel(b.pixels, [&](int, int, Rgb c) { changed += first[at++] != key(c); });
    return double(changed) / double(first.size());
}

// The share of pixels of one colour.
double share_of(const Frame& f, Rgb colour) {
    long n = 0, all = 0;
    each_pixel(f.pixels, [&](int, int, Rgb c) {
        ++all;
        n += c == colour;
    });
    return double(n) / double(all);
}

// Stores the page's theme choice in the program's web data folder the way
// the page itself does: a web view with that folder, on the page's origin,
// sets the key; done once the storage file holds it. Runs in a process of
// its own (this program again, see below), so that no web engine process of
// the test holds the storage while the program starts.
bool store_page_theme_here(const std::filesystem::path& home, const std::string& value) {
    if (!gtk_init_check(nullptr, nullptr)) return false;
    const auto data = home / ".local" / "share" / "tolvek-node";
    const auto cache = home / ".cache" / "tolvek-node";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context =
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager, nullptr));
    webkit_web_context_register_uri_scheme(
        context, "tolvek",
        [](WebKitURISchemeRequest* request, gpointer) {
            static const char page[] = "<!doctype html><title>store</title>";
            GInputStream* stream = g_memory_input_stream_new_from_data(page, sizeof page - 1, nullptr);
            webkit_uri_scheme_request_finish(request, stream, sizeof page - 1, "text/html");
            g_object_unref(stream);
        },
        nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "tolvek");
    WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    g_object_ref_sink(view);
    bool loaded = false;
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
                         if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                     }),
                     &loaded);
    webkit_web_view_load_uri(view, "tolvek://app/index.html");
    const bool stored = run_until([&] { return loaded; }, 30s) &&
                        run_page_function(view, "localStorage.setItem('tolvek-theme', '" + value +
                                                    "'); return localStorage.getItem('tolvek-theme');") ==
                            "\"" + value + "\"";
    // Written by the web engine's storage process in its own time.
    auto on_disk = [&] {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(data, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_regular_file(ec) && it->path().string().find("localstorage") != std::string::npos &&
                tolvek::test::read_file(it->path()).find("tolvek-theme") != std::string::npos)
                return true;
        }
        return false;
    };
    return stored && run_until(on_disk, 30s);
}

// "first_frames_test --store-page-theme HOME VALUE" stores and ends there.
[[maybe_unused]] const bool storing_process = [] {
    std::string line = tolvek::test::read_file("/proc/self/cmdline");
    std::vector<std::string> args;
    for (std::size_t at = 0; at < line.size();) {
        const auto end = line.find('\0', at);
        args.push_back(line.substr(at, end - at));
        at = end == std::string::npos ? line.size() : end + 1;
    }
    if (args.size() == 4 && args[1] == "--store-page-theme") std::_Exit(store_page_theme_here(args[2], args[3]) ? 0 : 1);
    return false;
}();

bool store_page_theme(const std::filesystem::path& home, const std::string& value) {
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    return tolvek::test::run_program({self.string(), "--store-page-theme", home.string(), value}).status == 0;
}

// The desktop settings portal on the session bus, as far as the colour
// scheme goes (org.freedesktop.appearance color-scheme, in both of the
// portal's read methods), served from a thread of its own while it lives.
class SettingsPortal {
public:
    explicit SettingsPortal(std::uint32_t colour_scheme) : scheme_(colour_scheme) {
        thread_ = std::thread([this] { serve(); });
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 30s, [this] { return owned_.has_value(); });
    }
    ~SettingsPortal() {
        {
            std::lock_guard lock(mutex_);
            if (loop_) g_main_loop_quit(loop_);
            stopping_ = true;
        }
        thread_.join();
    }
    bool serving() {
        std::lock_guard lock(mutex_);
        return owned_.value_or(false);
    }

private:
    static constexpr const char* xml = R"(<node><interface name="org.freedesktop.portal.Settings">
        <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
        <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
        </interface></node>)";

    void serve() {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        GMainLoop* loop = g_main_loop_new(context, FALSE);
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GDBusConnection* bus =
            address ? g_dbus_connection_new_for_address_sync(
                          address,
                          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                          nullptr, nullptr, nullptr)
                    : nullptr;
        g_free(address);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable vtable{
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
                GDBusMethodInvocation* invocation, gpointer data) {
                const gchar *name_space = nullptr, *key = nullptr;
                g_variant_get(parameters, "(&s&s)", &name_space, &key);
                if (g_strcmp0(name_space, "org.freedesktop.appearance") != 0 || g_strcmp0(key, "color-scheme") != 0) {
                    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                                               "Requested setting not found");
                    return;
                }
                GVariant* scheme = g_variant_new_uint32(static_cast<SettingsPortal*>(data)->scheme_);
                g_dbus_method_invocation_return_value(
                    invocation, g_variant_new("(v)", g_strcmp0(method, "Read") == 0 ? g_variant_new_variant(scheme)
                                                                                    : scheme));
            },
            nullptr, nullptr, {}};
        bool ok = bus && node &&
                  g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable,
                                                    this, nullptr, nullptr) != 0;
        guint owner = 0;
        if (ok)
            owner = g_bus_own_name_on_connection(
                bus, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
                +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<SettingsPortal*>(data)->owned(true); },
                +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<SettingsPortal*>(data)->owned(false); },
                this, nullptr);
        else
            owned(false);
        {
            std::lock_guard lock(mutex_);
            loop_ = loop;
            if (stopping_) g_main_loop_quit(loop);
        }
        g_main_loop_run(loop);
        if (owner) g_bus_unown_name(owner);
        if (node) g_dbus_node_info_unref(node);
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_loop_unref(loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }
    void owned(bool yes) {
        std::lock_guard lock(mutex_);
        owned_ = yes;
        changed_.notify_all();
    }

    std::uint32_t scheme_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<bool> owned_;
    GMainLoop* loop_ = nullptr;
    bool stopping_ = false;
};

struct ThemeSource {
    const char* name;
    std::map<std::string, std::string> env;
    const char* gtk_settings;  // ~/.config/gtk-3.0/settings.ini, or none
    const char* stored_choice;  // the page's stored theme, or none
    Rgb page;
    std::optional<std::uint32_t> portal_scheme = std::nullopt;  // the portal's colour scheme, or no portal
};

void PrintTo(const ThemeSource& source, std::ostream* out) { *out << source.name; }

class FirstFramesTest : public ::testing::TestWithParam<ThemeSource> {
protected:
    static void SetUpTestSuite() {
        auto made = start_private_desktop({.screen = "1920x1080x24"});
        if (made)
            desktop = std::move(*made);
        else
            environment_error = made.error().text;
    }
    static void TearDownTestSuite() { desktop.reset(); }
};

TEST_P(FirstFramesTest, TheWindowShowsOnlyThePagesBackgroundUntilTheWholeScreen) {
    if (!desktop) GTEST_SKIP() << "no private X server or session bus: " << environment_error;
    const ThemeSource& source = GetParam();
    ScratchDir home;
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    if (source.gtk_settings) {
        std::filesystem::create_directories(home / ".config" / "gtk-3.0");
        tolvek::test::write_file(home / ".config" / "gtk-3.0" / "settings.ini", source.gtk_settings);
    }
    if (source.stored_choice) {
        ASSERT_TRUE(store_page_theme(home.path(), source.stored_choice));
    }
    std::optional<SettingsPortal> portal;
    if (source.portal_scheme) {
        portal.emplace(*source.portal_scheme);
        ASSERT_TRUE(portal->serving());
    }

    // A linked machine: the window opens on the dashboard.
    const auto seed = tolvek::test::test_seed();
    tolvek::NodeSigningKey key(seed);
    tolvek::test::ScriptedGateway gateway({.node_key = key.public_key(), .node_id = "node-1"});
    tolvek::test::LinkedFolder folder(seed, "node-1", gateway.base_url());
    std::map<std::string, std::string> env = source.env;
    // The web data (the page's stored theme among it) in this test's home.
    env["XDG_DATA_HOME"] = (home / ".local" / "share").string();
    env["XDG_CACHE_HOME"] = (home / ".cache").string();
    for (const char* name : {"TOLVEK_NODE_CONFIG_DIR", "TOLVEK_NODE_KEY_DIR", "TOLVEK_NODE_KEY_BACKEND", "TOLVEK_GATEWAY_URL"})
        env[name] = folder.env().get(name).value_or("");

    const auto folder_out = artefacts / ("first_frames_" + std::string(source.name));
    std::filesystem::remove_all(folder_out);
    std::filesystem::create_directories(folder_out);

    const auto start = std::chrono::steady_clock::now();
    auto since_start = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    };
    Node node(program, home.path(), {}, env);
    auto id = node.window();
    ASSERT_TRUE(id) << node.output();
    auto shown = wait_viewable(*id);
    ASSERT_TRUE(shown) << node.output();
    // From the moment the window maps until 1.5 s after the first sample
    // that is not the flat background, every ~100 ms.
    std::vector<Frame> frames;
    std::optional<std::chrono::milliseconds> drawn;
    auto next = std::chrono::steady_clock::now();
    const bool sampled = wait_for(
        [&] {
            if (std::chrono::steady_clock::now() < next) return false;
            next = std::chrono::steady_clock::now() + 100ms;
            auto frame = grab(*shown);
            if (!frame) return false;
            frame->at = since_start();
            if (!frame->flat() && !drawn) drawn = frame->at;
            frames.push_back(std::move(*frame));
            return drawn && frames.back().at - *drawn >= 1500ms;
        },
        60s);
    // The samples, for a person to look at.
    for (std::size_t i = 0; i < frames.size(); ++i)
        gdk_pixbuf_save(frames[i].pixels,
                        (folder_out / ("frame-" + std::to_string(100 + i).substr(1) + "-" +
                                       std::to_string(frames[i].at.count()) + "ms.png"))
                            .c_str(),
                        "png", nullptr, nullptr);
    ASSERT_TRUE(sampled) << "the page never drew: " << node.output();

    std::printf("%s: the window mapped by %lld ms, the page's first frame by %lld ms after start\n", source.name,
                static_cast<long long>(frames.front().at.count()), static_cast<long long>(drawn->count()));
    const Frame& settled = frames.back();
    EXPECT_GE(share_of(settled, source.page), 0.1) << "the page is not drawn in its " << hex(source.page) << " theme";
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        SCOPED_TRACE("sample " + std::to_string(i) + " at " + std::to_string(f.at.count()) + " ms");
        if (f.flat()) {
            // Before the page's first frame: the page's background, nothing else.
            EXPECT_EQ(hex(f.dominant), hex(source.page));
            EXPECT_LT(f.at, *drawn);
        } else {
            // From the page's first frame on: the whole screen, which later
            // samples only change in place (numbers, clock times), never by
            // moving what is there or filling in what was missing.
            EXPECT_LT(changed_share(f, settled), 0.03);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    ThemeSources, FirstFramesTest,
    ::testing::Values(
        ThemeSource{"desktop_dark", {}, "[Settings]\ngtk-application-prefer-dark-theme=1\n", nullptr, dark_page},
        ThemeSource{"app_dark_on_light_desktop", {}, nullptr, "dark", dark_page},
        ThemeSource{"gtk_theme_dark_variant", {{"GTK_THEME", "Adwaita:dark"}}, nullptr, nullptr, dark_page},
        ThemeSource{"portal_dark", {}, nullptr, nullptr, dark_page, 1},
        ThemeSource{"light", {}, nullptr, nullptr, light_page}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
