/*
 * Gathers what identifies and describes a Linux machine: its id, host name, usable processor count
 * and whether it runs in a container. Reads go through a SystemFacts object, whose rooted form
 * puts a directory in front of file paths, so the same logic can run against another file tree. On
 * top of it, machine_id_status judges whether the id can be used, hardware_fingerprint hashes the
 * id or else the host name, and machine_info fills the descriptive record. Failed reads turn into
 * empty optionals or fallback values, not errors.
 */
#include "machine.hpp"

#include "crypto.hpp"
#include "state_file.hpp"
#include "utf8_text.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvek {

namespace {

// The pieces are views into the text, which must outlive them. Empty pieces are kept, so field
// positions stay fixed: "a,,b" gives three pieces, and an empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find(sep, start);
        if (at == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// The whole text must be digits: an empty text, a sign, trailing characters or a value beyond 64
// bits all give none.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::string> read_whole(const std::string& path) {
    auto read = read_system_file(path);
    if (!read) return std::nullopt;
    return std::move(*read);
}

// Counts the CPUs this process may be scheduled on. The kernel answers EINVAL when the mask is
// smaller than its own, so the mask grows from 1024 to 4096, 16384 and 65536 bits; another error
// ends the search. The online processor count is the fallback, and 0 means that neither source
// gave a number.
unsigned process_affinity_count() {
    unsigned count = 0;
    for (int cpus = 1024; cpus <= 1 << 16 && count == 0; cpus *= 4) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) break;
        std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        if (::sched_getaffinity(0, size, set) == 0) count = static_cast<unsigned>(CPU_COUNT_S(size, set));
        CPU_FREE(set);
        if (count == 0 && errno != EINVAL) break;
    }
    if (count == 0) {
        long online = ::sysconf(_SC_NPROCESSORS_ONLN);
        if (online > 0) count = static_cast<unsigned>(online);
    }
    return count;
}

// A mount table line's fields, split at single spaces.
std::vector<std::string_view> mount_fields(std::string_view line) { return split(line, ' '); }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

// Takes the mount table from the caller, so machine_id_status can use one reading of it for both
// of its checks. An unreadable cgroup file counts as empty and shows no sign.
bool in_container_with(const SystemFacts& facts, std::string_view mountinfo) {
    bool dockerenv = facts.exists(std::string(dockerenv_path));
    bool containerenv = facts.exists(std::string(containerenv_path));
    std::string cgroup = read_text_file(facts, std::string(init_cgroup_path)).value_or(std::string());
    return container_signs(dockerenv, containerenv, cgroup, mountinfo);
}

}  // namespace

RootedSystemFacts::RootedSystemFacts(std::filesystem::path root, std::optional<unsigned> affinity)
    : root_(std::move(root)), affinity_(affinity) {}

// Trailing slashes are dropped before joining: root "/srv/x/" and path "/etc/hosts" give
// "/srv/x/etc/hosts". A root of "/" becomes empty and leaves the path as it is.
std::string RootedSystemFacts::under_root(const std::string& path) const {
    std::string root = root_.native();
    while (!root.empty() && root.back() == '/') root.pop_back();
    if (root.empty()) return path;  // "/" itself
    if (path.empty() || path.front() != '/') return root + "/" + path;
    return root + path;
}

std::optional<std::string> RootedSystemFacts::read_file(const std::string& path) const {
    return read_whole(under_root(path));
}

// stat follows symbolic links, so a link whose target is gone counts as not existing.
bool RootedSystemFacts::exists(const std::string& path) const {
    struct stat st{};
    return ::stat(under_root(path).c_str(), &st) == 0;
}

// Gives the resolved path as seen from inside the root, the form in which machine_id_status
// compares it with mount points. With root "/srv/x", a file resolved to "/srv/x/etc/id" comes back
// as "/etc/id".
std::optional<std::string> RootedSystemFacts::canonical_path(const std::string& path) const {
    auto resolve = [](const std::string& p) -> std::optional<std::string> {
        std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(p.c_str(), nullptr), &std::free);
        if (!resolved) return std::nullopt;
        return std::string(resolved.get());
    };
    auto resolved = resolve(under_root(path));
    if (!resolved) return std::nullopt;
    std::string root = under_root("");
    if (root.empty()) return resolved;
    // The root may itself contain links, so it is resolved too before the prefixes are compared.
    // The added slash keeps "/srv/x" from matching "/srv/xy/etc".
    auto real_root = resolve(root);
    if (real_root && resolved->starts_with(*real_root + "/")) return resolved->substr(real_root->size());
    return resolved;
}

// Asks the running system, whatever the root is. A truncated name need not end in a zero byte, so
// the length scan is also bounded by the buffer.
std::optional<std::string> RootedSystemFacts::host_name_bytes() const {
    std::array<char, 256> buffer{};
    if (::gethostname(buffer.data(), buffer.size()) != 0) return std::nullopt;
    std::size_t len = 0;
    while (len < buffer.size() && buffer[len] != '\0') ++len;
    return std::string(buffer.data(), len);
}

// An affinity given to the constructor replaces the measured one. The cgroup limit can only lower
// the count, and 0 stays 0 for "unknown", which machine_info turns into 1.
unsigned RootedSystemFacts::available_parallelism() const {
    unsigned count = affinity_ ? *affinity_ : process_affinity_count();
    if (count == 0) return 0;
    if (auto limit = cgroup_cpu_limit(*this)) count = std::min(count, *limit);
    return count;
}

std::optional<std::vector<std::string>> RootedSystemFacts::list_dir(const std::string& path) const {
    struct CloseDir {
        void operator()(DIR* d) const noexcept { ::closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> dir(::opendir(under_root(path).c_str()));
    if (!dir) return std::nullopt;
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) break;  // the end, or an entry that cannot be read: what was read stands
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    return names;
}

// Built on first use and kept until the program ends, so the reference may be held and used as a
// default argument.
const SystemFacts& real_system_facts() noexcept {
    static const RootedSystemFacts facts("/");
    return facts;
}

// Finds the tightest CPU quota that applies to this process, from cgroup v2 and v1 files alike.
// None means that no quota was found, not that the count is zero.
std::optional<unsigned> cgroup_cpu_limit(const SystemFacts& facts) {
    auto cgroups = facts.read_file("/proc/self/cgroup");
    if (!cgroups) return std::nullopt;
    std::optional<unsigned> limit;
    // Whole CPUs are rounded down but never below 1: a quota of 250000 over a period of 100000
    // gives 2, and 50000 over 100000 gives 1. A zero period is dropped before the division, and
    // the smallest limit seen wins.
    auto take = [&](std::uint64_t quota, std::uint64_t period) {
        if (period == 0) return;
        std::uint64_t cpus = std::max<std::uint64_t>(quota / period, 1);
        unsigned n = cpus > UINT_MAX ? UINT_MAX : static_cast<unsigned>(cpus);
        if (!limit || n < *limit) limit = n;
    };
    for (std::string_view line : split(*cgroups, '\n')) {
        auto fields = split(line, ':');
        if (fields.size() < 3) continue;
        // Cut from the line rather than taken from the third field, because a cgroup path may
        // itself contain colons. For "0::/a/b" the offset is 1 + 0 + 2 = 3, which leaves "/a/b".
        std::string path(line.substr(fields[0].size() + fields[1].size() + 2));
        if (fields[0] == "0" && fields[1].empty()) {
            // cgroup v2: every level from the process's group up to the root.
            for (;;) {
                // The file holds quota and period, as in "200000 100000"; a quota of "max" sets no
                // limit at this level. The walk still goes on, since a parent group can be tighter
                // than its child.
                if (auto max = facts.read_file("/sys/fs/cgroup" + (path == "/" ? std::string() : path) + "/cpu.max")) {
                    auto parts = split(trim_ascii_whitespace(*max), ' ');
                    if (parts.size() == 2 && parts[0] != "max") {
                        auto quota = parse_u64(parts[0]);
                        auto period = parse_u64(parts[1]);
                        if (quota && period) take(*quota, *period);
                    }
                }
                // The root is read before the loop ends: "/a/b" is followed by "/a", then "/",
                // then the stop.
                if (path.empty() || path == "/") break;
                auto slash = path.rfind('/');
                path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
            }
        } else {
            bool cpu = false;
            for (auto controller : split(fields[1], ','))
                if (controller == "cpu") cpu = true;
            if (!cpu) continue;
            // The controller may be mounted under either name. The bare mount directory is tried
            // as well, because inside a container the listed path may not exist under the mount
            // while the container's own group sits at its top.
            for (std::string base : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
                for (const std::string& dir : {base + path, base}) {
                    auto quota_text = facts.read_file(dir + "/cpu.cfs_quota_us");
                    auto period_text = facts.read_file(dir + "/cpu.cfs_period_us");
                    if (!quota_text || !period_text) continue;
                    auto quota = parse_u64(trim_ascii_whitespace(*quota_text));  // -1 (no quota) does not parse
                    auto period = parse_u64(trim_ascii_whitespace(*period_text));
                    if (quota && period) take(*quota, *period);
                }
            }
        }
    }
    return limit;
}

// Text that is not valid UTF-8 is treated like an unreadable file, so callers need no separate
// check.
std::optional<std::string> read_text_file(const SystemFacts& facts, const std::string& path) {
    auto content = facts.read_file(path);
    if (!content || !is_valid_utf8(*content)) return std::nullopt;
    return content;
}

// A blank id counts as none, and so does "uninitialized" in any mix of ASCII case, the word
// systemd keeps in the file until a real id is set. The length test of 13 matches that word and
// keeps the indexing in range.
std::optional<std::string> clean_machine_id(std::optional<std::string_view> raw) {
    if (!raw) return std::nullopt;
    std::string_view trimmed = trim_unicode_whitespace(*raw);
    if (trimmed.empty()) return std::nullopt;
    if (trimmed.size() == 13) {
        static constexpr std::string_view word = "uninitialized";
        bool same = true;
        for (std::size_t i = 0; i < word.size(); ++i) {
            char c = trimmed[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != word[i]) same = false;
        }
        if (same) return std::nullopt;
    }
    return std::string(trimmed);
}

// The second file is tried only when the first cannot be read as text; a first file that is
// readable but blank gives no id. The file search in machine_id_status follows the same order and
// must stay in step with this one.
std::optional<std::string> read_machine_id(const SystemFacts& facts) {
    auto raw = read_text_file(facts, std::string(dbus_machine_id_path));
    if (!raw) raw = read_text_file(facts, std::string(etc_machine_id_path));
    if (!raw) return std::nullopt;
    return clean_machine_id(trim_unicode_whitespace(*raw));
}

std::optional<std::string> host_name(const SystemFacts& facts) {
    auto bytes = facts.host_name_bytes();
    if (!bytes) return std::nullopt;
    std::string text = utf8_lossy(*bytes);
    std::string_view trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Any single sign is enough. The mount table is needed besides the cgroup file because a process
// in its own cgroup namespace may see just "/" there.
bool container_signs(bool dockerenv_exists, bool containerenv_exists, std::string_view init_cgroup,
                     std::string_view mountinfo) {
    if (dockerenv_exists || containerenv_exists) return true;
    for (std::string_view line : split(init_cgroup, '\n')) {
        if (contains_any(line, {"/docker/", "/docker-", "/kubepods", "/containerd/", "/libpod-"})) return true;
    }
    for (std::string_view line : split(mountinfo, '\n')) {
        auto fields = mount_fields(line);
        if (fields.size() < 5) continue;
        // Fields 3 and 4, counted from 0, are the mount's source within its filesystem and its
        // mount point. Runtimes bind their own copies of these three files, so a source such as
        // "/var/lib/docker/containers/ab/hosts" on "/etc/hosts" gives the container away.
        std::string_view root = fields[3];
        std::string_view mount_point = fields[4];
        if (mount_point != "/etc/hosts" && mount_point != "/etc/resolv.conf" && mount_point != "/etc/hostname")
            continue;
        if (contains_any(root, {"/docker/containers/", "/containers/storage/", "/kubelet/pods/", "/io.containerd.",
                                "/libpod/"}))
            return true;
    }
    return false;
}

// True when the path is itself a mount point, as for a file bound into the container. The match is
// exact; a mount on a parent directory does not count.
bool machine_id_from_host(std::string_view mountinfo, std::string_view path) {
    for (std::string_view line : split(mountinfo, '\n')) {
        auto fields = mount_fields(line);
        if (fields.size() >= 5 && fields[4] == path) return true;
    }
    return false;
}

bool in_container(const SystemFacts& facts) {
    std::string mountinfo = read_text_file(facts, std::string(mountinfo_path)).value_or(std::string());
    return in_container_with(facts, mountinfo);
}

// Outside a container a readable id is enough. Inside one, the id file must also be a mount of its
// own, since an id stored in the image would not tell machines apart.
MachineIdStatus machine_id_status(const SystemFacts& facts) {
    std::string mountinfo = read_text_file(facts, std::string(mountinfo_path)).value_or(std::string());
    bool container = in_container_with(facts, mountinfo);
    auto id = read_machine_id(facts);
    if (!container) return id ? MachineIdStatus::Present : MachineIdStatus::Missing;

    std::optional<std::string> file;
    for (std::string_view candidate : {dbus_machine_id_path, etc_machine_id_path}) {
        if (read_text_file(facts, std::string(candidate))) {
            file = std::string(candidate);
            break;
        }
    }
    if (!file) return MachineIdStatus::ContainerWithoutHostId;
    // The mount table lists real paths, so a linked id file has to be compared by its target.
    auto canonical = facts.canonical_path(*file);
    if (!canonical) return MachineIdStatus::ContainerWithoutHostId;
    std::string canonical_text = utf8_lossy(*canonical);
    if (id && machine_id_from_host(mountinfo, canonical_text)) return MachineIdStatus::Present;
    return MachineIdStatus::ContainerWithoutHostId;
}

// The newlines keep the fields apart, so "ab" with "c" and "a" with "bc" hash differently.
// Changing the tag, the order or a separator changes the fingerprint of every machine.
std::string fingerprint_digest(std::string_view machine_id, std::string_view host, std::string_view arch) {
    Sha256 hash;
    hash.update(std::string_view("tolvek-hw-v1\n"));
    hash.update(machine_id);
    hash.update(std::string_view("\n"));
    hash.update(host);
    hash.update(std::string_view("\n"));
    hash.update(arch);
    return to_hex(hash.finish());
}

std::string hardware_fingerprint(const SystemFacts& facts) {
    auto id = read_machine_id(facts);
    std::optional<std::string> host;
    // The host name is used only without an id, so renaming a machine that has one leaves its
    // fingerprint unchanged.
    if (!id) host = host_name(facts);
    return fingerprint_digest(id.value_or(std::string()), host.value_or(std::string()), architecture_name);
}

MachineInfo machine_info(const SystemFacts& facts) {
    unsigned threads = facts.available_parallelism();
    if (threads == 0) threads = 1;
    std::string name = host_name(facts).value_or(std::string("tolvek-node"));
    if (name.empty()) name = "tolvek-node";
    MachineInfo info;
    info.name = std::string(utf8_prefix(name, 100));
    info.os = "linux";
    // An unsigned count of 32 bits has at most 10 digits, so the conversion cannot run out of room
    // and its error code is ignored.
    char digits[16];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, threads);
    (void)ec;
    // The two escaped bytes are the UTF-8 middle dot, giving text such as "x86_64 · 8 threads".
    info.cpu = std::string(architecture_name) + " \xC2\xB7 " + std::string(digits, end) + " threads";
    info.ram_gb = 1;
    return info;
}

}  // namespace tolvek
