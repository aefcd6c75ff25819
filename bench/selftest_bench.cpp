// A whole self-test run in full mode on this machine with no NVIDIA tool
// installed (goal: under 1 s), the hardware summary, and the text readers
// over the size of a large machine's /proc/cpuinfo.
//
// The run reads the real system files, loads the node key from a file store
// in a temporary folder and probes a loopback address nobody listens on, so
// it measures the node's own work and the connection refusal, not a network.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "environment.hpp"
#include "hardware.hpp"
#include "selftest.hpp"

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

const GpuProbe no_tool{.programs = {"tolvek-bench-no-such-nvidia-smi", "/nonexistent/nvidia-smi"}};

void BM_FullSelfTestRunWithoutGpuTool(benchmark::State& state) {
    TempFolder home;
    FixedEnvironment env{{"HOME", home.path.string()},
                         {"TOLVEK_NODE_CONFIG_DIR", (home.path / "config").string()},
                         {"TOLVEK_NODE_KEY_DIR", (home.path / "keys").string()},
                         {"TOLVEK_NODE_KEY_BACKEND", "file"}};
    for (auto _ : state) {
        auto checks = run_self_tests("http://127.0.0.1:1", false, true, {.env = &env, .gpu = no_tool});
        benchmark::DoNotOptimize(checks);
    }
}
BENCHMARK(BM_FullSelfTestRunWithoutGpuTool)->Unit(benchmark::kMillisecond);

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
