#include "web_shell.hpp"

#include <libsoup/soup.h>

#include <utility>
#include <vector>

#include "asset_server.hpp"
#include "bridge_script.hpp"
#include "command_acl.hpp"
#include "main_thread.hpp"
#include "page_colour.hpp"

namespace tolvek::app {

struct WebShell::State {
    const AppContext* context = nullptr;
    WebShellOptions options;
    WebKitWebContext* web_context = nullptr;
    WebKitUserContentManager* content = nullptr;
    WebKitWebView* view = nullptr;
    GtkWidget* window = nullptr;
    std::vector<std::string> own_origins;
    std::unique_ptr<Bridge> bridge;
    std::function<void()> load_finished;
    WebShellStats stats;
    // The window's own colour, shown until the page's first frame.
    GtkCssProvider* window_css = nullptr;
    // Whether the window's colour is the page's own background (the page
    // said it, or the wait for it is over), and what waits for that.
    bool colour_settled = false;
    std::vector<std::function<void()>> waiting_for_colour;
    guint colour_wait_source = 0;
    GCancellable* cancel_asks = g_cancellable_new();
    bool page_committed = false;

    // The window and the web view (until the page draws) in `colour`.
    void paint(GdkRGBA colour) {
        colour.alpha = 1;
        webkit_web_view_set_background_color(view, &colour);
        gchar* text = gdk_rgba_to_string(&colour);
        const std::string css = std::string("window { background-color: ") + text + "; }";
        g_free(text);
        gtk_css_provider_load_from_data(window_css, css.c_str(), -1, nullptr);
        colour_now = colour;
        fill_native_window();
    }

    // The native window's own background: what the display shows from the
    // moment the window maps until the toolkit draws into it (the web view
    // holds the first draw back while its page renders).
    GdkRGBA colour_now{};
    void fill_native_window() const {
        GdkWindow* native = gtk_widget_get_window(window);
        if (!native) return;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gdk_window_set_background_rgba(native, &colour_now);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }

    // (Re)starts the wait's end `ms` from now.
    void end_colour_wait_in(guint ms) {
        if (colour_wait_source) g_source_remove(colour_wait_source);
        colour_wait_source = g_timeout_add(
            ms,
            [](gpointer data) -> gboolean {
                auto* state = static_cast<State*>(data);
                state->colour_wait_source = 0;
                state->settle_colour();
                return G_SOURCE_REMOVE;
            },
            this);
    }

    void settle_colour() {
        colour_settled = true;
        if (colour_wait_source) {
            g_source_remove(colour_wait_source);
            colour_wait_source = 0;
        }
        auto waiting = std::exchange(waiting_for_colour, {});
        for (auto& then : waiting) then();
    }

    void log(const std::string& line) const {
        if (options.log) options.log(line);
    }

    bool allowed_to_load(std::string_view uri) const {
        std::string origin = url_origin(uri);
        for (const auto& own : own_origins)
            if (origin == own) return true;
        return false;
    }
};

namespace {

using State = WebShell::State;

// Where the page's own network traffic goes: a proxy address nothing can
// listen on (port 0), so a connection the policy does not cover (a
// preconnect hint) fails on this machine without a byte sent. The app's own
// scheme is answered in process and never meets the proxy.
constexpr const char* nowhere_proxy = "http://127.0.0.1:0";

// How long a request to show the window waits for the page to say its
// background. The start-up script that decides it runs as soon as the web
// process has the page: a few hundred milliseconds after start on a quiet
// machine, seconds on a busy one, where the web process itself is slow to
// come up. So the wait is long until the page's load commits, and short
// after it; past it the window shows in the desktop's colour scheme.
constexpr guint page_colour_wait_ms = 10000;
constexpr guint page_colour_wait_after_commit_ms = 2000;
// The script world the shell asks the page in, apart from the page's own.
constexpr const char* page_colour_world = "tolvek-shell";

// The web process of a single small page: past its footprint it lets go of
// caches and collects early instead of growing with the machine's memory.
constexpr guint web_process_memory_limit_mb = 256;
// How often the web process measures its footprint against that limit. Each
// measurement reads the process's whole memory map (over a thousand
// mappings, some 20-60 ms of CPU), which every 30 s (the engine's default)
// was a tenth of the shown, idle window's cost; a page grows when the user
// tours its screens, and two minutes later it is trimmed all the same.
constexpr double web_process_memory_poll_s = 120;

WebKitWebContext* new_web_context(bool ephemeral, bool no_network) {
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(memory, web_process_memory_limit_mb);
    webkit_memory_pressure_settings_set_poll_interval(memory, web_process_memory_poll_s);
    WebKitWebsiteDataManager* data = ephemeral ? webkit_website_data_manager_new_ephemeral() : nullptr;
    WebKitWebContext* context =
        data ? WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                               "memory-pressure-settings", memory, nullptr))
             : WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
    webkit_memory_pressure_settings_free(memory);
    if (no_network) {
        WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(nowhere_proxy, nullptr);
        webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(context),
                                                               WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
        webkit_network_proxy_settings_free(proxy);
    }
    if (data) g_object_unref(data);
    return context;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* state = static_cast<State*>(data);
    ++state->stats.asset_requests;
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    AssetResponse response =
        serve_asset(*state->context->assets, state->context->production_policy, app_origin, uri ? uri : "");
    const std::size_t size = response.body.size();
    auto* body = new std::string(std::move(response.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); },
                                               body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers) {
        if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(reply, value.c_str());
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, reply);
    g_object_unref(reply);
}

// The shell's guess of the page's background before the page says it: the
// page follows the desktop's colour scheme unless the user chose a theme.
GdkRGBA desktop_page_background(GtkWidget* widget) {
    GtkSettings* settings = gtk_widget_get_settings(widget);
    gboolean prefer_dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
    const char* forced = g_getenv("GTK_THEME");
    const bool dark = desktop_prefers_dark(prefer_dark != FALSE, theme ? theme : "", forced ? forced : "");
    g_free(theme);
    GdkRGBA colour{};
    gdk_rgba_parse(&colour, std::string(page_background(dark)).c_str());
    return colour;
}

// The page's theme colour is its background for the theme it draws in: its
// start-up script sets it before anything is drawn and again whenever the
// theme changes. The web view reports a change only once it draws, so for
// the window's first colour the shell asks the page, which answers while the
// window is still hidden.
void on_theme_color(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* state = static_cast<State*>(data);
    GdkRGBA colour{};
    if (!webkit_web_view_get_theme_color(view, &colour)) return;
    state->paint(colour);
    if (!state->colour_settled) state->settle_colour();
}

// Answers with the theme colour's text once the start-up script has set it,
// or with null once the document is parsed without one.
constexpr std::string_view ask_page_colour = R"(return await new Promise((answer) => {
  const said = () => document.querySelector('meta[name="theme-color"]')?.content || null;
  if (said() || document.readyState !== "loading") return answer(said());
  const observer = new MutationObserver(() => {
    if (!said()) return;
    observer.disconnect();
    answer(said());
  });
  observer.observe(document, { childList: true, subtree: true, attributes: true });
  document.addEventListener("DOMContentLoaded", () => {
    observer.disconnect();
    answer(said());
  });
});)";

void on_page_colour(GObject* view, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!value) {
        // Cancelled: the shell is gone. Otherwise the page went away or
        // failed; the wait's end shows the window.
        g_error_free(error);
        return;
    }
    auto* state = static_cast<State*>(data);
    GdkRGBA colour{};
    if (!state->colour_settled && jsc_value_is_string(value)) {
        gchar* text = jsc_value_to_string(value);
        if (gdk_rgba_parse(&colour, text)) state->paint(colour);
        g_free(text);
    }
    // A page without a theme colour says so by the end of its parse: the
    // desktop's guess stays.
    if (!state->colour_settled) state->settle_colour();
    g_object_unref(value);
}

void ask_the_page_its_colour(State& state) {
    webkit_web_view_call_async_javascript_function(state.view, ask_page_colour.data(),
                                                   static_cast<gssize>(ask_page_colour.size()), nullptr,
                                                   page_colour_world, nullptr, state.cancel_asks, on_page_colour,
                                                   &state);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* state = static_cast<State*>(data);
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri && state->allowed_to_load(uri)) return FALSE;  // the default: use
        ++state->stats.navigations_refused;
        state->log(std::string("navigation refused: ") + (uri ? uri : "(none)"));
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        ++state->stats.new_windows_refused;
        state->log(std::string("new window refused: ") + (uri ? uri : "(none)"));
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_mime_type_supported(response)) return FALSE;
        ++state->stats.downloads_refused;
        state->log("download refused");
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    default:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
    auto* state = static_cast<State*>(data);
    ++state->stats.permissions_denied;
    state->log(std::string("permission denied: ") + G_OBJECT_TYPE_NAME(request));
    webkit_permission_request_deny(request);
    return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer data) {
    auto* state = static_cast<State*>(data);
    ++state->stats.new_windows_refused;
    return nullptr;
}

// A page that failed or a web process that ended says no colour: the window
// need not wait for it.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
    auto* state = static_cast<State*>(data);
    if (!state->colour_settled) state->settle_colour();
    return FALSE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* state = static_cast<State*>(data);
    if (!state->colour_settled) state->settle_colour();
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* state = static_cast<State*>(data);
    if (event == WEBKIT_LOAD_STARTED) ++state->stats.loads_started;
    if (event == WEBKIT_LOAD_COMMITTED) {
        state->bridge->on_page_load_started();
        if (!state->colour_settled) {
            state->page_committed = true;
            ask_the_page_its_colour(*state);
            if (state->colour_wait_source) state->end_colour_wait_in(page_colour_wait_after_commit_ms);
        }
    }
    if (event == WEBKIT_LOAD_FINISHED && state->load_finished) state->load_finished();
}

// The reply object of one script message, released on the main thread.
struct ScriptReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;  // where the reply's value is made
    ScriptReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    ~ScriptReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    ScriptReply(const ScriptReply&) = delete;
    ScriptReply& operator=(const ScriptReply&) = delete;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* state = static_cast<State*>(data);
    auto held = std::make_shared<ScriptReply>(reply, jsc_value_get_context(value));
    Bridge::Respond respond = [held](const CommandReply& answer) {
        if (!answer.ok) {
            webkit_script_message_reply_return_error_message(held->reply, answer.body.c_str());
            return;
        }
        GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
        JSCValue* text = jsc_value_new_string_from_bytes(held->context, bytes);
        g_bytes_unref(bytes);
        webkit_script_message_reply_return_value(held->reply, text);
        g_object_unref(text);
    };
    if (!jsc_value_is_string(value)) {
        state->bridge->on_message("", std::move(respond));
        return TRUE;
    }
    char* text = jsc_value_to_string(value);
    state->bridge->on_message(text ? text : "", std::move(respond));
    g_free(text);
    return TRUE;
}

// The page never goes fullscreen: the window's size is the user's.
gboolean on_enter_fullscreen(WebKitWebView*, gpointer data) {
    auto* state = static_cast<State*>(data);
    ++state->stats.fullscreen_refused;
    state->log("fullscreen refused");
    return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    // Keep only the editing actions (and "inspect" where the developer tools
    // exist): no reload, back, "open link in new window" or "download".
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* it = items; it; it = it->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
        switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
            break;
        case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
            if (!devtools_enabled) webkit_context_menu_remove(menu, item);
            break;
        default:
            webkit_context_menu_remove(menu, item);
        }
    }
    g_list_free(items);
    return webkit_context_menu_get_n_items(menu) == 0;  // nothing left: no menu
}

}  // namespace

std::expected<std::unique_ptr<WebShell>, std::string> WebShell::create(const AppContext& context,
                                                                        CommandDispatcher& dispatcher,
                                                                        WebShellOptions options) {
    auto key = make_bridge_key();
    if (!key) return std::unexpected(key.error());
    if (!context.assets) return std::unexpected("the application context has no asset table");

    std::unique_ptr<WebShell> shell(new WebShell());
    shell->state_ = std::make_unique<State>();
    State& s = *shell->state_;
    s.context = &context;
    s.options = std::move(options);
    s.own_origins.emplace_back(app_origin);
    if (context.dev_server) s.own_origins.emplace_back(dev_server_origin);

    s.web_context = new_web_context(s.options.ephemeral, !context.dev_server);
    webkit_web_context_set_cache_model(s.web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(s.web_context, std::string(app_scheme).c_str(), on_scheme_request, &s,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(app_scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(app_scheme).c_str());

    // The bridge object: top frame only, the application's own pages only.
    s.content = webkit_user_content_manager_new();
    std::vector<std::string> allow;
    for (const auto& origin : s.own_origins) allow.push_back(origin + "/*");
    std::vector<const char*> allow_list;
    for (const auto& pattern : allow) allow_list.push_back(pattern.c_str());
    allow_list.push_back(nullptr);
    std::string script_text = bridge_script(*key);
    WebKitUserScript* script =
        webkit_user_script_new(script_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list.data(), nullptr);
    webkit_user_content_manager_add_script(s.content, script);
    webkit_user_script_unref(script);
    // Each call is answered through its own message's reply, never by a
    // script evaluated in the page.
    std::string handler(script_message_handler_name);
    g_signal_connect(s.content, ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(on_script_message), &s);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(s.content, handler.c_str(), nullptr))
        return std::unexpected("cannot register the script message handler");

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, devtools_enabled);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_top_navigation_to_data_urls(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, FALSE);
    webkit_settings_set_enable_webrtc(settings, FALSE);
    webkit_settings_set_enable_encrypted_media(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, FALSE);
    // No fullscreen API for the page; "enter-fullscreen" is refused as well.
    webkit_settings_set_enable_fullscreen(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, devtools_enabled);
    // One page that never navigates: nothing to keep for going back.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    // One flat page of text and tables: drawn on the CPU. The GPU path's
    // contexts and layer buffers (a software GL where there is no GPU) more
    // than doubled the web process's memory and delayed its first frame.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.web_context, "user-content-manager",
                                          s.content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_ref_sink(s.view);
    g_signal_connect(s.view, "decide-policy", G_CALLBACK(on_decide_policy), &s);
    g_signal_connect(s.view, "permission-request", G_CALLBACK(on_permission_request), &s);
    g_signal_connect(s.view, "create", G_CALLBACK(on_create), &s);
    g_signal_connect(s.view, "load-changed", G_CALLBACK(on_load_changed), &s);
    g_signal_connect(s.view, "context-menu", G_CALLBACK(on_context_menu), &s);
    g_signal_connect(s.view, "enter-fullscreen", G_CALLBACK(on_enter_fullscreen), &s);
    g_signal_connect(s.view, "notify::theme-color", G_CALLBACK(on_theme_color), &s);
    g_signal_connect(s.view, "load-failed", G_CALLBACK(on_load_failed), &s);
    g_signal_connect(s.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &s);

    WebKitWebView* view = s.view;
    s.bridge = std::make_unique<Bridge>(Bridge::Setup{
        .key = *key,
        .own_origins = s.own_origins,
        .window_label = std::string(context.main_window.label),
        .webview_label = std::string(context.main_window.label),
        .authority = &context.permissions,
        .dispatcher = &dispatcher,
        .run_script =
            [view](std::string code) {
                webkit_web_view_evaluate_javascript(view, code.c_str(), static_cast<gssize>(code.size()), nullptr,
                                                    nullptr, nullptr, nullptr, nullptr);
            },
        .post = [](std::function<void()> task) { post_to_main_thread(std::move(task)); },
        .current_uri =
            [view] {
                const char* uri = webkit_web_view_get_uri(view);
                return std::string(uri ? uri : "");
            },
    });

    // The window: hidden, titled, sized, with its icon; closing only hides it.
    s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(s.window);
    GtkWindow* window = GTK_WINDOW(s.window);
    const MainWindowSettings& w = context.main_window;
    gtk_window_set_title(window, std::string(w.title).c_str());
    gtk_window_set_default_size(window, w.size.width, w.size.height);
    GdkGeometry hints{};
    hints.min_width = w.min_size.width;
    hints.min_height = w.min_size.height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window, w.resizable);
    gtk_window_set_decorated(window, w.decorations);
    if (w.centred) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (!context.icon.rgba.empty()) {
        GdkPixbuf* icon = gdk_pixbuf_new_from_data(context.icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                   context.icon.width, context.icon.height, context.icon.width * 4,
                                                   nullptr, nullptr);
        gtk_window_set_icon(window, icon);
        g_object_unref(icon);
    }
    g_signal_connect(s.window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    s.window_css = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(s.window), GTK_STYLE_PROVIDER(s.window_css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    s.paint(desktop_page_background(s.window));
    g_signal_connect_after(s.window, "realize",
                           G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<State*>(data)->fill_native_window(); }),
                           &s);
    gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
    gtk_widget_show(GTK_WIDGET(s.view));
    return shell;
}

WebShell::~WebShell() {
    if (!state_) return;
    State& s = *state_;
    g_signal_handlers_disconnect_by_data(s.view, &s);
    g_signal_handlers_disconnect_by_data(s.content, &s);
    s.bridge.reset();
    if (s.colour_wait_source) g_source_remove(s.colour_wait_source);
    g_cancellable_cancel(s.cancel_asks);
    g_object_unref(s.cancel_asks);
    if (s.window) {
        gtk_widget_destroy(s.window);
        g_object_unref(s.window);
    }
    g_object_unref(s.view);
    if (s.window_css) g_object_unref(s.window_css);
    g_object_unref(s.content);
    g_object_unref(s.web_context);
}

GtkWindow* WebShell::window() const noexcept { return GTK_WINDOW(state_->window); }
WebKitWebView* WebShell::web_view() const noexcept { return state_->view; }

void WebShell::load_page() { webkit_web_view_load_uri(state_->view, std::string(state_->context->page_url).c_str()); }

void WebShell::show() { gtk_widget_show(state_->window); }

void WebShell::when_page_colour_known(std::function<void()> then) {
    State& s = *state_;
    if (s.colour_settled) {
        then();
        return;
    }
    s.waiting_for_colour.push_back(std::move(then));
    if (!s.colour_wait_source) s.end_colour_wait_in(s.page_committed ? page_colour_wait_after_commit_ms : page_colour_wait_ms);
}

bool WebShell::emit(std::string_view event, std::string_view payload_json) {
    return state_->bridge->emit(event, payload_json);
}

void WebShell::on_load_finished(std::function<void()> callback) { state_->load_finished = std::move(callback); }

WebShellStats WebShell::stats() const {
    WebShellStats out = state_->stats;
    out.bridge = state_->bridge->stats();
    return out;
}

}  // namespace tolvek::app
