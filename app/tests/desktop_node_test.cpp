// The real desktop program under a private X server (1920 x 1080, no window
// manager) and a private D-Bus session: window placement and minimum size,
// the window-state file, the front end on screen, single instance, close to
// hide, the stop signals and the fatal start-up report. Windows are found
// and measured with xdotool and xwininfo; screenshots go to the artefacts
// folder.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "command_client.hpp"
#include "desktop_program.hpp"
#include "display.hpp"
#include "private_desktop.hpp"
#include "support/gateway_test_helpers.hpp"
#include "support/headless_node.hpp"
#include "support/private_bus.hpp"
#include "support/scratch.hpp"
#include "support/scripted_gateway.hpp"
#include "profile.hpp"
#include "tcore_manifest.hpp"
#include "tray_watcher_client.hpp"
// Last: Xlib defines macros (None, Status, Bool) that clash with the above.
#include <X11/Xlib.h>

using namespace std::chrono_literals;
using tolvek::test::ScratchDir;

namespace {

const std::filesystem::path program = TOLVEK_NODE_PROGRAM;
// The same program with the page's commands on a private socket.
const std::filesystem::path testhook_program = TOLVEK_NODE_TESTHOOK_PROGRAM;
const std::filesystem::path artefacts = TOLVEK_ARTEFACTS_DIR;
using namespace tolvek::app::testing;

// A desktop with a tray host, as users have: the program's tray registers
// with it over D-Bus instead of falling back to an old-style status icon.
std::optional<PrivateDesktop> desktop;
std::string environment_error;

// Asks the window to close the way a window manager does.
void send_close_request(const std::string& id) {
    Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = std::stoul(id);
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, event.xclient.window, False, NoEventMask, &event);
    XFlush(x);
    XCloseDisplay(x);
}

class SharedDesktop final : public ::testing::Environment {
public:
    void TearDown() override { desktop.reset(); }
};
[[maybe_unused]] const ::testing::Environment* const shared_desktop =
    ::testing::AddGlobalTestEnvironment(new SharedDesktop);

class DesktopNodeTest : public ::testing::Test {
protected:
    // One private desktop for the whole process, started by the first suite
    // and stopped after the last: GTK keeps its connection to the display
    // for the life of the process, so a display stopped after one suite
    // would end the process in the next.
    static void SetUpTestSuite() {
        static bool started = false;
        if (std::exchange(started, true)) return;
        auto made = start_private_desktop({.screen = "1920x1080x24", .tray_watcher = TOLVEK_TRAY_WATCHER_PROGRAM});
        if (made)
            desktop = std::move(*made);
        else
            environment_error = made.error().text;
    }
    void SetUp() override {
        if (!desktop) GTEST_SKIP() << "no private X server or session bus: " << environment_error;
        std::filesystem::create_directories(home() / "run");
        std::filesystem::permissions(home() / "run", std::filesystem::perms::owner_all);
    }

    std::filesystem::path home() const { return scratch_.path(); }
    std::filesystem::path window_state_file() const {
        return home() / ".config" / std::string(desktop_app_id) / ".window-state.json";
    }
    // Waits for the window to be viewable (or not) and gives its geometry.
    std::optional<WindowInfo> wait_window(const std::string& id, bool viewable,
                                          std::chrono::milliseconds limit = 60s) {
        std::optional<WindowInfo> info;
        wait_for(
            [&] {
                info = window_info(id);
                return info && info->viewable == viewable;
            },
            limit);
        if (!info || info->viewable != viewable) return std::nullopt;
        return info;
    }

    ScratchDir scratch_;
};

TEST_F(DesktopNodeTest, FirstLaunchIsCentredKeepsItsMinimumAndShowsTheFrontEnd) {
    Node node(program, home(), {});
    auto id = node.window();
    ASSERT_TRUE(id) << node.output();
    auto shown = wait_window(*id, true);
    ASSERT_TRUE(shown) << node.output();
    EXPECT_EQ(run({"xdotool", "getwindowname", *id}), "Tolvek Node\n");
    // No window manager: the work area is the whole 1920 x 1080 screen.
    EXPECT_EQ(shown->width, 1280);
    EXPECT_EQ(shown->height, 820);
    EXPECT_EQ(shown->x, (1920 - 1280) / 2);
    EXPECT_EQ(shown->y, (1080 - 820) / 2);

    EXPECT_TRUE(wait_for([&] { return screenshot_shows_content(*shown, artefacts / "desktop_node_first_launch.png"); }, 30s))
        << "the window stayed blank; see " << (artefacts / "desktop_node_first_launch.png");

    // Made smaller from outside, it grows back to its minimum.
    run({"xdotool", "windowsize", *id, "700", "400"});
    std::optional<WindowInfo> now;
    EXPECT_TRUE(wait_for(
        [&] {
            now = window_info(*id);
            return now && now->width >= 960 && now->height >= 600;
        },
        30s))
        << (now ? std::to_string(now->width) + "x" + std::to_string(now->height) : "no window");

    // The size and position are kept for the next run.
    EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(window_state_file()); }, 30s));
    kill(node.pid(), SIGTERM);
    EXPECT_EQ(node.exit_status(60s), 0) << node.output();
    std::ifstream saved(window_state_file());
    std::string text((std::istreambuf_iterator<char>(saved)), {});
    EXPECT_NE(text.find("\"width\":960"), std::string::npos) << text;
    EXPECT_NE(text.find("\"x\":320"), std::string::npos) << text;
}

// A loopback port nothing listens on at the moment.
int free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    close(fd);
    return ntohs(address.sin_port);
}

bool something_listens(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

// WebKit's remote inspector reads its address from the environment by
// itself; without developer tools the program must never open it, in the
// build for users and in the test-hook build alike.
TEST_F(DesktopNodeTest, InspectorServerVariablesOpenNoPort) {
    for (const auto& binary : {program, testhook_program}) {
        SCOPED_TRACE(binary.filename().string());
        int http_port = free_loopback_port();
        int server_port = free_loopback_port();
        ASSERT_GT(http_port, 0);
        ASSERT_GT(server_port, 0);
        ScratchDir home;
        std::filesystem::create_directories(home / "run");
        std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
        Node node(binary, home.path(), {},
                  {{"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(http_port)},
                   {"WEBKIT_INSPECTOR_SERVER", "127.0.0.1:" + std::to_string(server_port)}});
        auto id = node.window();
        ASSERT_TRUE(id) << node.output();
        auto shown = wait_window(*id, true);
        ASSERT_TRUE(shown) << node.output();
        // The page is on screen, so the web engine is up.
        EXPECT_TRUE(wait_for([&] { return screenshot_shows_content(*shown, artefacts / "desktop_node_inspector.png"); }, 30s));
        EXPECT_FALSE(something_listens(http_port)) << "the inspector's HTTP server listens";
        EXPECT_FALSE(something_listens(server_port)) << "the inspector server listens";
        kill(node.pid(), SIGTERM);
        EXPECT_EQ(node.exit_status(60s), 0) << node.output();
    }
}

// Temporary files that killed writers left in the configuration folder and
// the window-state folder go at every start, also for a machine that is not
// linked (which never takes the run lock); nothing else there is touched.
TEST_F(DesktopNodeTest, LeftoverTemporaryFilesGoAtEveryStart) {
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    const std::string gone = std::to_string(dead), alive = std::to_string(getpid());
    const std::filesystem::path config = home() / ".config" / "tolvek-node";
    const std::filesystem::path windows = window_state_file().parent_path();
    struct Case {
        std::filesystem::path path;
        bool link = false;
        bool stays = false;
    };
    const Case cases[] = {
        {config / ("desktop." + gone + "-0123456789abcdef.json.tmp")},
        {config / (".node-node.key.tmp-" + gone + "-0123456789abcdef")},
        {windows / (".window-state." + gone + "-fedcba9876543210.json.tmp")},
        {config / ("desktop." + alive + "-0123456789abcdef.json.tmp"), false, true},  // its writer runs
        {config / ("notes." + gone + ".json.tmp"), false, true},                      // not a writer's name
        {windows / ("bandwidth." + gone + "-0123456789abcdef.json.tmp"), true, true},  // a link
    };
    for (const auto& c : cases) {
        std::filesystem::create_directories(c.path.parent_path());
        if (c.link) std::filesystem::create_symlink("/etc/hostname", c.path);
        else std::ofstream(c.path) << "partial";
    }
    Node node(program, home(), {});
    auto id = node.window();
    ASSERT_TRUE(id) << node.output();
    ASSERT_TRUE(wait_window(*id, true)) << node.output();
    for (const auto& c : cases)
        EXPECT_EQ(std::filesystem::symlink_status(c.path).type() != std::filesystem::file_type::not_found, c.stays)
            << c.path;
    kill(node.pid(), SIGTERM);
    EXPECT_EQ(node.exit_status(60s), 0) << node.output();
}

TEST_F(DesktopNodeTest, SavedStateOffScreenComesBackOntoTheMonitor) {
    std::filesystem::create_directories(window_state_file().parent_path());
    std::ofstream(window_state_file())
        << R"({"x":5000,"y":3000,"width":1280,"height":820,"maximized":false})";
    Node node(program, home(), {});
    auto id = node.window();
    ASSERT_TRUE(id) << node.output();
    auto shown = wait_window(*id, true);
    ASSERT_TRUE(shown) << node.output();
    // Centre on no monitor: clamped into the screen, size kept.
    EXPECT_EQ(shown->width, 1280);
    EXPECT_EQ(shown->height, 820);
    EXPECT_EQ(shown->x, 1920 - 1280);
    EXPECT_EQ(shown->y, 1080 - 820);
}

TEST_F(DesktopNodeTest, MinimizedStartStaysHiddenAndASecondLaunchShowsTheFirstWindow) {
    Node first(program, home(), {"--minimized"});
    auto id = first.window();
    ASSERT_TRUE(id) << first.output();
    ASSERT_TRUE(wait_for(instance_registered, 60s)) << first.output();

    // The second launch hands over on the bus and ends; its own
    // "--minimized" does not keep the window hidden.
    EXPECT_FALSE(window_info(*id)->viewable);
    Node second(program, home(), {"--minimized"});
    // The hand-over's speed (goal: 2 s) is measured by the start-up
    // benchmark; a loaded test machine only has to see it happen.
    EXPECT_EQ(second.exit_status(30s), 0) << second.output();
    auto shown = wait_window(*id, true, 60s);
    ASSERT_TRUE(shown) << first.output() << run({"xwininfo", "-id", *id})
                       << run({"xdotool", "search", "--pid", std::to_string(first.pid())});
    EXPECT_TRUE(first.running());
    EXPECT_EQ(shown->width, 1280);  // fitted on the way: first run, no saved state
}

// Another program of the user that took the application's name first on
// the session bus gets neither the launch's arguments nor its folder: the
// launch says so and fails.
TEST_F(DesktopNodeTest, ALaunchIsNotHandedToAnotherProgramHoldingTheName) {
    GApplication* impostor = g_application_new(std::string(desktop_app_id).c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    std::vector<std::string> received;
    g_signal_connect(impostor, "command-line",
                     G_CALLBACK(+[](GApplication*, GApplicationCommandLine* line, gpointer data) -> int {
                         auto* got = static_cast<std::vector<std::string>*>(data);
                         gchar** argv = g_application_command_line_get_arguments(line, nullptr);
                         for (gchar** a = argv; a && *a; ++a) got->push_back(*a);
                         g_strfreev(argv);
                         const gchar* cwd = g_application_command_line_get_cwd(line);
                         got->push_back(std::string("cwd=") + (cwd ? cwd : ""));
                         return 0;
                     }),
                     &received);
    GError* error = nullptr;
    ASSERT_TRUE(g_application_register(impostor, nullptr, &error)) << (error ? error->message : "");
    ASSERT_FALSE(g_application_get_is_remote(impostor));

    Node node(program, home(), {"--minimized"});
    std::optional<int> status;
    wait_for(
        [&] {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            status = node.exit_status(0ms);
            return status.has_value();
        },
        60s);
    EXPECT_EQ(status, 101) << node.output();
    EXPECT_NE(node.output().find("tolvek-node: cannot run the app: " + std::string(desktop_app_id) +
                                 " on the session bus belongs to another program ("),
              std::string::npos)
        << node.output();
    EXPECT_TRUE(received.empty()) << ::testing::PrintToString(received);
    g_object_unref(impostor);
    EXPECT_TRUE(wait_for([] { return !instance_registered(); }, 30s));
}

TEST_F(DesktopNodeTest, ClosingTheWindowOnlyHidesIt) {
    Node node(program, home(), {});
    auto id = node.window();
    ASSERT_TRUE(id);
    ASSERT_TRUE(wait_window(*id, true)) << node.output();
    send_close_request(*id);
    EXPECT_TRUE(wait_window(*id, false, 60s));
    EXPECT_TRUE(node.running());
    // The same window comes back on the next launch.
    Node again(program, home(), {});
    EXPECT_EQ(again.exit_status(30s), 0);
    EXPECT_TRUE(wait_window(*id, true, 60s));
    EXPECT_EQ(node.window(), id);
}

TEST_F(DesktopNodeTest, ARenamedCopyKeepsTheWebDataOfTheProgram) {
    // The page's stored theme lives in the web view's data folder: a copy
    // under another file name must use the same one.
    const auto copy = home() / "renamed-node";
    std::filesystem::copy_file(program, copy);
    const auto data = home() / "data", cache = home() / "cache";
    Node node(copy, home(), {}, {{"XDG_DATA_HOME", data.string()}, {"XDG_CACHE_HOME", cache.string()}});
    auto id = node.window();
    ASSERT_TRUE(id) << node.output();
    ASSERT_TRUE(wait_window(*id, true)) << node.output();
    EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(data / "tolvek-node"); }, 30s)) << node.output();
    EXPECT_FALSE(std::filesystem::exists(data / "renamed-node"));
    EXPECT_FALSE(std::filesystem::exists(cache / "renamed-node"));
}

TEST_F(DesktopNodeTest, TheWindowSearchSkipsAnotherProcesssWindowOfTheSameName) {
    // This process shows a window with the program's title and role; a
    // process with no window of its own must not be given it.
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Tolvek Node");
    gtk_window_set_role(GTK_WINDOW(window), "main");
    gtk_widget_show(window);
    gdk_display_sync(gdk_display_get_default());
    ASSERT_NE(run({"xdotool", "search", "--all", "--pid", std::to_string(getpid()), "--name", "^Tolvek Node$"}), "");

    Node other("/bin/sleep", home(), {"30"});
    EXPECT_EQ(other.window(3s), std::nullopt);
    gtk_widget_destroy(window);
}

// The process's threads: their ids and kernel names.
std::vector<std::pair<pid_t, std::string>> threads_of(pid_t pid) {
    std::vector<std::pair<pid_t, std::string>> out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) out.emplace_back(std::stoi(task.path().filename().string()), name);
    }
    return out;
}

// The id of the process's thread of that name, if it has one.
std::optional<pid_t> thread_named(pid_t pid, std::string_view name) {
    for (const auto& [tid, found] : threads_of(pid))
        if (found == name) return tid;
    return std::nullopt;
}

struct SignalCase {
    const char* what;
    std::vector<int> signals;
    int exit_code;
};

TEST_F(DesktopNodeTest, StopSignalsEndTheProgramCleanlyOnceAndAtOnceTheSecondTime) {
    const SignalCase cases[] = {
        {"SIGTERM", {SIGTERM}, 0},
        {"SIGINT", {SIGINT}, 0},
        {"SIGHUP", {SIGHUP}, 0},
        {"SIGHUP then SIGTERM", {SIGHUP, SIGTERM}, 130},
        {"SIGINT then SIGHUP", {SIGINT, SIGHUP}, 130},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Node node(program, home(), {"--minimized"});
        ASSERT_TRUE(node.window());
        ASSERT_TRUE(wait_for(instance_registered, 60s));
        // One signal goes to the process. Two are sent while the process is
        // stopped, both to the thread that waits for them: it takes both
        // before it goes back to its wait, so the second is there when the
        // first is read. (Sent to the process, the second could wait in a
        // thread the scheduler leaves aside while the quick quit of the
        // first ends the process cleanly.)
        std::optional<pid_t> receiver;
        if (c.signals.size() > 1) {
            ASSERT_TRUE(wait_for([&] { return (receiver = thread_named(node.pid(), "tolvek-signals")).has_value(); }, 30s));
        }
        kill(node.pid(), SIGSTOP);
        for (int signal : c.signals) {
            if (receiver)
                ::syscall(SYS_tgkill, node.pid(), *receiver, signal);
            else
                kill(node.pid(), signal);
        }
        kill(node.pid(), SIGCONT);
        EXPECT_EQ(node.exit_status(60s), c.exit_code) << node.output();
        ASSERT_TRUE(wait_for([] { return !instance_registered(); }, 30s));
    }
}

// The processes a process started, and theirs.
std::vector<pid_t> descendants_of(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        if (rest >> state >> parent) children.emplace(parent, static_cast<pid_t>(std::atoi(entry.path().filename().c_str())));
    }
    std::vector<pid_t> out;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t at = todo.back();
        todo.pop_back();
        for (auto [it, end] = children.equal_range(at); it != end; ++it) {
            out.push_back(it->second);
            todo.push_back(it->second);
        }
    }
    return out;
}

// A "Sig..:" mask of /proc/{pid}/status, or none when it cannot be read.
std::optional<std::uint64_t> signal_mask(pid_t pid, std::string_view field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.starts_with(key)) return std::stoull(line.substr(key.size()), nullptr, 16);
    return std::nullopt;
}

std::string process_name(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// The web engine's processes (and anything else the program starts) inherit
// no blocked stop signal: a SIGTERM sent to one of them acts at once.
TEST_F(DesktopNodeTest, ChildProcessesHaveNoStopSignalBlocked) {
    Node node(program, home(), {});
    ASSERT_TRUE(node.window()) << node.output();
    std::vector<pid_t> children;
    ASSERT_TRUE(wait_for(
        [&] {
            children = descendants_of(node.pid());
            return std::ranges::any_of(children, [](pid_t p) { return process_name(p).starts_with("WebKitWebProces"); });
        },
        60s))
        << node.output();
    const std::uint64_t stop_bits = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGHUP - 1));
    // A thread that is starting another one has every signal blocked for
    // that moment (the C library does so), so a mask counts as blocked only
    // when it stays so: an inherited one never clears.
    auto stays_blocked = [&](pid_t pid) -> std::optional<std::uint64_t> {
        std::optional<std::uint64_t> last;
        const bool cleared = wait_for(
            [&] {
                last = signal_mask(pid, "SigBlk");
                return !last || (*last & stop_bits) == 0;  // gone meanwhile, or clear
            },
            10s);
        if (cleared) return std::nullopt;
        return last;
    };
    for (pid_t child : children) {
        auto blocked = stays_blocked(child);
        EXPECT_FALSE(blocked) << process_name(child) << " " << child << " SigBlk " << std::hex << blocked.value_or(0);
    }
    // The program itself takes them through its handler, in every thread.
    ASSERT_TRUE(signal_mask(node.pid(), "SigBlk"));
    auto program_blocked = stays_blocked(node.pid());
    EXPECT_FALSE(program_blocked) << std::hex << program_blocked.value_or(0);
    auto caught = signal_mask(node.pid(), "SigCgt");
    ASSERT_TRUE(caught);
    EXPECT_EQ(*caught & stop_bits, stop_bits) << std::hex << *caught;
}

// ---- a linked node against the scripted gateway ---------------------------------------------------------

std::vector<std::string> event_texts(const std::filesystem::path& socket_path) {
    std::vector<std::string> out;
    nlohmann::json reply = call_command(socket_path, "agent_events", {{"after", 0}});
    if (!reply.is_object() || !reply.value("ok", false) || !reply["value"].is_array()) return out;
    for (const auto& line : reply["value"])
        if (line.is_object() && line.contains("text") && line["text"].is_string()) out.push_back(line["text"]);
    return out;
}

bool has_line(const std::vector<std::string>& lines, std::string_view text) {
    return std::ranges::find(lines, text) != lines.end();
}

std::vector<std::string> thread_names(pid_t pid) {
    std::vector<std::string> names;
    for (auto& [tid, name] : threads_of(pid)) names.push_back(std::move(name));
    return names;
}

class LinkedNodeTest : public DesktopNodeTest {
protected:
    void SetUp() override {
        DesktopNodeTest::SetUp();
        if (IsSkipped()) return;
        key_ = std::make_shared<const tolvek::NodeSigningKey>(tolvek::test::test_seed());
        gateway_ = std::make_unique<tolvek::test::ScriptedGateway>(
            tolvek::test::ScriptedGateway::Options{.node_key = key_->public_key(), .node_id = "node-1"});
        folder_ = std::make_unique<tolvek::test::LinkedFolder>(tolvek::test::test_seed(), "node-1", gateway_->base_url());
    }
    // The linked machine's variables (configuration folder, key in a file,
    // the gateway) with the window state in the test's home.
    std::map<std::string, std::string> node_env() const {
        std::map<std::string, std::string> env;
        for (const char* name : {"TOLVEK_NODE_CONFIG_DIR", "TOLVEK_NODE_KEY_DIR", "TOLVEK_NODE_KEY_BACKEND",
                                 "TOLVEK_GATEWAY_URL"})
            env[name] = folder_->env().get(name).value_or("");
        env["TOLVEK_TEST_COMMAND_SOCKET"] = socket_path().string();
        return env;
    }
    std::filesystem::path socket_path() const { return home() / "commands.sock"; }

    // A T-CORE@1 task whose snapshot trickles in for minutes: the node holds
    // its lease while the package runs.
    void grant_slow_task() {
        auto url = gateway_->serve("/snapshots/slow.json", std::string(1 << 20, ' '), 64, 200ms);
        gateway_->grant({.tickets = {tolvek::test::ScriptedGateway::tcore_ticket(
                             "t-slow", 120s,
                             {{"name", "tcore"}, {"version", "1.0.1"}, {"sha256", tolvek::tcore_package_identity().sha256}},
                             url, std::string(64, 'e'),
                             {{"market", "BTC-USD"}, {"style", "swing"}, {"candle_ts", 1700000000000}})}});
    }

    // What the gateway refused to believe of the node's task traffic. The
    // program's update thread also asks this gateway for the latest release,
    // which the scripted gateway does not serve.
    std::vector<std::string> task_faults() const {
        std::vector<std::string> out;
        for (auto& fault : gateway_->faults())
            if (fault.find("GET /v1/node-gateway/releases/latest") == std::string::npos) out.push_back(fault);
        return out;
    }

    std::shared_ptr<const tolvek::NodeSigningKey> key_;
    std::unique_ptr<tolvek::test::ScriptedGateway> gateway_;
    std::unique_ptr<tolvek::test::LinkedFolder> folder_;
};

TEST_F(LinkedNodeTest, MinimizedAtLoginStartsTheLinkedNodeWithoutAWindow) {
    using tolvek::test::Endpoint;
    Node node(testhook_program, home(), {"--minimized"}, node_env());
    ASSERT_TRUE(gateway_->wait_for(Endpoint::Capabilities, 1, 60s))
        << node.output() << ::testing::PrintToString(event_texts(socket_path()));
    // The agent and its task worker run under their kernel names.
    std::vector<std::string> names;
    EXPECT_TRUE(wait_for(
        [&] {
            names = thread_names(node.pid());
            return has_line(names, "tolvek-agent") && has_line(names, "tolvek-task-wor");
        },
        30s))
        << ::testing::PrintToString(names);
    auto id = node.window();
    ASSERT_TRUE(id);
    EXPECT_FALSE(window_info(*id)->viewable);
    EXPECT_TRUE(wait_for([&] { return has_line(event_texts(socket_path()), "Starting"); }, 30s));
    EXPECT_TRUE(task_faults().empty()) << ::testing::PrintToString(task_faults());
}

// The setup step's failures other than the tray's are one line each in the
// event log, and the program goes on: caps that cannot be read, and a node
// asked to start on open while another program runs it (its run lock held).
TEST_F(LinkedNodeTest, SetupFailuresAreEventLinesAndTheProgramGoesOn) {
    const std::filesystem::path caps = folder_->path() / "bandwidth.json";
    std::ofstream(caps) << "{not json";
    auto held = tolvek::acquire_run_lock(folder_->path(), "node-1");
    ASSERT_TRUE(held.has_value());
    Node node(testhook_program, home(), {"--minimized"}, node_env());
    std::vector<std::string> lines;
    auto starts_with = [&](std::string_view prefix) {
        return std::ranges::any_of(lines, [&](const std::string& l) { return l.starts_with(prefix); });
    };
    ASSERT_TRUE(wait_for(
        [&] {
            lines = event_texts(socket_path());
            return starts_with("Bandwidth caps not applied \u00b7 bandwidth settings " + caps.string() + " are damaged: ") &&
                   starts_with("Not started \u00b7 ");
        },
        60s))
        << node.output() << ::testing::PrintToString(lines);
    // No stop-signal line: the handler was installed.
    EXPECT_FALSE(starts_with("Stop signal handler not installed"));
    EXPECT_TRUE(node.running());
    EXPECT_TRUE(node.window());
    EXPECT_EQ(gateway_->count(tolvek::test::Endpoint::Capabilities), 0u);
}

TEST_F(LinkedNodeTest, SigtermHandsTheHeldLeaseBackAndExitsCleanly) {
    using tolvek::test::Endpoint;
    grant_slow_task();
    Node node(testhook_program, home(), {"--minimized"}, node_env());
    ASSERT_TRUE(gateway_->wait_for(Endpoint::Snapshot, 1, 60s)) << node.output();
    ASSERT_TRUE(wait_for([&] { return call_command(socket_path(), "agent_status").is_object(); }, 30s));

    kill(node.pid(), SIGTERM);
    EXPECT_EQ(node.exit_status(60s), 0) << node.output();
    auto releases = gateway_->exchanges(Endpoint::Release);
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].id, "lease-t-slow");
    EXPECT_EQ(releases[0].body["reason"], "cancelled");
    EXPECT_TRUE(task_faults().empty()) << ::testing::PrintToString(task_faults());
}

TEST_F(LinkedNodeTest, ASecondSignalDuringASlowStopEndsAtOnceWith130) {
    using tolvek::test::Endpoint;
    grant_slow_task();
    // The gateway never answers the release: the stop waits on it.
    gateway_->always(Endpoint::Release, tolvek::test::Reply{.hang = true});
    Node node(testhook_program, home(), {"--minimized"}, node_env());
    ASSERT_TRUE(gateway_->wait_for(Endpoint::Snapshot, 1, 60s)) << node.output();

    kill(node.pid(), SIGTERM);
    ASSERT_TRUE(gateway_->wait_for(Endpoint::Release, 1, 30s)) << node.output();
    const auto lines = event_texts(socket_path());
    EXPECT_TRUE(has_line(lines, "Stop signal received · stopping cleanly")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(has_line(lines, "Stopping · returning held tasks")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(node.running());
    kill(node.pid(), SIGINT);
    EXPECT_EQ(node.exit_status(10s), 130) << node.output();
}

TEST_F(DesktopNodeTest, WithoutADisplayStartUpFailsWithTheReport) {
    Node node(program, home(), {}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    EXPECT_EQ(node.exit_status(60s), 101);
    EXPECT_NE(node.output().find("tolvek-node: cannot run the app: "), std::string::npos) << node.output();
}

}  // namespace
