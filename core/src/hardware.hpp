// The machine facts the node shows and reports: the operating system's name,
// the processor model and count, the installed memory, the free disk space at
// the configuration folder, and the NVIDIA cards that "nvidia-smi" lists.
//
// Nothing here fails or keeps state: a fact that cannot be obtained is
// absent (the processor count falls back to 1, the system name to
// "linux x86_64"), and without an answering NVIDIA tool the card list is
// empty. System files are read through a `SystemFacts` (machine.hpp), so tests
// point the readers at a fixture tree; the NVIDIA tool is found through a
// `GpuProbe`, whose list of programs tests replace with fake tools.
//
// Time: the GPU probe runs each program for at most `time_limit` (5 s),
// polling the child every 50 ms without blocking, and kills it after that; a
// summary may therefore take about ten seconds when both programs hang.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "environment.hpp"
#include "json.hpp"
#include "machine.hpp"

namespace tolvek {

// One graphics card as "nvidia-smi" reports it.
struct GpuInfo {
    std::uint32_t index = 0;                    // the tool's card index
    std::string name;                           // product name, 1 to 80 characters
    std::optional<std::uint64_t> vram_mb;       // total card memory in MiB
    std::optional<std::uint64_t> vram_used_mb;  // used card memory in MiB
    std::optional<std::string> driver;          // driver version, at most 32 characters
    std::optional<std::uint32_t> temp_c;        // temperature, degrees Celsius
    std::optional<std::uint32_t> util_pct;      // utilization, percent
    std::optional<float> power_w;               // power draw in watts (may be infinite or NaN)

    bool operator==(const GpuInfo&) const = default;
};

struct HardwareSummary {
    std::string os = "linux x86_64";               // display name of the operating system
    std::optional<std::string> cpu;                // processor model, at most 80 characters
    std::uint64_t cores = 1;                       // processors available to the process, at least 1
    std::optional<std::uint64_t> ram_bytes;        // total memory
    std::optional<std::uint64_t> disk_free_bytes;  // free bytes at the configuration folder
    std::vector<GpuInfo> gpus;                     // in the tool's order
};

// The system files read here.
inline constexpr std::string_view os_release_path = "/etc/os-release";
inline constexpr std::string_view cpuinfo_path = "/proc/cpuinfo";
inline constexpr std::string_view meminfo_path = "/proc/meminfo";

// ---- text readers (whole file content in, no input or output) ----------------

// PRETTY_NAME of "/etc/os-release": the first line that starts with exactly
// "PRETTY_NAME=", trimmed, stripped of double quotes at both ends, trimmed
// again; first 80 characters; none when empty or missing.
std::optional<std::string> os_pretty_name(std::string_view os_release);
// The value after the first colon of the first "model name" line of
// "/proc/cpuinfo", trimmed; first 80 characters; none when empty or missing.
std::optional<std::string> cpu_model_name(std::string_view cpuinfo);
// The number of the first "MemTotal:" line of "/proc/meminfo" times 1024;
// none when missing, malformed or too large for 64 bits.
std::optional<std::uint64_t> mem_total_bytes(std::string_view meminfo);

// Bytes available to unprivileged users (f_bavail × f_frsize) on the file
// system of `path`, or of its nearest ancestor whose status can be read;
// none when statvfs fails or no ancestor is left.
std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& path);

// The processors the process may use (`SystemFacts::available_parallelism`),
// 1 when the system cannot tell.
std::uint64_t usable_cores(const SystemFacts& facts);

// ---- GPU probe --------------------------------------------------------------------

// The programs tried in order, and how long each may run.
struct GpuProbe {
    // "nvidia-smi" through the search path, then the tool's place under the
    // Windows Subsystem for Linux.
    std::vector<std::string> programs{"nvidia-smi", "/usr/lib/wsl/lib/nvidia-smi"};
    std::chrono::milliseconds time_limit{5000};
    std::chrono::milliseconds poll_interval{50};
};

// The two arguments every program gets.
inline constexpr std::string_view nvidia_query_argument =
    "--query-gpu=index,name,memory.total,memory.used,driver_version,temperature.gpu,utilization.gpu,power.draw";
inline constexpr std::string_view nvidia_format_argument = "--format=csv,noheader,nounits";

// The cards of the first program that exits with code 0 and prints UTF-8
// (possibly none); empty when every program failed (could not start, ended
// abnormally or with another code, printed something unreadable, or ran past
// the time limit and was killed).
std::vector<GpuInfo> list_nvidia_gpus(const GpuProbe& probe = {});

// One CSV row of the tool: none when the row is skipped (index not an
// unsigned 32-bit number; name missing, empty, bracketed or "N/A").
std::optional<GpuInfo> parse_nvidia_csv(std::string_view line);
// Every row of the tool's output, in order, skipped rows left out.
std::vector<GpuInfo> parse_nvidia_output(std::string_view output);

// ---- the summary -------------------------------------------------------------------

// Where `hardware_summary` looks.
struct HardwareSources {
    const SystemFacts* facts = &real_system_facts();
    const Environment* env = &process_environment();  // for the configuration folder
    GpuProbe gpu;
};

HardwareSummary hardware_summary(const HardwareSources& sources = {});

// ---- JSON forms (every member written, absent values as null) ----------------------

// `power_w` as JSON: the shortest decimal that reads back to the same 32-bit
// value, ".0" added to a whole number; "null" when infinite or NaN.
std::string power_json(float watts);

void write_gpu_info(json::Writer& out, const GpuInfo& gpu);
void write_gpu_list(json::Writer& out, const std::vector<GpuInfo>& gpus);
void write_hardware_summary(json::Writer& out, const HardwareSummary& summary);

}  // namespace tolvek
