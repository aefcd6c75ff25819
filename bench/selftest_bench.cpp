// A whole self-test run in full mode on this machine with no NVIDIA tool
// installed (goal: under 1 s), the preflight (the app's self-test run and
// the hardware summary) against a local gateway (goal: under 1.5 s), the
// support bundle written whole (goal: under 2 s), the hardware summary, and
// the text readers over the size of a large machine's /proc/cpuinfo.
//
// The runs read the real system files and load the node key from a file
// store in a temporary folder. The full run probes a loopback address nobody
// listens on; the preflight and the bundle probe a small server on
// 127.0.0.1 that answers every request with a release and its Date, so they
// measure the node's own work, not a network.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include <unistd.h>

#include "environment.hpp"
#include "loopback_bench.hpp"
#include "hardware.hpp"
#include "selftest.hpp"
#include "support_bundle.hpp"

namespace {

using namespace tolvek;

struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tolvek-selftest-bench-XXXXXX").string();
        char* made = ::mkdtemp(pattern.data());
        path = made ? std::filesystem::path(made) : std::filesystem::temp_directory_path();
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// Answers every request on 127.0.0.1 with 200, a Date and a release record.
class LocalGateway {
public:
    std::string url() const { return server_.url(""); }

private:
    static void answer(int client, std::string_view) {
        const std::string body =
            R"({"latest":"2.1.0","minimum":"2.0.0","channel":"stable","download_url":"https://x/y","sha256":"ab"})";
        std::time_t now = std::time(nullptr);
        char date[64];
        std::tm tm{};
        ::gmtime_r(&now, &tm);
        std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        std::string reply = "HTTP/1.1 200 OK\r\nDate: " + std::string(date) +
                            "\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        std::size_t sent = 0;
        while (sent < reply.size()) {
            ssize_t n = ::write(client, reply.data() + sent, reply.size() - sent);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
    }

    bench::LoopbackServer server_{answer};
};

// A home with the configuration folder and a file key store inside it.
FixedEnvironment node_environment(const TempFolder& home) {
    return FixedEnvironment{{"HOME", home.path.string()},
                            {"TOLVEK_NODE_CONFIG_DIR", (home.path / "config").string()},
                            {"TOLVEK_NODE_KEY_DIR", (home.path / "keys").string()},
                            {"TOLVEK_NODE_KEY_BACKEND", "file"}};
}

const GpuProbe no_tool{.programs = {"tolvek-bench-no-such-nvidia-smi", "/nonexistent/nvidia-smi"}};

void BM_FullSelfTestRunWithoutGpuTool(benchmark::State& state) {
    TempFolder home;
    FixedEnvironment env = node_environment(home);
    for (auto _ : state) {
        auto checks = run_self_tests("http://127.0.0.1:1", false, true, {.env = &env, .gpu = no_tool});
        benchmark::DoNotOptimize(checks);
    }
}
BENCHMARK(BM_FullSelfTestRunWithoutGpuTool)->Unit(benchmark::kMillisecond);

// What the app's preflight command does: the self-tests in the app's mode
// and the hardware summary.
void BM_PreflightAgainstLocalGatewayWithoutGpuTool(benchmark::State& state) {
    TempFolder home;
    LocalGateway gateway;
    FixedEnvironment env = node_environment(home);
    for (auto _ : state) {
        auto checks = run_self_tests(gateway.url(), false, false, {.env = &env, .gpu = no_tool});
        auto summary = hardware_summary({.env = &env, .gpu = no_tool});
        benchmark::DoNotOptimize(checks);
        benchmark::DoNotOptimize(summary);
    }
}
BENCHMARK(BM_PreflightAgainstLocalGatewayWithoutGpuTool)->Unit(benchmark::kMillisecond);

// The whole support bundle command, with a full event log and task history.
void BM_SupportBundleWithFullHistories(benchmark::State& state) {
    TempFolder home;
    LocalGateway gateway;
    std::filesystem::create_directories(home.path / "Downloads");
    FixedEnvironment env = node_environment(home);
    env.set("TOLVEK_GATEWAY_URL", gateway.url());
    std::vector<EventLine> lines;
    std::vector<TaskRow> rows;
    for (std::uint64_t i = 1; i <= history_capacity; ++i) {
        lines.push_back({i, 1'781'690'000'000 + i,
                         "Task lease-" + std::to_string(i) + " committed in " + home.path.string() +
                             "/config · https://cdn.example/s?sig=" + std::to_string(i)});
        rows.push_back(with_reason(new_task_row_at(TaskRole::Provider, TaskOutcome::Committed,
                                                   "lease-" + std::to_string(i), "T-CORE@1", 1'781'690'000'000 + i),
                                   "ok"));
    }
    SupportBundleInput input;
    input.events = [&] { return lines; };
    input.tasks = [&] { return rows; };
    SupportBundleSources sources;
    sources.env = &env;
    sources.self_tests.gpu = no_tool;
    sources.gpu = no_tool;
    for (auto _ : state) {
        auto created = create_support_bundle(input, sources);
        if (!created) state.SkipWithError(created.error().c_str());
        benchmark::DoNotOptimize(created);
    }
}
BENCHMARK(BM_SupportBundleWithFullHistories)->Unit(benchmark::kMillisecond);

void BM_HardwareSummaryWithoutGpuTool(benchmark::State& state) {
    for (auto _ : state) {
        auto summary = hardware_summary({.gpu = no_tool});
        benchmark::DoNotOptimize(summary);
    }
}
BENCHMARK(BM_HardwareSummaryWithoutGpuTool)->Unit(benchmark::kMicrosecond);

void BM_CpuModelNameOf256Processors(benchmark::State& state) {
    std::string cpuinfo;
    for (int i = 0; i < 256; ++i) {
        cpuinfo += "processor\t: " + std::to_string(i) +
                   "\nvendor_id\t: AuthenticAMD\ncpu family\t: 25\nmodel\t\t: 17\n"
                   "flags\t\t: fpu vme de pse tsc msr pae mce cx8 apic sep mtrr pge mca cmov pat pse36\n"
                   "model name\t: AMD EPYC 9754 128-Core Processor\n\n";
    }
    for (auto _ : state) benchmark::DoNotOptimize(cpu_model_name(cpuinfo));
}
BENCHMARK(BM_CpuModelNameOf256Processors);

}  // namespace
