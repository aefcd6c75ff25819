// The machine facts the node reports: the hardware summary and its GPUs.
//
// Only the members that the benchmark reads are declared so far; the
// hardware probe adds the others (the operating system's name, the GPUs'
// index, used memory, driver, temperature, load and power) in their places.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvek {

// One graphics card as "nvidia-smi" reports it.
struct GpuInfo {
    std::string name;                      // product name
    std::optional<std::uint64_t> vram_mb;  // total card memory in MiB
};

struct HardwareSummary {
    std::optional<std::string> cpu;                // processor model
    std::uint64_t cores = 1;                       // processors available to the process
    std::optional<std::uint64_t> ram_bytes;        // total memory
    std::optional<std::uint64_t> disk_free_bytes;  // free bytes at the configuration folder
    std::vector<GpuInfo> gpus;                     // in the tool's order
};

}  // namespace tolvek
