// The desktop program's costs, measured on the real program under a private
// X server (1920 x 1080) and session bus:
//   - from the start of the process to the first page painted in its window
//     (goal: 0.5 s);
//   - a second launch handing over to the running instance and ending
//     (goal: 2 s);
//   - CPU over 60 s with the window hidden and the node idle, the web
//     engine's processes included (goal: 0.5 % of one core);
//   - proportional memory (PSS) of the program and its web engine processes
//     with the window open (goal: 300 MB).
// Each is reported as a counter beside its goal; the run fails nothing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "desktop_program.hpp"
#include "display.hpp"
#include "support/private_bus.hpp"
#include "support/scratch.hpp"

using namespace std::chrono_literals;
using namespace tolvek::app::testing;

namespace {

const std::filesystem::path program = TOLVEK_NODE_PROGRAM;
std::string environment_error = "not started";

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

// User and system clock ticks of the whole tree.
double cpu_ticks(pid_t root) {
    double ticks = 0;
    for (pid_t pid : process_tree(root)) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 15 && rest >> field; ++i)
            if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks;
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

// Waits until the node's main window shows a painted page.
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

bool skip_without_display(benchmark::State& state) {
    if (environment_error.empty()) return false;
    state.SkipWithError(environment_error.c_str());
    return true;
}

void BM_StartToFirstPage(benchmark::State& state) {
    if (skip_without_display(state)) return;
    for (auto _ : state) {
        tolvek::test::ScratchDir home;
        const auto start = std::chrono::steady_clock::now();
        Node node(program, home.path(), {});
        const bool painted = wait_painted(node, home.path() / "shot.png");
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (!painted) {
            state.SkipWithError("the page was never painted");
            return;
        }
        state.SetIterationTime(took.count());
    }
    state.counters["goal_s"] = 0.5;
}
BENCHMARK(BM_StartToFirstPage)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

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

void BM_IdleCpuWindowHidden(benchmark::State& state) {
    if (skip_without_display(state)) return;
    tolvek::test::ScratchDir home;
    Node node(program, home.path(), {"--minimized"});
    if (!node.window() || !wait_for(instance_registered, 60s)) {
        state.SkipWithError("the program did not come up");
        return;
    }
    std::this_thread::sleep_for(5s);  // start-up work settles
    double percent = 0;
    for (auto _ : state) {
        const double before = cpu_ticks(node.pid());
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(60s);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        const double seconds = (cpu_ticks(node.pid()) - before) / static_cast<double>(sysconf(_SC_CLK_TCK));
        percent = 100.0 * seconds / took.count();
        state.SetIterationTime(took.count());
    }
    state.counters["cpu_percent_of_core"] = percent;
    state.counters["goal_percent"] = 0.5;
}
BENCHMARK(BM_IdleCpuWindowHidden)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_PssWindowOpen(benchmark::State& state) {
    if (skip_without_display(state)) return;
    tolvek::test::ScratchDir home;
    Node node(program, home.path(), {});
    if (!wait_painted(node, home.path() / "shot.png")) {
        state.SkipWithError("the page was never painted");
        return;
    }
    double megabytes = 0;
    for (auto _ : state) megabytes = pss_megabytes(node.pid());
    state.counters["pss_mb"] = megabytes;
    state.counters["goal_mb"] = 300;
}
BENCHMARK(BM_PssWindowOpen)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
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
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
