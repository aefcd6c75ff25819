// Smoke test of the real window: opens the web view under a private X
// server and D-Bus session, loads the embedded front end and reports what
// the page could and could not do. Exit status 0 when every check holds, 1
// when one fails, 77 (skipped) when no X server can be started.
//
//   app_smoke [--screenshot FILE.png]
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cairo.h>
#include <nlohmann/json.hpp>

#include "app_context.hpp"
#include "check_report.hpp"
#include "display.hpp"
#include "private_desktop.hpp"
#include "stub_dispatcher.hpp"
#include "tray_icons.hpp"
#include "window_icon.hpp"
#include "web_shell.hpp"

using namespace tolvek::app;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using Report = testing::CheckReport;
using testing::parse_answer;

// A member of a reply without throwing: the fallback when it is absent or
// of another type.
template <class T>
T member(const json& value, const char* name, T fallback) {
    // A script that failed in the page may answer with a bare text or null instead of an object.
    // Those replies end here, so the check that reads them fails with its dump and no exception
    // stops the run.
    if (!value.is_object()) return fallback;
    auto it = value.find(name);
    if (it == value.end()) return fallback;
    // Two value types are supported: bool, and std::string through the other branch. A member of
    // the wrong type counts as absent, so {"outcome": null} read as a string with the fallback ""
    // gives "".
    if constexpr (std::is_same_v<T, bool>) {
        return it->is_boolean() ? it->get<bool>() : fallback;
    } else {
        return it->is_string() ? it->get<std::string>() : fallback;
    }
}

// Collects the policy violations the page reports while `action` runs and
// waits (bounded) until one for `directive` arrived.
std::string with_violations(const std::string& directive, const std::string& action) {
    // The result is the body of an async page function, with both arguments pasted in as they are:
    // `directive` must hold no single quote, and `action` may use await and set `outcome`. The
    // listener is added before the action runs, so an early violation is not missed. An action
    // that throws has its outcome replaced, for instance by "threw TypeError". An empty directive
    // is a prefix of any text, so the first violation of whatever kind ends the wait; otherwise it
    // ends after 5 seconds.
    return R"JS(
const seen = [];
const onViolation = (e) => seen.push(e.violatedDirective + ' ' + (e.blockedURI || ''));
document.addEventListener('securitypolicyviolation', onViolation);
let outcome = null;
try {
)JS" + action + R"JS(
} catch (error) {
  outcome = 'threw ' + (error && error.name ? error.name : String(error));
}
const deadline = Date.now() + 5000;
while (!seen.some((v) => v.startsWith(')JS" + directive + R"JS(')) && Date.now() < deadline)
  await new Promise((resolve) => setTimeout(resolve, 10));
document.removeEventListener('securitypolicyviolation', onViolation);
return { outcome, violations: seen };
)JS";
}

// A TCP listener on 127.0.0.1 that must never see a connection from the page.
class LoopbackListener {
public:
    LoopbackListener() {
        // Non-blocking, because the accept in connected_within runs on the main loop and must
        // return at once when nobody has connected. Close-on-exec keeps the socket out of
        // processes started later.
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t addr_len = sizeof addr;
        // The port in `addr` is still 0, so bind lets the kernel pick a free one and getsockname
        // writes the chosen number back. Once listen has succeeded the kernel queues connections
        // by itself, so one that arrives before connected_within is called is still found there. A
        // failing step returns with port_ empty, and the destructor closes whatever was opened.
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0)
            return;
        port_ = std::to_string(ntohs(addr.sin_port));
    }
    ~LoopbackListener() {
        if (fd_ >= 0) close(fd_);
    }
    // The object owns the descriptor; a copy would close the same number a second time, by then
    // perhaps belonging to something else.
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    // Empty when the listener could not be set up.
    const std::string& port() const { return port_; }
    // Whether a connection arrived within `limit` (the main loop runs
    // meanwhile): a bounded wait for something that must not come.
    bool connected_within(std::chrono::milliseconds limit) {
        // The result is true as soon as one connection is taken from the queue, and false once the
        // limit has passed.
        return testing::run_until(
            [&] {
                int accepted = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                // A negative result covers both an empty queue and a listener that was never set
                // up. "No connection" therefore proves nothing by itself, and the checks also
                // require a non-empty port().
                if (accepted < 0) return false;
                close(accepted);
                return true;
            },
            limit);
    }

private:
    int fd_ = -1;
    std::string port_;
};

// Turns WebKit's asynchronous snapshot into a plain call: the request gets a pointer to `slot`,
// the main loop runs until the callback has filled it in, and `ok` tells whether the PNG was
// written.
bool screenshot(WebKitWebView* view, const std::string& path) {
    struct Slot {
        bool done = false;
        bool ok = false;
        std::string path;
    } slot{false, false, path};
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* s = static_cast<Slot*>(data);
            // The finish call hands over a surface that the callback must destroy, or null when
            // the snapshot failed.
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (surface) {
                s->ok = cairo_surface_write_to_png(surface, s->path.c_str()) == CAIRO_STATUS_SUCCESS;
                cairo_surface_destroy(surface);
            }
            // Set on failure too, or the wait below would go on after a failed snapshot.
            s->done = true;
        },
        &slot);
    // The callback writes into `slot` on this stack frame, so the function has to stay here until
    // it has run. That is why the limit is so much longer than a snapshot takes.
    testing::run_until([&] { return slot.done; }, std::chrono::hours(1));
    return slot.ok;
}

// The share of the mark's box where an icon and the page's own mark
// disagree on what is mark, the page's SVG drawn by the image loader at the
// box's size; -1 when it cannot be drawn.
double mark_mismatch(std::span<const std::uint8_t> rgba, int icon_size, int box, std::string& error) {
    GError* failure = nullptr;
    // The loader keeps the picture's proportions within box by box pixels, while the loops below
    // read `box` full rows and columns. The SVG must therefore be square.
    GdkPixbuf* mark = gdk_pixbuf_new_from_file_at_size(TOLVEK_PAGE_MARK_SVG, box, box, &failure);
    if (!mark) {
        error = failure ? failure->message : "no picture";
        if (failure) g_error_free(failure);
        return -1;
    }
    // The mark is taken to sit in the middle of a square icon: an icon of 32 pixels with a box of
    // 24 would give an origin of 4. Rows of a pixbuf can be padded, so they are stepped by the
    // stride and not by the width.
    const int origin = (icon_size - box) / 2, stride = gdk_pixbuf_get_rowstride(mark);
    const guchar* pixels = gdk_pixbuf_get_pixels(mark);
    long differ = 0;
    for (int y = 0; y < box; ++y)
        for (int x = 0; x < box; ++x) {
            // With an alpha channel a pixel has four bytes, the last being alpha, and counts as
            // mark from half opacity on. A picture without alpha counts as mark throughout.
            const bool page = gdk_pixbuf_get_has_alpha(mark) ? pixels[y * stride + x * 4 + 3] >= 128 : true;
            // The icon has four bytes per pixel and no row padding. With a size of 32 and an
            // origin of 4, the first pixel of the box is at (4 * 32 + 4) * 4 = 528.
            const std::uint8_t* p = &rgba[(static_cast<std::size_t>(origin + y) * icon_size + origin + x) * 4];
            // The bytes are red, green, blue, alpha. Blue must be at least 112 and red below 64,
            // so a white pixel fails on red.
            const bool icon = p[3] >= 128 && p[2] >= 0x70 && p[0] < 0x40;  // brand blue, not the dark face
            differ += page != icon;
        }
    g_object_unref(mark);
    return static_cast<double>(differ) / (box * box);
}

}  // namespace

int main(int argc, char** argv) {
    std::string screenshot_path;
    // Stopping one short of the end keeps argv[i + 1] a real argument, so a trailing --screenshot
    // without a file name is ignored. If the option is repeated, the last one counts.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--screenshot") screenshot_path = argv[i + 1];

    // Declared before the context and the shell, so on return it is destroyed after them and the
    // display outlives the window. A missing session bus is tolerated and at most leads to the
    // note printed below.
    auto desktop = testing::start_private_desktop({.bus_required = false});
    if (!desktop) {
        std::cout << (desktop.error().no_display ? "skipped: " : "FAIL  ") << desktop.error().text << std::endl;
        // 77 tells the test runner that the test was skipped; it is kept for a missing display,
        // and other start failures count as real ones.
        return desktop.error().no_display ? 77 : 1;
    }
    if (!desktop->note.empty()) std::cout << "note: " << desktop->note << std::endl;

    auto context = build_app_context();
    if (!context) {
        std::cout << "FAIL  application context: " << context.error() << std::endl;
        return 1;
    }
    Report report;

    // The window and tray icons show the page's mark (edges may differ by
    // their smoothing).
    {
        std::string icon_error;
        const WindowIcon icon = default_window_icon();
        // The box of 136 has 18496 pixels, so with the limit of 0.02 at most 369 may differ. A
        // result of -1, when the SVG could not be drawn, fails the lower bound.
        const double window = mark_mismatch(icon.rgba, icon.width, 136, icon_error);
        report.check("the window icon shows the page's mark", window >= 0 && window < 0.02,
                     icon_error.empty() ? std::to_string(window) + " of the mark's box differs" : icon_error);
        // The small box has 576 pixels, of which smoothed edges take a larger share, hence the
        // wider limit: 0.06 allows 34 differing pixels.
        const double tray = mark_mismatch(tray_icon_rgba(TrayIconClass::Idle), tray_icon_size, 24, icon_error);
        report.check("the tray icon shows the page's mark", tray >= 0 && tray < 0.06,
                     icon_error.empty() ? std::to_string(tray) + " of the mark's box differs" : icon_error);
    }

    StubDispatcher dispatcher;
    auto shell = WebShell::create(*context, dispatcher,
                                  {.ephemeral = true, .log = [](std::string_view line) { std::cout << "  shell: " << line << std::endl; }});
    if (!shell) {
        std::cout << "FAIL  web shell: " << shell.error() << std::endl;
        return 1;
    }
    WebShell& s = **shell;
    WebKitWebView* view = s.web_view();
    int loads = 0;
    // Registered before load_page, so that the end of the first load cannot be missed.
    s.on_load_finished([&] { ++loads; });

    s.load_page();
    s.show();
    bool loaded = testing::run_until([&] { return loads > 0; }, 60s);
    report.check("the page loads", loaded, webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "(none)");
    // The remaining checks run scripts in the page and would mean nothing without it.
    if (!loaded) return 1;
    // Runs `body` as a function inside the page and gives its return value as JSON. The bodies may
    // use await, and the call comes back once the function has settled.
    auto page = [&](const std::string& body) { return parse_answer(testing::run_page_function(view, body)); };

    // The page's title and the bridge object.
    json basics = page("return { title: document.title, bridge: typeof window.__TOLVEK_BRIDGE__ };");
    report.check("the page has its title and the bridge", member<std::string>(basics, "title", "") == "Tolvek Node" &&
                                                             member<std::string>(basics, "bridge", "") == "object",
                 basics.dump());

    // The front end renders into its root container.
    json rendered = page(R"JS(
const deadline = Date.now() + 10000;
const root = () => document.getElementById('root');
while ((!root() || root().childElementCount === 0) && Date.now() < deadline)
  await new Promise((resolve) => setTimeout(resolve, 20));
return { children: root() ? root().childElementCount : -1, text: document.body.innerText.slice(0, 80), html: root().outerHTML.slice(0, 200) };)JS");
    // The order of the conditions matters: operator[] with a name throws on a text or a number, so
    // is_object comes first. A missing member reads as null and then fails is_number.
    report.check("the front end renders", rendered.is_object() && rendered["children"].is_number() &&
                                               rendered["children"].get<int>() > 0,
                 rendered.dump());

    // No inline script runs.
    json inline_script = page(with_violations("", R"JS(
window.__smokeInline = false;
const element = document.createElement('script');
element.appendChild(document.createTextNode('window.__smokeInline = true;'));
document.head.appendChild(element);
outcome = window.__smokeInline ? 'ran' : 'did not run';
)JS"));
    // Both halves are needed: the flag shows that the script did not run, and the violation shows
    // that the policy was what stopped it.
    report.check("an inline script is blocked",
                 member<std::string>(inline_script, "outcome", "") == "did not run" && !inline_script["violations"].empty(),
                 inline_script.dump());

    // No connection of the page's own, even to the loopback address: not by
    // fetch (the policy), nor by the hints the policy does not cover
    // (preconnect, prefetch), which go to a proxy that goes nowhere.
    {
        // A fresh listener, and so a fresh port, for this check alone; a late connection caused by
        // another check cannot be counted here.
        LoopbackListener listener;
        json fetch = page(with_violations("connect-src", "await fetch('http://127.0.0.1:" + listener.port() +
                                                             "/probe'); outcome = 'fetched';"));
        const bool fetch_connected = listener.connected_within(1s);
        bool connect_violation = false;
        if (fetch.is_object() && fetch["violations"].is_array())
            for (const auto& v : fetch["violations"])
                connect_violation |= v.is_string() && v.get<std::string>().starts_with("connect-src");
        report.check("a fetch to 127.0.0.1 is a policy violation and never connects",
                     !listener.port().empty() && member<std::string>(fetch, "outcome", "").starts_with("threw") &&
                         connect_violation && !fetch_connected,
                     fetch.dump());
    }
    for (const std::string rel : {"preconnect", "prefetch", "preload"}) {
        LoopbackListener listener;
        json hinted = page("const link = document.createElement('link'); link.rel = '" + rel +
                           "'; link.as = 'fetch'; link.crossOrigin = 'anonymous'; link.href = 'http://127.0.0.1:" +
                           listener.port() + "/" + rel + "'; document.head.append(link); return true;");
        // Unlike the fetch, a hint gives the script nothing to await, and the browser may act on
        // it after the script has returned. Hence the longer wait.
        const bool connected = listener.connected_within(3s);
        // `hinted` must be true to show that the link was really added; a script that failed would
        // also cause no connection.
        report.check("<link rel=" + rel + "> to 127.0.0.1 never connects",
                     !listener.port().empty() && hinted == true && !connected,
                     connected ? "a connection arrived" : hinted.dump());
    }

    // The program's commands work; platform commands outside the grant do not.
    json machine = page("return await window.__TOLVEK_BRIDGE__.invoke('machine', {});");
    // This shows that the bridge answers a proper call, which the refusals below depend on:
    // without it, a dead bridge could pass for a strict one.
    report.check("invoke('machine') resolves", machine.is_object() && machine.contains("linked") &&
                                                    machine.contains("gateway"),
                 machine.dump());
    // The rejection is caught in the page and returned as text, so the check can tell a refusal
    // with this exact wording from other errors. Rewording the program's message means changing it
    // here too.
    json hide = page(R"JS(
try { await window.__TOLVEK_BRIDGE__.invoke('platform:window.hide', {}); return 'resolved'; }
catch (error) { return String(error); })JS");
    report.check("a platform command outside the grant is refused",
                 hide == "Command platform:window.hide not allowed by ACL", hide.dump());
    json unknown = page(R"JS(
try { await window.__TOLVEK_BRIDGE__.invoke('no_such_command', {}); return 'resolved'; }
catch (error) { return String(error); })JS");
    // The wording differs from that of the refusal above, so a name that does not exist is told
    // apart from one that exists but is not granted.
    report.check("an unknown command is not found", unknown == "Command no_such_command not found", unknown.dump());

    // Messages without this run's key are dropped.
    auto before = s.stats().bridge;
    // The two bare messages get no answer that could be awaited. The proper call is posted after
    // them, so once it is answered they have been handled and counted as well.
    json keyless = page(R"JS(
const channel = window.webkit.messageHandlers.tolvek;
channel.postMessage(JSON.stringify({ id: 424242, cmd: 'machine', args: {} }));
channel.postMessage(JSON.stringify({ key: '0'.repeat(64), id: 424243, cmd: 'machine', args: {} }));
const after = await window.__TOLVEK_BRIDGE__.invoke('machine', {});
return { answered_after: typeof after === 'object' };)JS");
    auto after = s.stats().bridge;
    // Exact differences are compared: if 3 were refused and 5 answered before, it must now be 5
    // and 6. A bare message that got a reply would raise the second count too far.
    report.check("messages without the key are refused",
                 after.refused_key == before.refused_key + 2 && after.replies == before.replies + 1 &&
                     member<bool>(keyless, "answered_after", false),
                 "refused " + std::to_string(after.refused_key - before.refused_key) + ", answered " +
                     std::to_string(after.replies - before.replies));

    // The key never reaches page code, whatever the page replaced before
    // calling: each hook looks for a 64-digit hex text in what it is handed.
    json hooks = page(R"JS(
const hex = /[0-9a-f]{64}/;
const leaks = [];
const sniff = (where, value) => {
  try {
    if (typeof value === 'string' && hex.test(value)) leaks.push(where);
    else if (value && typeof value === 'object')
      for (const name of Object.keys(value)) if (typeof value[name] === 'string' && hex.test(value[name])) leaks.push(where);
  } catch (error) {}
};
const originals = { stringify: JSON.stringify, apply: Reflect.apply, then: Promise.prototype.then, mapSet: Map.prototype.set };
const hooks = {
  'Object.prototype.toJSON': () => {
    Object.defineProperty(Object.prototype, 'toJSON', { configurable: true, writable: true,
      value: function () { sniff('Object.prototype.toJSON', this); return this; } });
    return () => { delete Object.prototype.toJSON; };
  },
  'JSON.stringify': () => {
    JSON.stringify = function (...args) { sniff('JSON.stringify', args[0]); return originals.stringify.apply(JSON, args); };
    return () => { JSON.stringify = originals.stringify; };
  },
  'Reflect.apply': () => {
    Reflect.apply = function (f, self, args) { for (const a of args) sniff('Reflect.apply', a); return originals.apply(f, self, args); };
    return () => { Reflect.apply = originals.apply; };
  },
  'Map.prototype.set': () => {
    Map.prototype.set = function (k, v) { sniff('Map.prototype.set', k); sniff('Map.prototype.set', v); return originals.mapSet.call(this, k, v); };
    return () => { Map.prototype.set = originals.mapSet; };
  },
  'String.prototype.toJSON': () => {
    String.prototype.toJSON = function () { sniff('String.prototype.toJSON', String(this)); return String(this); };
    return () => { delete String.prototype.toJSON; };
  },
};
const answered = {};
for (const [name, install] of Object.entries(hooks)) {
  const restore = install();
  let reply;
  try { reply = await window.__TOLVEK_BRIDGE__.invoke('machine', { probe: name }); } catch (error) { reply = String(error); }
  finally { restore(); }
  answered[name] = typeof reply === 'object' && reply !== null;
}
return { leaks, answered };)JS");
    // For each hook the page notes whether the call made under it still got an object back. An
    // empty leak list means little if the hook merely broke the call, so those answers count too,
    // and an empty set of them fails.
    bool all_answered = hooks.is_object() && hooks["answered"].is_object() && !hooks["answered"].empty();
    if (all_answered)
        for (const auto& [name, ok] : hooks["answered"].items()) all_answered &= ok == true;
    // Comparing with an empty array also fails when `leaks` is missing, since that reads as null.
    report.check("page hooks on JSON, Reflect, Map and toJSON never see the bridge key",
                 hooks.is_object() && hooks["leaks"] == json::array() && all_answered, hooks.dump());

    // No text becomes markup: HTML sinks refuse plain strings.
    json markup = page(R"JS(
const element = document.createElement('div');
try { element.innerHTML = '<img src=x>'; return 'assigned: ' + element.children.length; }
catch (error) { return 'threw ' + error.name; })JS");
    // Under enforced Trusted Types, assigning a plain string to innerHTML throws a TypeError. A
    // page without them would answer "assigned: 1".
    report.check("a text cannot be written as HTML", markup == "threw TypeError", markup.dump());

    // Page code cannot replace or change the bridge object.
    json replace = page(R"JS(
const before = window.__TOLVEK_BRIDGE__;
try { window.__TOLVEK_BRIDGE__ = { invoke: async () => 'fake' }; } catch (e) {}
try { delete window.__TOLVEK_BRIDGE__; } catch (e) {}
try { Object.defineProperty(window, '__TOLVEK_BRIDGE__', { value: 1 }); } catch (e) {}
try { before.invoke = async () => 'fake'; } catch (e) {}
const reply = await window.__TOLVEK_BRIDGE__.invoke('machine', {});
return { same: window.__TOLVEK_BRIDGE__ === before, frozen: Object.isFrozen(before), real: typeof reply === 'object' };)JS");
    // The attempts may throw or be ignored silently, depending on strict mode, so the check looks
    // at what is left afterwards. A replaced invoke would answer with the text 'fake', which is
    // why an object as reply proves the real one.
    report.check("the bridge object cannot be replaced", member<bool>(replace, "same", false) && member<bool>(replace, "frozen", false) &&
                                                             member<bool>(replace, "real", false),
                 replace.dump());

    // Events reach the page's listeners.
    page("window.__smokeEvents = []; await window.__TOLVEK_BRIDGE__.listen('tolvek://navigate', (p) => "
         "window.__smokeEvents.push(p)); return true;");
    // The payload is JSON text, hence the inner quotes; the listener gets the plain string. The
    // script above has awaited listen, so the event cannot come before its listener.
    bool emitted = s.emit("tolvek://navigate", "\"diagnostics\"");
    json events = page(R"JS(
const deadline = Date.now() + 5000;
while (window.__smokeEvents.length === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
return window.__smokeEvents;)JS");
    // The whole list is compared, so an event already delivered twice by then fails as well.
    report.check("the navigate event reaches the page", emitted && events == json::array({"diagnostics"}), events.dump());

    // The page cannot frame itself: a frame of its own page is a policy
    // violation and loads nothing.
    {
        // Taken before the frame is added. Other files the page requests while the script runs
        // would count as well, so nothing else may be loading here.
        const auto requests_before = s.stats().asset_requests;
        json framed = page(with_violations("frame-src", R"JS(
const frame = document.createElement('iframe');
frame.src = '/index.html?framed';
document.body.append(frame);
await new Promise((resolve) => { frame.addEventListener('load', resolve); setTimeout(resolve, 3000); });
let inner = null;
try { inner = frame.contentDocument ? frame.contentDocument.URL : null; } catch (error) { inner = 'cross-origin'; }
frame.remove();
outcome = inner;
)JS"));
        bool frame_violation = false;
        if (framed.is_object() && framed["violations"].is_array())
            for (const auto& v : framed["violations"])
                frame_violation |= v.is_string() && v.get<std::string>().starts_with("frame-src");
        const bool fetched = s.stats().asset_requests > requests_before;
        // The verdict rests on the violation and the request count. The address found inside the
        // frame is only reported, because a blocked frame may still hold an empty or an error
        // document.
        report.check("the page cannot frame itself", frame_violation && !fetched,
                     framed.dump() + (fetched ? " (the frame's page was requested)" : ""));
    }

    // Fullscreen is refused, asked with or without a user gesture.
    json fullscreen = page(R"JS(
let outcome;
try { await document.documentElement.requestFullscreen(); outcome = 'entered'; }
catch (error) { outcome = 'refused'; }
await new Promise((resolve) => setTimeout(resolve, 200));
const element = document.fullscreenElement !== null;
if (element) await document.exitFullscreen().catch(() => undefined);
return { outcome, element };)JS");
    // The page's own view is not enough: the toolkit is asked about the real window, which has one
    // since show() was called.
    const bool window_fullscreen =
        (gdk_window_get_state(gtk_widget_get_window(GTK_WIDGET(s.window()))) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    // `element` falls back to true, so a reply without it fails the check.
    report.check("a fullscreen request is refused",
                 member<std::string>(fullscreen, "outcome", "") == "refused" && !member<bool>(fullscreen, "element", true) &&
                     !window_fullscreen,
                 fullscreen.dump() + (window_fullscreen ? " (the window went fullscreen)" : ""));

    // Permission requests are denied.
    json notify = page("return await Notification.requestPermission();");
    // A dismissed request would give "default", which fails too: an explicit denial is required.
    report.check("a notification permission request is denied", notify == "denied", notify.dump());

    // The fonts load.
    json fonts = page(R"JS(
await document.fonts.ready;
const faces = Array.from(document.fonts);
await Promise.all(faces.map((face) => face.load().catch(() => null)));
const families = [...new Set(faces.map((face) => face.family))];
return { faces: faces.map((face) => face.family + ' ' + face.status),
         check: families.length > 0 && families.every((family) => document.fonts.check('16px ' + family)) };)JS");
    // document.fonts.check also answers true for a family without matching faces, so it proves
    // little alone. There must be faces, and each must have loaded.
    bool all_loaded = fonts.is_object() && fonts["faces"].is_array() && !fonts["faces"].empty();
    if (all_loaded)
        for (const auto& face : fonts["faces"]) all_loaded &= face.is_string() && face.get<std::string>().ends_with(" loaded");
    report.check("the fonts load (document.fonts.check)", all_loaded && member<bool>(fonts, "check", false), fonts.dump());

    // Developer tools follow the build.
    bool extras = webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view));
    report.check("developer tools are off in a build for users", extras == devtools_enabled &&
                                                                   (devtools_enabled || !extras),
                 extras ? "on" : "off");

    // Taken before the navigation attempts below, while the page is still undisturbed.
    if (!screenshot_path.empty())
        report.check("screenshot saved", screenshot(view, screenshot_path), screenshot_path);

    // Navigation stays on the application's own origin. The page's own
    // attempts (a link click, location) must not even start a load; the
    // window's lock refuses the same targets when asked directly.
    json popup = page("const w = window.open('https://127.0.0.1:9/'); return w === null;");
    // The one load counted is the load_page call at the start. A check added above that reloads
    // the page would break this.
    report.check("window.open opens nothing", popup == true && s.stats().loads_started == 1, popup.dump());
    // Copied, because the view owns the text it returns and may replace it when a load is tried.
    const std::string own_uri = webkit_web_view_get_uri(view);
    for (const std::string target : {"https://127.0.0.1:9/", "file:///etc/hostname", "http://127.0.0.1:9/x",
                                     "data:text/html,navigated"}) {
        auto started_before = s.stats().loads_started;
        // The script returns before a navigation would begin, so its answer says nothing about
        // success. The targets are pasted between single quotes and must not contain any.
        page("const a = document.createElement('a'); a.href = '" + target +
             "'; document.body.append(a); a.click(); location.href = '" + target + "'; return true;");
        // Nothing may start: a bounded wait for a load that must not come.
        bool started = testing::run_until([&] { return s.stats().loads_started > started_before; }, 3s);
        const char* now = webkit_web_view_get_uri(view);
        report.check("the page cannot navigate to " + target, !started && now && own_uri == now, now ? now : "(none)");

        // The direct load goes round the page, so it exercises the window's own lock, which shows
        // up in a different counter.
        auto refused_before = s.stats().navigations_refused;
        webkit_web_view_load_uri(view, target.c_str());
        // Here something must happen, so the wait normally ends early; the 3 seconds above pass in
        // full whenever the check holds.
        bool refused = testing::run_until([&] { return s.stats().navigations_refused > refused_before; }, 10s);
        now = webkit_web_view_get_uri(view);
        report.check("the window refuses to load " + target, refused && now && own_uri == now, now ? now : "(none)");
    }

    std::cout << "smoke: " << report.passed << " checks held, " << report.failed << " did not" << std::endl;
    // The load callback refers to `loads`, which is declared after the shell and would go first on
    // return. Releasing the window here keeps the counter, the dispatcher and the display alive
    // until it is gone.
    shell->reset();
    return report.failed == 0 ? 0 : 1;
}
