// The tray on a desktop: the real indicator library under a private X
// server and D-Bus session, read and clicked through a stand-in
// StatusNotifierWatcher the way a desktop's panel does (GetLayout, Event),
// with the real window and page. Exit status 0 when every check holds, 1
// when one fails, 77 (skipped) when no X server can be started.
//
//   app_tray <tray_watcher program> [--busy-pool]
//
// With --busy-pool, GLib's worker pool is kept busy for a few seconds while
// the tray starts, as other work in the process can keep it on a loaded
// machine; the indicator library then loses its own registration with the
// watcher, and the tray must register all the same.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "app_context.hpp"
#include "check_report.hpp"
#include "app_handle.hpp"
#include "app_state.hpp"
#include "control.hpp"
#include "environment.hpp"
#include "desktop.hpp"
#include "display.hpp"
#include "file_io.hpp"
#include "private_desktop.hpp"
#include "stub_dispatcher.hpp"
#include "support/scratch.hpp"
#include "tray_app.hpp"
#include "tray_indicator.hpp"
#include "web_shell.hpp"

using namespace tolvek;
using namespace tolvek::app;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

using Report = testing::CheckReport;
Json parse(const std::string& text) { return testing::parse_answer(text); }

u128 now_ms() { return system_agent_clock()->wall_ms(); }

// The shell over the real window and page; records the exit it is asked for
// (from the quit thread).
class WindowShell final : public AppShell {
public:
    explicit WindowShell(WebShell& shell) : shell_(shell) {}

    void request_exit(int code) override {
        std::lock_guard lock(mutex_);
        exit_code_ = code;
    }
    std::optional<int> exit_code() {
        std::lock_guard lock(mutex_);
        return exit_code_;
    }
    std::expected<bool, std::string> start_at_login_enabled() override { return false; }
    std::expected<void, std::string> set_start_at_login(bool) override { return std::unexpected("not here"); }
    std::expected<void, std::string> emit_event(std::string_view event, std::string_view payload) override {
        if (!shell_.emit(event, payload)) return std::unexpected("the page does not listen");
        return {};
    }
    void show_main_window() override { gtk_window_present(shell_.window()); }

private:
    WebShell& shell_;
    std::mutex mutex_;
    std::optional<int> exit_code_;
};

const Json* find_label(const Json& node, const std::string& label) {
    if (!node.is_object()) return nullptr;
    if (node.value("label", "") == label) return &node;
    if (node.contains("children"))
        for (const auto& child : node["children"])
            if (auto* found = find_label(child, label)) return found;
    return nullptr;
}

bool enabled(const Json& layout, const std::string& label) {
    const Json* entry = find_label(layout, label);
    return entry && entry->value("enabled", false);
}

bool logged(AgentControl& control, std::string_view text) {
    for (const auto& line : control.events_after(0))
        if (line.text == text) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const bool busy_pool = argc == 3 && std::string_view(argv[2]) == "--busy-pool";
    if (argc != 2 && !busy_pool) {
        std::cerr << "usage: app_tray <tray_watcher program> [--busy-pool]\n";
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    tolvek::test::ScratchDir scratch;
    setenv("XDG_RUNTIME_DIR", scratch.path().c_str(), 1);
    chmod(scratch.path().c_str(), 0700);
    auto desktop = testing::start_private_desktop({.tray_watcher = argv[1]});
    if (!desktop) {
        std::cout << (desktop.error().no_display ? "skipped: " : "FAIL  ") << desktop.error().text << std::endl;
        return desktop.error().no_display ? 77 : 1;
    }
    Report report;
    auto& watcher = desktop->tray;

    auto context = build_app_context();
    if (!context) {
        std::cout << "FAIL  application context: " << context.error() << std::endl;
        return 1;
    }
    StubDispatcher dispatcher;
    auto shell = WebShell::create(*context, dispatcher, {.ephemeral = true});
    if (!shell) {
        std::cout << "FAIL  web shell: " << shell.error() << std::endl;
        return 1;
    }
    WebShell& s = **shell;
    int loads = 0;
    s.on_load_finished([&] { ++loads; });
    s.load_page();
    if (!report.check("the page loads (hidden)", testing::run_until([&] { return loads > 0; }, 60s), "")) return 1;
    auto page = [&](const std::string& body) { return parse(testing::run_page_function(s.web_view(), body)); };
    // The page keeps what each event brought.
    page(R"JS(
window.__seen = [];
for (const name of ['tolvek://confirm-stop', 'tolvek://navigate'])
  await window.__TOLVEK_BRIDGE__.listen(name, (payload) => window.__seen.push([name, payload]));
return true;)JS");

    // The real shared state and node control over a scratch configuration
    // folder, on a machine that is not linked.
    FixedEnvironment env{{"TOLVEK_NODE_CONFIG_DIR", (scratch.path() / "config").native()},
                         {"TOLVEK_NODE_KEY_DIR", (scratch.path() / "keys").native()}};
    AppPlatform platform;
    platform.env = &env;
    std::vector<std::string> opened;
    platform.open_url = [&](const std::string& url) -> std::expected<void, std::string> {
        opened.push_back(url);
        return {};
    };
    auto shell_handle = std::make_shared<WindowShell>(s);
    AppHandle handle{shell_handle, create_app_state(platform), nullptr, nullptr};
    AgentControl& control = handle.state->control();
    const auto settings_path = scratch.path() / "config" / "desktop.json";
    auto app = make_tray_app(handle, [&s] { gtk_widget_hide(GTK_WIDGET(s.window())); });

    // No indicator library: the reason, and nothing left behind.
    auto none = start_tray(app, {.libraries = {"libtolvek-missing.so.1"}});
    report.check("without an indicator library the tray fails with the reason",
                 !none && none.error().starts_with("cannot load the tray library: ") &&
                     none.error().find("libtolvek-missing.so.1") != std::string::npos,
                 none ? "started" : none.error());
    if (busy_pool) {
        for (int i = 0; i < 14; ++i) {
            GTask* task = g_task_new(nullptr, nullptr, nullptr, nullptr);
            g_task_run_in_thread(task, [](GTask*, gpointer, gpointer, GCancellable*) { g_usleep(3 * G_USEC_PER_SEC); });
            g_object_unref(task);
        }
    }
    // The libraries are tried in order.
    auto tray = start_tray(app, {.libraries = {"libtolvek-missing.so.1", "libayatana-appindicator3.so.1"}});
    if (!report.check("the tray starts with the next library", tray && (*tray)->library() == "libayatana-appindicator3.so.1",
                      tray ? (*tray)->library() : tray.error()))
        return 1;

    // The icon folder: private, the four icons in it.
    struct stat st {};
    const auto folder = (*tray)->icon_folder();
    bool private_folder = stat(folder.c_str(), &st) == 0 && (st.st_mode & 0777) == 0700 &&
                          folder.parent_path() == scratch.path();
    int icons = 0;
    for (const char* word : {"idle", "active", "paused", "error"})
        icons += std::filesystem::is_regular_file(folder / ("tolvek-node-" + std::string(word) + ".png"));
    report.check("icons drawn into a private runtime folder", private_folder && icons == 4,
                 folder.native() + " mode " + std::to_string(st.st_mode & 0777) + ", " + std::to_string(icons) + " icons");
    // The folder is on the icon theme's search path, once, before the
    // library's first update: the library's fallback icon searches that path
    // for it and reads past the path's end when it is missing.
    gchar** search = nullptr;
    gint search_count = 0;
    gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &search, &search_count);
    int on_path = 0;
    std::string search_text;
    for (gint i = 0; i < search_count; ++i) {
        on_path += folder.native() == search[i];
        search_text += std::string(search_text.empty() ? "" : ":") + search[i];
    }
    g_strfreev(search);
    report.check("the icon folder is on the icon theme's search path once", on_path == 1, search_text);

    // The item registers with the watcher.
    std::string item;
    testing::run_until([&] { return (item = watcher->ask("item")) != "null"; }, 20s);
    if (!report.check("the item registers with the watcher", parse(item).is_object(), item)) return 1;
    // The item's properties; an answer that is not an object is kept whole
    // for the report and has none of them.
    auto ask_props = [&] {
        Json answer = parse(watcher->ask("props"));
        return answer.is_object() ? answer : Json{{"answer", answer}};
    };
    Json props = ask_props();
    report.check("the item's id, icon and icon folder",
                 props.value("Id", "") == "main" && props.value("IconName", "") == "tolvek-node-idle" &&
                     props.value("IconThemePath", "") == folder.native(),
                 props.dump());

    // Waits until the exported menu satisfies `ok`; gives the last layout.
    auto layout_until = [&](const std::function<bool(const Json&)>& ok, std::chrono::milliseconds limit) {
        Json layout;
        auto deadline = std::chrono::steady_clock::now() + limit;
        do {
            layout = parse(watcher->ask("layout"));
            if (layout.is_object() && ok(layout)) return std::make_pair(true, layout);
            testing::run_until([] { return false; }, 50ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return std::make_pair(false, layout);
    };
    const std::string dot = " \xC2\xB7 ";

    // A fresh start, node stopped: the status line, Resume off, Pause on.
    auto [fresh, layout] = layout_until([&](const Json& l) { return find_label(l, "Tolvek Node" + dot + "Stopped"); }, 10s);
    bool menu_ok = fresh && !enabled(layout, "Tolvek Node" + dot + "Stopped") && !enabled(layout, "Resume") &&
                   enabled(layout, "Pause") && enabled(layout, "1 hour") && enabled(layout, "8 hours") &&
                   enabled(layout, "Until I resume") && enabled(layout, "Open Tolvek Node") &&
                   enabled(layout, "Open Tolvek App") && enabled(layout, "Diagnostics") &&
                   enabled(layout, "Quit window" + dot + "keeps running") && enabled(layout, "Stop Tolvek Node\xE2\x80\xA6");
    const Json* pause_menu = find_label(layout, "Pause");
    auto child_label = [&](std::size_t i) -> std::string {
        if (!pause_menu || !pause_menu->contains("children")) return "";
        const Json& children = pause_menu->at("children");
        if (!children.is_array() || i >= children.size() || !children[i].is_object()) return "";
        return children[i].value("label", "");
    };
    bool submenu_ok = pause_menu && pause_menu->contains("children") && pause_menu->at("children").size() == 3 &&
                      child_label(0) == "1 hour" &&
                      child_label(2) == "Until I resume";
    report.check("status line and entries of a stopped node", menu_ok && submenu_ok, layout.dump());
    props = ask_props();
    report.check("the tooltip follows the status line", props.value("Title", "") == "Tolvek Node" + dot + "Stopped",
                 props.dump());

    // A running agent whose heartbeat fails: "Offline" with the red dot,
    // back to the plain icon once it stopped.
    auto started = control.start_agent(AgentEntry([](const AgentHooks& hooks) -> AgentOutcome {
        LiveStatus live;
        live.heartbeats = 1;
        live.heartbeat_ok = false;
        hooks.publish_status(live);
        while (!hooks.stop_requested()) hooks.stop_signal->wait_for(max_wait_slice);
        return RunSummary{};
    }));
    report.check("a test agent starts", started.has_value(), "");
    auto [offline, offline_layout] =
        layout_until([&](const Json& l) { return find_label(l, "Tolvek Node" + dot + "Offline"); }, 10s);
    props = ask_props();
    report.check("Offline with the red dot", offline && props.value("IconName", "") == "tolvek-node-error",
                 props.dump());
    control.request_stop();
    control.stop_and_wait(agent_stop_timeout);
    layout_until([&](const Json& l) { return find_label(l, "Tolvek Node" + dot + "Stopped"); }, 10s);
    props = ask_props();
    report.check("the plain icon again once stopped", props.value("IconName", "") == "tolvek-node-idle", props.dump());

    // "1 hour": paused until an hour from now, Resume on, Pause off.
    u128 clicked_at = now_ms();
    report.check("click 1 hour", watcher->ask("click 1 hour") == "ok", "");
    auto [paused, paused_layout] =
        layout_until([&](const Json& l) { return enabled(l, "Resume") && !enabled(l, "Pause"); }, 5s);
    report.check("Resume on and Pause off after 1 hour", paused, paused_layout.dump());
    auto saved = read_text_file(settings_path);
    Json file = parse(saved ? *saved : "");
    bool hour_ok = false;
    if (file.is_object() && file.value("paused", false) && file.contains("pause_until_ms")) {
        auto until = file["pause_until_ms"].get<std::uint64_t>();
        hour_ok = until >= clicked_at + 3'600'000 && until <= now_ms() + 3'600'000;
    }
    report.check("desktop.json paused until an hour from now", hour_ok, file.dump());
    report.check("the node's pause flag is set", control.pause_requested(), "");

    // A pause end already past: resumed within about a second.
    handle.state->with_settings([](DesktopSettings& settings) {
        settings.paused = true;
        settings.pause_until_ms = now_ms() - 1'000;
    });
    control.exchange_pause(true);
    auto ending = std::chrono::steady_clock::now();
    bool ended = testing::run_until([&] { return logged(control, "Pause ended \xC2\xB7 taking tasks again"); }, 10s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ending);
    report.check("a past pause end resumes within about a second",
                 ended && took <= 4s &&  // one tick, with room for a slow machine
                      !control.pause_requested() && logged(control, "Resuming"),
                 std::to_string(took.count()) + " ms");
    auto [resumed, resumed_layout] =
        layout_until([&](const Json& l) { return !enabled(l, "Resume") && enabled(l, "Pause"); }, 5s);
    report.check("the menu turns back", resumed, resumed_layout.dump());

    // "Until I resume", then "Resume".
    watcher->ask("click Until I resume");
    bool held = testing::run_until([&] { return handle.state->settings().paused; }, 5s);
    report.check("Until I resume pauses without an end", held && !handle.state->settings().pause_until_ms, "");
    watcher->ask("click Resume");
    report.check("Resume resumes", testing::run_until([&] { return !handle.state->settings().paused; }, 5s), "");

    // Diagnostics: the window shows on the diagnostics view.
    watcher->ask("click Diagnostics");
    auto seen = [&] { return page("return window.__seen;"); };
    bool navigated = testing::run_until([&] { return seen().dump().find("\"diagnostics\"") != std::string::npos; }, 5s);
    report.check("Diagnostics shows the window and navigates",
                 navigated && gtk_widget_get_visible(GTK_WIDGET(s.window())), seen().dump());

    watcher->ask("click Quit window" + dot + "keeps running");
    report.check("Quit window hides the window",
                 testing::run_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(s.window())); }, 5s), "");

    // Stop once: the window and the page's confirmation; nothing quits.
    watcher->ask("click Stop Tolvek Node\xE2\x80\xA6");
    bool asked = testing::run_until([&] { return seen().dump().find("tolvek://confirm-stop") != std::string::npos; }, 5s);
    report.check("stop once shows the window and sends tolvek://confirm-stop",
                 asked && gtk_widget_get_visible(GTK_WIDGET(s.window())) && !shell_handle->exit_code(), seen().dump());
    // Twice within 10 s: quits.
    watcher->ask("click Stop Tolvek Node\xE2\x80\xA6");
    bool quit = testing::run_until([&] { return shell_handle->exit_code().has_value(); }, 20s);
    report.check("stop twice within 10 s quits with exit code 0", quit && shell_handle->exit_code() == 0,
                 quit ? std::to_string(*shell_handle->exit_code()) : "no exit asked");

    // "Open Tolvek App" on an unlinked machine: nothing happens, nothing is logged.
    const auto events_before = control.events_after(0).size();
    report.check("Open Tolvek App on an unlinked machine is quiet",
                 watcher->ask("click Open Tolvek App") == "ok" && opened.empty() && control.events_after(0).size() == events_before,
                 std::to_string(opened.size()) + " pages opened");

    // The item was registered once: the tray's own check never doubles the
    // library's registration.
    report.check("the item was registered once", watcher->ask("registrations") == "1", watcher->ask("registrations"));

    tray->reset();
    std::cout << report.passed << " passed, " << report.failed << " failed" << std::endl;
    return report.failed == 0 ? 0 : 1;
}
