// Machine identity and container detection: the machine ID, the host name,
// whether the process runs inside a container (and whether that container
// sees its host's machine ID), the hardware fingerprint and the machine
// description a link request carries.
//
// Nothing here writes, caches or fails: every call reads its inputs anew
// through a `SystemFacts` (the real machine unless a test gives another), and
// an input that cannot be read counts as absent or empty.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace tolvek {

// The raw facts of the machine that identity and container detection read.
class SystemFacts {
public:
    virtual ~SystemFacts() = default;
    // The whole content of a file (symbolic links followed, never blocking:
    // a regular file only), or none when it cannot be read.
    virtual std::optional<std::string> read_file(const std::string& path) const = 0;
    // Whether the path's metadata can be read, following symbolic links.
    virtual bool exists(const std::string& path) const = 0;
    // The canonical absolute form of a path (all symbolic links followed), as
    // raw bytes, or none when it cannot be resolved.
    virtual std::optional<std::string> canonical_path(const std::string& path) const = 0;
    // The kernel's host name: the bytes gethostname puts into a zeroed buffer
    // of 256 bytes, up to the first zero byte; none when the call fails.
    virtual std::optional<std::string> host_name_bytes() const = 0;
    // How many threads the process can run in parallel (CPU affinity and a
    // cgroup CPU quota honoured); 0 when it cannot be told.
    virtual unsigned available_parallelism() const = 0;
    // The names in a folder (raw bytes, in the order the system gives them;
    // entries that cannot be read are left out), or none when the folder
    // cannot be listed.
    virtual std::optional<std::vector<std::string>> list_dir(const std::string& path) const {
        (void)path;
        return std::nullopt;
    }
};

// The machine's files seen under a root folder: "/etc/os-release" is read
// from "{root}/etc/os-release". The root "/" is the running machine; tests
// give a fixture tree. The processors the process may use come from the
// process's own CPU affinity (or `affinity` when given), lowered to the CPU
// quota of the control groups found under the root; the host name is always
// the kernel's.
class RootedSystemFacts final : public SystemFacts {
public:
    explicit RootedSystemFacts(std::filesystem::path root = "/", std::optional<unsigned> affinity = std::nullopt);

    std::optional<std::string> read_file(const std::string& path) const override;
    bool exists(const std::string& path) const override;
    // Resolved inside the tree and given back without the root in front.
    std::optional<std::string> canonical_path(const std::string& path) const override;
    std::optional<std::string> host_name_bytes() const override;
    unsigned available_parallelism() const override;
    std::optional<std::vector<std::string>> list_dir(const std::string& path) const override;

    const std::filesystem::path& root() const noexcept { return root_; }

private:
    std::string under_root(const std::string& path) const;

    std::filesystem::path root_;
    std::optional<unsigned> affinity_;
};

// The running machine (the root "/").
const SystemFacts& real_system_facts() noexcept;

// The CPU quota of the process's control groups ("/proc/self/cgroup", then
// "cpu.max" of every level of a v2 group, or "cpu.cfs_quota_us" and
// "cpu.cfs_period_us" of a v1 "cpu" group) as a whole number of processors,
// at least one; none when no quota applies. The smallest quota found wins.
std::optional<unsigned> cgroup_cpu_limit(const SystemFacts& facts);

// The paths read here.
inline constexpr std::string_view dbus_machine_id_path = "/var/lib/dbus/machine-id";
inline constexpr std::string_view etc_machine_id_path = "/etc/machine-id";
inline constexpr std::string_view dockerenv_path = "/.dockerenv";
inline constexpr std::string_view containerenv_path = "/run/.containerenv";
inline constexpr std::string_view init_cgroup_path = "/proc/1/cgroup";
inline constexpr std::string_view mountinfo_path = "/proc/self/mountinfo";

// The processor architecture the program is built for.
inline constexpr std::string_view architecture_name = "x86_64";

enum class MachineIdStatus : std::uint8_t {
    ContainerWithoutHostId = 0,  // in a container, and no machine ID from the host
    Missing = 1,                 // not in a container, and no machine ID
    Present = 2,                 // a machine ID (in a container: mounted from the host)
};

// The machine description of a link request.
struct MachineInfo {
    std::string name;
    std::string os;
    std::string cpu;
    std::uint32_t ram_gb = 1;
    std::optional<std::string> gpu;
    std::optional<std::uint32_t> vram_gb;
};

// A file's content when it can be read as UTF-8 text.
std::optional<std::string> read_text_file(const SystemFacts& facts, const std::string& path);

// Trims Unicode white space; empty text and "uninitialized" (any ASCII case)
// give none.
std::optional<std::string> clean_machine_id(std::optional<std::string_view> raw);

// The machine ID from "/var/lib/dbus/machine-id", or from "/etc/machine-id"
// when the first cannot be read as text.
std::optional<std::string> read_machine_id(const SystemFacts& facts = real_system_facts());

std::optional<std::string> host_name(const SystemFacts& facts = real_system_facts());

// The container test over already gathered facts.
bool container_signs(bool dockerenv_exists, bool containerenv_exists, std::string_view init_cgroup,
                     std::string_view mountinfo);

// Whether some mount of the mount table has exactly `path` as its mount point.
bool machine_id_from_host(std::string_view mountinfo, std::string_view path);

bool in_container(const SystemFacts& facts = real_system_facts());

MachineIdStatus machine_id_status(const SystemFacts& facts = real_system_facts());

// The lowercase hexadecimal SHA-256 of "tolvek-hw-v1\n{machine id}\n{host}\n{arch}".
std::string fingerprint_digest(std::string_view machine_id, std::string_view host, std::string_view arch);

std::string hardware_fingerprint(const SystemFacts& facts = real_system_facts());

MachineInfo machine_info(const SystemFacts& facts = real_system_facts());

template <>
struct json::record<MachineInfo> {
    static constexpr std::string_view name = "MachineInfo";
    static constexpr auto members = std::to_array<json::Member<MachineInfo>>({
        json::field<&MachineInfo::name>("name"),
        json::field<&MachineInfo::os>("os"),
        json::field<&MachineInfo::cpu>("cpu"),
        json::field<&MachineInfo::ram_gb>("ram_gb"),
        json::field<&MachineInfo::gpu>("gpu"),
        json::field<&MachineInfo::vram_gb>("vram_gb"),
    });
};

}  // namespace tolvek
