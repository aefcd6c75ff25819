// The main window and its web view: the GTK/WebKit half of the shell.
//
// What the page gets:
//   - the application's own scheme "tolvek", registered secure and
//     CORS-enabled, answered from the embedded asset table (serve_asset);
//   - the bridge object, injected at document start into the top frame of
//     the application's own pages only, and the script-message handler that
//     feeds `Bridge`; each call is answered through its message's own reply,
//     only events are evaluated in the page;
//   - nothing else: only the application's own origin loads in the window
//     (and the development server in a development build); new-window
//     requests are ignored; a dropped file or any other navigation is
//     refused; every permission request (location, media, notifications) is
//     denied; fullscreen is refused; nothing is downloaded; the developer
//     tools exist only when the build enables them;
//   - no network: the web context's proxy is an address nothing listens on,
//     so what the policy does not cover (preconnect hints) connects nowhere
//     (not in a development build, whose page comes from the development
//     server).
//
// The window is created hidden with the context's title, size, minimum size
// and icon; closing it only hides it. Until the page's first frame it shows
// the page's own background, never a blank grey or white: the page's theme
// colour, which its start-up script sets before anything is drawn, and until
// the page has said it, the page's background for the desktop's colour
// scheme (page_colour.hpp). The window's first show waits for the page's
// colour (when_page_colour_known), so that the user's theme choice, which
// only the page can read, decides the first colour too: the shell asks the
// page as soon as its load commits, and the page answers while the window is
// still hidden. The wait ends two seconds after the commit at the latest (ten
// seconds before it, for a web process slow to come up), and at once when
// the load fails or the web process ends.
// The web process runs with a memory limit for one small page (caches let go
// early) and keeps no back/forward cache. Everything here runs on the GTK main
// thread; replies from other threads reach it through the default main
// context.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app_context.hpp"
#include "bridge.hpp"
#include "dispatcher.hpp"

namespace tolvek::app {

struct WebShellOptions {
    // Keep no website data (local storage, caches) on disk: tests and
    // benchmarks.
    bool ephemeral = false;
    // One line for each thing the page was refused (navigation, window,
    // permission); none: quiet.
    std::function<void(std::string_view)> log;
};

struct WebShellStats {
    std::uint64_t navigations_refused = 0;
    std::uint64_t new_windows_refused = 0;
    std::uint64_t permissions_denied = 0;
    std::uint64_t downloads_refused = 0;
    std::uint64_t fullscreen_refused = 0;
    std::uint64_t asset_requests = 0;
    std::uint64_t loads_started = 0;
    BridgeStats bridge;
};

class WebShell {
public:
    static std::expected<std::unique_ptr<WebShell>, std::string> create(const AppContext& context,
                                                                         CommandDispatcher& dispatcher,
                                                                         WebShellOptions options = {});
    ~WebShell();
    WebShell(const WebShell&) = delete;
    WebShell& operator=(const WebShell&) = delete;

    GtkWindow* window() const noexcept;
    WebKitWebView* web_view() const noexcept;

    // Loads the context's page ("tolvek://app/index.html", or the development
    // server in a development build).
    void load_page();
    void show();

    // Runs `then` once the window's colour is the page's own background: at
    // once when the page has said it, else as soon as it does, or at the
    // latest when the wait for it is over (the desktop's guess then stays).
    void when_page_colour_known(std::function<void()> then);

    // Sends an event ("tolvek://navigate", "tolvek://confirm-stop") with a
    // JSON payload to the page; false when the page does not listen for it.
    bool emit(std::string_view event, std::string_view payload_json);

    // Called each time a page of the main frame finished loading.
    void on_load_finished(std::function<void()> callback);

    WebShellStats stats() const;

    struct State;  // defined with the implementation

private:
    WebShell() = default;
    std::unique_ptr<State> state_;
};

}  // namespace tolvek::app
