// The desktop program's costs as its users live with them, measured on the
// real program under a private X server (1920 x 1080) and session bus, each
// beside a same-run reference: a bare GTK window with one WebKitGTK view
// showing a short static page (this program started with --bare-view), run
// the same way right before or after it. Ratios are what to compare between
// runs; the absolute figures move with whatever else the machine runs. Pin
// the whole run to the same cores every time (taskset), the references
// inherit it.
//
//   - first paint: from the start of the process to a painted page in its
//     window, against the bare window's first paint (goal: 1.1 x);
//   - a second launch handing over to the running instance and ending
//     (goal: 2 s);
//   - idle cost, after a settle time, over a window (60 s unless
//     TOLVEK_BENCH_IDLE_S says otherwise): CPU in % of one core and context
//     switches a second of the program and its web engine's processes, with
//     the window hidden (linked and unlinked; goal 0.8 % and 20 a second) and
//     shown (linked, the page polling the node; goal 1 %), against the bare
//     view hidden and shown; the web process's part of each, and the busiest
//     threads of both on standard error;
//   - proportional memory (PSS) of the program and its web engine's
//     processes with the window open, sampled once a second over a window
//     after the settle time (median and highest), unlinked and linked,
//     against the bare window (goal: 300 MB);
//   - SIGTERM to the program's end, 20 times, linked, hidden and idle with
//     its lease poll held, against the bare view's (goal: 100 ms at the
//     worst);
//   - the same after touring every screen with a long task log: a linked
//     node that ran a few hundred T-ECHO tasks (two task rows each), its
//     window shown and every screen of the side navigation opened in turn
//     with a click, then PSS over the
//     window, against the bare window (goal: 330 MB; TOLVEK_BENCH_SHOTS
//     names a folder to keep a picture of each screen in).
// A linked node runs against the scripted gateway (holding empty lease polls
// like the network's) with a linked configuration folder. The run fails
// nothing.
//
//   desktop_node_bench [--program=PATH] [benchmark flags]
//   PATH: another build of tolvek-node to measure (an older one, say).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <csignal>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <webkit2/webkit2.h>

#include "desktop_program.hpp"
#include "display.hpp"
#include "support/gateway_test_helpers.hpp"
#include "support/headless_node.hpp"
#include "support/private_bus.hpp"
#include "support/scratch.hpp"
#include "support/scripted_gateway.hpp"

using namespace std::chrono_literals;
using namespace tolvek::app::testing;

namespace {

std::filesystem::path program = TOLVEK_NODE_PROGRAM;
std::filesystem::path self_program;
std::string environment_error = "not started";

constexpr auto settle = 10s;

std::chrono::seconds idle_window() {
    const char* text = std::getenv("TOLVEK_BENCH_IDLE_S");
    int seconds = 60;
    if (text) std::from_chars(text, text + std::strlen(text), seconds);
    return std::chrono::seconds(std::max(seconds, 5));
}

// ---- the bare reference ------------------------------------------------------------------------------

constexpr const char* bare_page =
    "<!doctype html><html><head><meta charset=utf-8><title>Reference</title></head>"
    "<body style='font:16px sans-serif;margin:24px'><h1>Reference page</h1>"
    "<p>A bare GTK window with one WebKitGTK view and a short static page: the floor every figure of the "
    "desktop program is set against.</p><ul><li>one</li><li>two</li><li>three</li></ul></body></html>";

// The reference process: a window like the program's (same size), with the
// view loading the static page; shown at once, or never.
int run_bare_view(bool shown) {
    if (!gtk_init_check(nullptr, nullptr)) return 1;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Tolvek Node");  // found like the program's window
    gtk_window_set_role(GTK_WINDOW(window), "main");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show(view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), bare_page, "about:blank");
    if (shown)
        gtk_widget_show(window);
    else
        gtk_widget_realize(window);  // an X window that stays unmapped, like the program's hidden one
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_main();
    return 0;
}

// ---- process figures ----------------------------------------------------------------------------------

// The program and every process below it (the web engine's processes).
std::set<pid_t> process_tree(pid_t root) {
    std::set<pid_t> tree{root};
    bool grew = true;
    while (grew) {
        grew = false;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            if (!std::getline(stat, line)) continue;
            auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 2));
            char state;
            pid_t parent = 0;
            rest >> state >> parent;
            const pid_t pid = std::stoi(name);
            if (tree.contains(parent) && tree.insert(pid).second) grew = true;
        }
    }
    return tree;
}

// What one thread of the tree used: its process's and its own name, CPU
// seconds (user + system) and context switches (voluntary + involuntary).
struct ThreadCounters {
    std::string process;
    std::string thread;
    double cpu_seconds = 0;
    double switches = 0;
};

struct Counters {
    double cpu_seconds = 0;                  // user + system of the whole tree
    double root_cpu_seconds = 0;             // of the program's own process
    std::map<pid_t, ThreadCounters> threads;  // by thread id
};

// The name inside the parentheses of a /proc stat line, and the fields after it.
std::pair<std::string, std::string> split_stat(const std::string& line) {
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return {};
    return {line.substr(open + 1, close - open - 1), close + 2 <= line.size() ? line.substr(close + 2) : ""};
}

// utime + stime (fields 14 and 15) of a stat line's rest, in seconds.
double stat_cpu_seconds(const std::string& rest) {
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::istringstream fields(rest);
    std::string field;
    double total = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) total += std::stod(field) / tick;
    return total;
}

Counters read_counters(pid_t root) {
    Counters out;
    for (pid_t pid : process_tree(root)) {
        const std::filesystem::path proc = "/proc/" + std::to_string(pid);
        std::ifstream stat(proc / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto [process, rest] = split_stat(line);
        const double cpu = stat_cpu_seconds(rest);
        out.cpu_seconds += cpu;
        if (pid == root) out.root_cpu_seconds += cpu;
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator(proc / "task", ec)) {
            ThreadCounters& thread = out.threads[std::stoi(task.path().filename())];
            thread.process = process;
            std::ifstream task_stat(task.path() / "stat");
            if (std::string task_line; std::getline(task_stat, task_line)) {
                const auto [name, task_rest] = split_stat(task_line);
                thread.thread = name;
                thread.cpu_seconds = stat_cpu_seconds(task_rest);
            }
            std::ifstream status(task.path() / "status");
            for (std::string row; std::getline(status, row);)
                if (row.starts_with("voluntary_ctxt_switches:") || row.starts_with("nonvoluntary_ctxt_switches:"))
                    thread.switches += std::stod(row.substr(row.find(':') + 1));
        }
    }
    return out;
}

// Context switches between two readings: threads that ended in between are
// counted up to the first reading, threads that started from zero.
double switches_between(const Counters& before, const Counters& after) {
    double total = 0;
    for (const auto& [tid, thread] : after.threads) {
        auto earlier = before.threads.find(tid);
        total += thread.switches - (earlier == before.threads.end() ? 0 : earlier->second.switches);
    }
    return total;
}

// Where the time went between two readings: CPU (% of one core) and context
// switches a second by process and thread name ("WebKitWebProcess/…"),
// busiest first.
struct Share {
    std::string name;
    double cpu_percent = 0;
    double switches_per_second = 0;
};

std::vector<Share> shares_between(const Counters& before, const Counters& after, double seconds) {
    std::map<std::string, Share> by_name;
    for (const auto& [tid, thread] : after.threads) {
        auto earlier = before.threads.find(tid);
        const bool known = earlier != before.threads.end();
        Share& share = by_name[thread.process + "/" + thread.thread];
        share.name = thread.process + "/" + thread.thread;
        share.cpu_percent += 100.0 * (thread.cpu_seconds - (known ? earlier->second.cpu_seconds : 0)) / seconds;
        share.switches_per_second += (thread.switches - (known ? earlier->second.switches : 0)) / seconds;
    }
    std::vector<Share> out;
    for (auto& [name, share] : by_name) out.push_back(std::move(share));
    std::ranges::sort(out, [](const Share& a, const Share& b) {
        return a.cpu_percent != b.cpu_percent ? a.cpu_percent > b.cpu_percent : a.switches_per_second > b.switches_per_second;
    });
    return out;
}

double pss_megabytes(pid_t root) {
    double kilobytes = 0;
    for (pid_t pid : process_tree(root)) {
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        for (std::string line; std::getline(rollup, line);)
            if (line.rfind("Pss:", 0) == 0) kilobytes += std::stod(line.substr(4));
    }
    return kilobytes / 1024.0;
}

struct Idle {
    double cpu_percent = 0;
    double own_process_percent = 0;  // the part of it in the program's own process
    double switches_per_second = 0;
    std::vector<Share> shares;       // by process and thread, busiest first
};

// After the settle time: the tree's CPU and context switches over the window.
Idle measure_idle(pid_t root, std::chrono::seconds window) {
    std::this_thread::sleep_for(settle);
    const Counters before = read_counters(root);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    const Counters after = read_counters(root);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return {100.0 * (after.cpu_seconds - before.cpu_seconds) / took.count(),
            100.0 * (after.root_cpu_seconds - before.root_cpu_seconds) / took.count(),
            switches_between(before, after) / took.count(), shares_between(before, after, took.count())};
}

struct Memory {
    double median = 0;
    double highest = 0;
};

// After the settle time: PSS once a second for ten seconds.
Memory measure_memory(pid_t root) {
    std::this_thread::sleep_for(settle);
    std::vector<double> samples;
    for (int i = 0; i < 10; ++i) {
        samples.push_back(pss_megabytes(root));
        std::this_thread::sleep_for(1s);
    }
    std::ranges::sort(samples);
    return {samples[samples.size() / 2], samples.back()};
}

// ---- the programs -------------------------------------------------------------------------------------

// A linked configuration folder and the scripted gateway it points at.
struct LinkedSetup {
    std::shared_ptr<const tolvek::NodeSigningKey> key =
        std::make_shared<const tolvek::NodeSigningKey>(tolvek::test::test_seed());
    // Like the network's gateway with no work: an empty lease poll is held
    // for the poll's whole wait.
    tolvek::test::ScriptedGateway gateway{tolvek::test::ScriptedGateway::Options{
        .node_key = key->public_key(), .node_id = "node-1", .empty_poll_hold = std::chrono::minutes(5)}};
    tolvek::test::LinkedFolder folder{tolvek::test::test_seed(), "node-1", gateway.base_url()};

    std::map<std::string, std::string> env() const {
        std::map<std::string, std::string> out;
        for (const char* name : {"TOLVEK_NODE_CONFIG_DIR", "TOLVEK_NODE_KEY_DIR", "TOLVEK_NODE_KEY_BACKEND",
                                 "TOLVEK_GATEWAY_URL"})
            out[name] = folder.env().get(name).value_or("");
        return out;
    }
};

std::unique_ptr<Node> start_node(const std::filesystem::path& home, bool shown, const LinkedSetup* linked) {
    std::vector<std::string> args;
    if (!shown) args.push_back("--minimized");
    return std::make_unique<Node>(program, home, args, linked ? linked->env() : std::map<std::string, std::string>{});
}

std::unique_ptr<Node> start_bare(const std::filesystem::path& home, bool shown) {
    std::vector<std::string> args{"--bare-view"};
    if (shown) args.push_back("--shown");
    return std::make_unique<Node>(self_program, home, args);
}

// Waits until the process's main window shows a painted page.
bool wait_painted(Node& node, const std::filesystem::path& shot) {
    auto id = node.window();
    if (!id) return false;
    return wait_for(
        [&] {
            auto shown = window_info(*id);
            return shown && shown->viewable && screenshot_shows_content(*shown, shot);
        },
        60s);
}

// The window exists and the page had its time to load.
bool wait_up(Node& node, const std::filesystem::path& shot, bool shown) {
    if (shown) return wait_painted(node, shot);
    return node.window().has_value();
}

bool skip_without_display(benchmark::State& state) {
    if (environment_error.empty()) return false;
    state.SkipWithError(environment_error.c_str());
    return true;
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values.empty() ? 0 : values[values.size() / 2];
}

// ---- the benchmarks -----------------------------------------------------------------------------------

void BM_FirstPaintAgainstBareWindow(benchmark::State& state) {
    if (skip_without_display(state)) return;
    std::vector<double> node_s, bare_s;
    for (auto _ : state) {
        for (bool bare : {true, false}) {
            tolvek::test::ScratchDir home;
            const auto start = std::chrono::steady_clock::now();
            auto process = bare ? start_bare(home.path(), true) : start_node(home.path(), true, nullptr);
            if (!wait_painted(*process, home.path() / "shot.png")) {
                state.SkipWithError(bare ? "the bare window was never painted" : "the page was never painted");
                return;
            }
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            (bare ? bare_s : node_s).push_back(took.count());
        }
        state.SetIterationTime(node_s.back());
    }
    state.counters["node_s"] = median(node_s);
    state.counters["bare_s"] = median(bare_s);
    state.counters["ratio"] = median(node_s) / median(bare_s);
    state.counters["goal_ratio"] = 1.1;
}
BENCHMARK(BM_FirstPaintAgainstBareWindow)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_SecondLaunchHandOver(benchmark::State& state) {
    if (skip_without_display(state)) return;
    tolvek::test::ScratchDir home;
    Node first(program, home.path(), {"--minimized"});
    if (!first.window() || !wait_for(instance_registered, 60s)) {
        state.SkipWithError("the first instance did not come up");
        return;
    }
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        Node second(program, home.path(), {});
        if (second.exit_status(60s) != 0) {
            state.SkipWithError("the second launch did not end with 0");
            return;
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
    }
    state.counters["goal_s"] = 2.0;
}
BENCHMARK(BM_SecondLaunchHandOver)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The CPU of the tree's processes of that name (as /proc shows it, cut at 15 characters).
double process_cpu_percent(const Idle& idle, std::string_view process) {
    double total = 0;
    for (const Share& share : idle.shares)
        if (std::string_view(share.name).starts_with(std::string(process) + "/")) total += share.cpu_percent;
    return total;
}

// The busiest threads of one measurement, on standard error beside the
// benchmark's table: where the time goes.
void print_shares(const std::string& benchmark, const char* what, const Idle& idle) {
    std::fprintf(stderr, "%s, %s: %.2f %% of a core, %.1f context switches/s; busiest threads:\n", benchmark.c_str(), what,
                 idle.cpu_percent, idle.switches_per_second);
    int shown = 0;
    for (const Share& share : idle.shares) {
        if (shown++ == 8 || (share.cpu_percent < 0.005 && share.switches_per_second < 0.5)) break;
        std::fprintf(stderr, "  %6.2f %%  %7.1f cs/s  %s\n", share.cpu_percent, share.switches_per_second, share.name.c_str());
    }
}

// Idle cost: range(0) 1 = window shown, range(1) 1 = linked.
void BM_Idle(benchmark::State& state) {
    if (skip_without_display(state)) return;
    const bool shown = state.range(0) != 0, is_linked = state.range(1) != 0;
    const auto window = idle_window();
    Idle node{}, bare{};
    for (auto _ : state) {
        {
            tolvek::test::ScratchDir home;
            auto reference = start_bare(home.path(), shown);
            if (!wait_up(*reference, home.path() / "shot.png", shown)) {
                state.SkipWithError("the bare view did not come up");
                return;
            }
            bare = measure_idle(reference->pid(), window);
        }
        tolvek::test::ScratchDir home;
        std::unique_ptr<LinkedSetup> linked;
        if (is_linked) linked = std::make_unique<LinkedSetup>();
        auto process = start_node(home.path(), shown, linked.get());
        if (!wait_up(*process, home.path() / "shot.png", shown) || !wait_for(instance_registered, 60s)) {
            state.SkipWithError("the program did not come up");
            return;
        }
        node = measure_idle(process->pid(), window);
        state.SetIterationTime(static_cast<double>(window.count()));
    }
    state.counters["node_cpu_pct"] = node.cpu_percent;
    state.counters["node_own_process_cpu_pct"] = node.own_process_percent;
    state.counters["bare_cpu_pct"] = bare.cpu_percent;
    state.counters["node_cs_per_s"] = node.switches_per_second;
    state.counters["bare_cs_per_s"] = bare.switches_per_second;
    state.counters["cpu_ratio"] = bare.cpu_percent > 0 ? node.cpu_percent / bare.cpu_percent : 0;
    state.counters["node_web_process_cpu_pct"] = process_cpu_percent(node, "WebKitWebProces");
    state.counters["bare_web_process_cpu_pct"] = process_cpu_percent(bare, "WebKitWebProces");
    state.counters["goal_cpu_pct"] = shown ? 1.0 : 0.8;
    if (!shown) state.counters["goal_cs_per_s"] = 20;
    const std::string name = "BM_Idle/shown:" + std::to_string(shown) + "/linked:" + std::to_string(is_linked);
    print_shares(name, "program", node);
    print_shares(name, "bare view", bare);
}
BENCHMARK(BM_Idle)
    ->ArgNames({"shown", "linked"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The bare window's memory, shown; false (the benchmark skipped) when it was
// never painted.
bool bare_memory(benchmark::State& state, Memory& out) {
    tolvek::test::ScratchDir home;
    auto reference = start_bare(home.path(), true);
    if (!wait_painted(*reference, home.path() / "shot.png")) {
        state.SkipWithError("the bare window was never painted");
        return false;
    }
    out = measure_memory(reference->pid());
    return true;
}

void memory_counters(benchmark::State& state, const Memory& node, const Memory& bare) {
    state.counters["node_pss_mb"] = node.median;
    state.counters["node_pss_max_mb"] = node.highest;
    state.counters["bare_pss_mb"] = bare.median;
    state.counters["node_minus_bare_mb"] = node.median - bare.median;
}

// Memory with the window open: range(0) 1 = linked.
void BM_PssWindowOpen(benchmark::State& state) {
    if (skip_without_display(state)) return;
    const bool is_linked = state.range(0) != 0;
    Memory node{}, bare{};
    for (auto _ : state) {
        if (!bare_memory(state, bare)) return;
        tolvek::test::ScratchDir home;
        std::unique_ptr<LinkedSetup> linked;
        if (is_linked) linked = std::make_unique<LinkedSetup>();
        auto process = start_node(home.path(), true, linked.get());
        if (!wait_painted(*process, home.path() / "shot.png")) {
            state.SkipWithError("the page was never painted");
            return;
        }
        node = measure_memory(process->pid());
    }
    memory_counters(state, node, bare);
    state.counters["goal_mb"] = 300;
}
BENCHMARK(BM_PssWindowOpen)->ArgName("linked")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

constexpr int toured_tasks = 200;  // two task rows each
// The side navigation's items in the window's first size (1280 x 800), from
// the top: Dashboard, Tasks & models, Task log, GPU monitor, Status,
// Verification log, Epoch report, Diagnostics, Settings; 100 px from the left.
constexpr std::array<int, 9> side_navigation{90, 166, 204, 242, 318, 356, 432, 651, 689};

// Memory after a long task log and a tour of every screen.
void BM_PssAfterTouringScreens(benchmark::State& state) {
    if (skip_without_display(state)) return;
    Memory node{}, bare{};
    std::size_t submitted = 0;
    for (auto _ : state) {
        if (!bare_memory(state, bare)) return;
        tolvek::test::ScratchDir home;
        LinkedSetup linked;
        for (int batch = 0; batch < toured_tasks / 20; ++batch) {
            tolvek::test::ScriptedGateway::Grant grant;
            for (int i = 0; i < 20; ++i)
                grant.tickets.push_back(tolvek::test::ScriptedGateway::echo_ticket(
                    "t-" + std::to_string(batch * 20 + i), std::chrono::minutes(5)));
            linked.gateway.grant(std::move(grant));
        }
        auto process = start_node(home.path(), true, &linked);
        if (!wait_painted(*process, home.path() / "shot.png")) {
            state.SkipWithError("the page was never painted");
            return;
        }
        linked.gateway.wait_for(tolvek::test::Endpoint::Result, toured_tasks, 180s);
        submitted = linked.gateway.count(tolvek::test::Endpoint::Result);
        // Every screen of the side navigation in turn, each given time to
        // poll and render its rows.
        const auto id = process->window();
        if (!id) {
            state.SkipWithError("the window went away");
            return;
        }
        for (std::size_t item = 0; item < side_navigation.size(); ++item) {
            run({"xdotool", "mousemove", "--window", *id, "100", std::to_string(side_navigation[item]), "click", "1"});
            std::this_thread::sleep_for(3s);
            // TOLVEK_BENCH_SHOTS: a folder to keep a picture of each screen in.
            if (const char* shots = std::getenv("TOLVEK_BENCH_SHOTS"); shots && *shots)
                if (auto shown = window_info(*id))
                    screenshot_shows_content(*shown, std::filesystem::path(shots) / ("tour-" + std::to_string(item) + ".png"));
        }
        node = measure_memory(process->pid());
    }
    memory_counters(state, node, bare);
    state.counters["tasks_submitted"] = static_cast<double>(submitted);
    state.counters["goal_mb"] = 330;
}
BENCHMARK(BM_PssAfterTouringScreens)->Iterations(1)->Unit(benchmark::kSecond);

// Sends SIGTERM and times it to the process's end (its pid descriptor turns
// readable); -1 when it was not over within 10 s. The process is reaped.
double stop_milliseconds(Node& process, int& exit_status) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, process.pid(), 0));
    if (pidfd < 0) return -1;
    const auto start = std::chrono::steady_clock::now();
    ::kill(process.pid(), SIGTERM);
    pollfd ended{pidfd, POLLIN, 0};
    const bool over = ::poll(&ended, 1, 10'000) == 1;
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    ::close(pidfd);
    exit_status = process.exit_status(over ? 10s : 0s).value_or(-1000);
    return over ? took.count() : -1;
}

// SIGTERM to exit, 20 times: the program linked, hidden and idle (its lease
// poll held open by the gateway), against the bare view (which ends at the
// signal's default action) started the same way right before it.
void BM_StopSignalToExit(benchmark::State& state) {
    if (skip_without_display(state)) return;
    LinkedSetup linked;
    std::vector<double> node_ms, bare_ms;
    for (auto _ : state) {
        {
            tolvek::test::ScratchDir home;
            auto reference = start_bare(home.path(), false);
            if (!wait_up(*reference, home.path() / "shot.png", false)) {
                state.SkipWithError("the bare view did not come up");
                return;
            }
            int status = 0;
            bare_ms.push_back(stop_milliseconds(*reference, status));
        }
        tolvek::test::ScratchDir home;
        const std::size_t polls = linked.gateway.count(tolvek::test::Endpoint::Leases);
        auto process = start_node(home.path(), false, &linked);
        if (!process->window() || !linked.gateway.wait_for(tolvek::test::Endpoint::Leases, polls + 1, 60s)) {
            state.SkipWithError("the program did not come up or never polled for work");
            return;
        }
        int status = 0;
        const double took = stop_milliseconds(*process, status);
        if (took < 0 || status != 0) {
            state.SkipWithError(("the program did not end cleanly on SIGTERM: exit status " + std::to_string(status) +
                                 "\n" + process->output())
                                    .c_str());
            return;
        }
        node_ms.push_back(took);
        state.SetIterationTime(took / 1000);
    }
    state.counters["node_median_ms"] = median(node_ms);
    state.counters["node_worst_ms"] = std::ranges::max(node_ms);
    state.counters["bare_median_ms"] = median(bare_ms);
    state.counters["bare_worst_ms"] = std::ranges::max(bare_ms);
    state.counters["goal_worst_ms"] = 100;
}
BENCHMARK(BM_StopSignalToExit)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    self_program = std::filesystem::read_symlink("/proc/self/exe");
    bool bare = false, shown = false;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--bare-view")
            bare = true;
        else if (arg == "--shown")
            shown = true;
        else if (arg.starts_with("--program="))
            program = std::string(arg.substr(std::strlen("--program=")));
        else
            rest.push_back(argv[i]);
    }
    if (bare) return run_bare_view(shown);

    int rest_count = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_count, rest.data());
    std::string error;
    auto display = PrivateDisplay::start(error, "1920x1080x24");
    std::unique_ptr<tolvek::test::PrivateBus> bus;
    if (display) bus = tolvek::test::PrivateBus::start(false, error);
    if (bus) {
        bus->use();
        environment_error = gtk_init_check(nullptr, nullptr) ? "" : "GTK cannot open the private display";
    } else {
        environment_error = "no private X server or session bus: " + error;
    }
    benchmark::AddCustomContext("program", program.string());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
