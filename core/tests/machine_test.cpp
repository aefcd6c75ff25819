// Machine identity and container detection over injected system facts, so
// that both a desktop and a container are tested on any machine.
#include "machine.hpp"

#include "crypto.hpp"

#include "support/fake_facts.hpp"
#include "support/private_bus.hpp"
#include "support/python_reference.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace tolvek {
namespace {

using test::FakeFacts;

// A mountinfo line with the given root (field 4) and mount point (field 5).
std::string mount_line(std::string_view root, std::string_view point) {
    // Fields are joined by single spaces, so the root lands in field 4 and the mount point in
    // field 5. The trailing newline makes each result a complete line, which lets cases build a
    // longer table by adding results together.
    return "1234 1200 0:42 " + std::string(root) + " " + std::string(point) +
           " rw,relatime - ext4 /dev/sda1 rw\n";
}

// The placeholder is matched whole and without regard to case, after trimming: " UNINITIALIZED "
// gives no ID, while "uninitialized2" is kept as an ordinary one. In the Unicode case the literal
// is split before "abc" because a, b and c are hex digits and would otherwise be taken into the
// \x83 escape.
TEST(MachineId, IsCleanedOfSpaceAndThePlaceholder) {
    struct Case {
        std::optional<std::string> raw;
        std::optional<std::string> id;
    } cases[] = {
        {"abc\n", "abc"},
        {"uninitialized\n", std::nullopt},
        {" UNINITIALIZED ", std::nullopt},
        {"UnInitialized", std::nullopt},
        {"uninitialized2", "uninitialized2"},
        {" \t\n", std::nullopt},
        {"", std::nullopt},
        {"\xE2\x80\x83" "abc\xC2\xA0", "abc"},  // Unicode spaces count as white space
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // The view borrows the string held by the case, which outlives the call. The conversion is
        // spelled out so that a missing value stays distinct from an empty string on the way in,
        // though both come out as no ID.
        auto cleaned = clean_machine_id(c.raw ? std::optional<std::string_view>(*c.raw) : std::nullopt);
        EXPECT_EQ(cleaned, c.id) << (c.raw ? *c.raw : "(none)");
    }
}

TEST(MachineId, TheDbusFileIsReadFirst) {
    FakeFacts facts;
    facts.files["/etc/machine-id"] = "etc-id\n";
    // With no dbus file present, reading falls through to the /etc file.
    EXPECT_EQ(read_machine_id(facts), "etc-id");
    facts.files["/var/lib/dbus/machine-id"] = "dbus-id\n";
    EXPECT_EQ(read_machine_id(facts), "dbus-id");
    // The first file is readable but holds the placeholder: no ID, the
    // second is not consulted.
    facts.files["/var/lib/dbus/machine-id"] = "uninitialized\n";
    EXPECT_EQ(read_machine_id(facts), std::nullopt);
    // A first file that is not UTF-8 cannot be read as text.
    facts.files["/var/lib/dbus/machine-id"] = "\xFF\xFE";
    EXPECT_EQ(read_machine_id(facts), "etc-id");
}

TEST(ContainerSigns, MarkersCgroupsAndMounts) {
    // Each positive case sets a single sign and leaves the others neutral, so a failure points at
    // one rule. For mounts, root and mount point must both fit: a container's hosts file mounted
    // at /mnt/hosts is no sign, nor is a root of "/" at /etc/hosts. In the two-space case the gap
    // counts as an empty field 4, which pushes the root to field 5 and /etc/hosts to field 6. A
    // parser that merged runs of spaces would wrongly report a container there.
    struct Case {
        const char* name;
        bool dockerenv, containerenv;
        std::string cgroup, mountinfo;
        bool container;
    } cases[] = {
        {"docker marker", true, false, "", "", true},
        {"podman marker", false, true, "", "", true},
        {"docker scope", false, false, "0::/system.slice/docker-4f2a.scope\n", "", true},
        {"docker cgroup v1", false, false, "12:cpu:/docker/4f2a\n", "", true},
        {"kubernetes", false, false, "0::/kubepods/besteffort/pod1\n", "", true},
        {"containerd", false, false, "0::/containerd/abc\n", "", true},
        {"podman scope", false, false, "0::/machine.slice/libpod-4f2a.scope\n", "", true},
        {"user slice", false, false, "0::/user.slice\n", "", false},
        {"docker hosts mount", false, false, "0::/\n", mount_line("/var/lib/docker/containers/4f2a/hosts", "/etc/hosts"), true},
        {"podman resolv.conf", false, false, "", mount_line("/containers/storage/overlay-containers/x/resolv.conf", "/etc/resolv.conf"), true},
        {"kubelet hostname", false, false, "", mount_line("/var/lib/kubelet/pods/p/etc-hostname", "/etc/hostname"), true},
        {"same root elsewhere", false, false, "", mount_line("/var/lib/docker/containers/4f2a/hosts", "/mnt/hosts"), false},
        {"plain hosts mount", false, false, "", mount_line("/", "/etc/hosts"), false},
        {"short line", false, false, "", "1 2 3 /docker/containers/\n", false},
        {"two spaces shift the fields", false, false, "",
         "1 2 0:1  /var/lib/docker/containers/x/hosts /etc/hosts\n", false},
        {"a desktop", false, false, "0::/user.slice/user-1000.slice/session-2.scope\n",
         mount_line("/", "/") + mount_line("/", "/home"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(container_signs(c.dockerenv, c.containerenv, c.cgroup, c.mountinfo), c.container) << c.name;
    }
}

TEST(ContainerSigns, TheFactsAreReadFromTheirFiles) {
    FakeFacts facts;
    EXPECT_FALSE(in_container(facts));
    facts.present.insert("/run/.containerenv");
    EXPECT_TRUE(in_container(facts));
    // The marker has to go first, or it would answer true by itself and hide whether the cgroup
    // file is read.
    facts.present.clear();
    facts.files["/proc/1/cgroup"] = "0::/kubepods/x\n";
    EXPECT_TRUE(in_container(facts));
    // A neutral cgroup leaves the mount table as the one possible sign.
    facts.files["/proc/1/cgroup"] = "0::/\n";
    facts.files["/proc/self/mountinfo"] = mount_line("/io.containerd.runtime/x/hosts", "/etc/hosts");
    EXPECT_TRUE(in_container(facts));
    // A table that is not text counts as empty.
    facts.files["/proc/self/mountinfo"] = "\xFF" + mount_line("/io.containerd.runtime/x/hosts", "/etc/hosts");
    EXPECT_FALSE(in_container(facts));
}

// On a desktop, a usable ID is enough for Present. In a container the ID must also come from a
// file that is itself a mount point, since an ID private to the container does not identify the
// host. The file tested for this is the one the ID was read from, after links are resolved.
TEST(MachineIdStatusTable, DesktopAndContainer) {
    // The mount point is what ties a mount to an ID file, so each of these lines covers one path
    // and says nothing about the other.
    const std::string host_id_mount = mount_line("/etc/machine-id", "/etc/machine-id");
    const std::string dbus_id_mount = mount_line("/var/lib/dbus/machine-id", "/var/lib/dbus/machine-id");
    struct Case {
        const char* name;
        bool container;
        std::map<std::string, std::string> files;
        std::string mounts;
        std::map<std::string, std::string> links;
        MachineIdStatus status;
    } cases[] = {
        {"desktop with an ID", false, {{"/etc/machine-id", "abc\n"}}, "", {}, MachineIdStatus::Present},
        {"desktop without a file", false, {}, "", {}, MachineIdStatus::Missing},
        {"desktop with an empty file", false, {{"/etc/machine-id", "\n"}}, "", {}, MachineIdStatus::Missing},
        {"desktop uninitialized", false, {{"/etc/machine-id", "uninitialized\n"}}, "", {}, MachineIdStatus::Missing},
        {"container, ID mounted from the host", true, {{"/etc/machine-id", "abc\n"}}, host_id_mount, {},
         MachineIdStatus::Present},
        {"container, own ID only", true, {{"/etc/machine-id", "abc\n"}}, "", {},
         MachineIdStatus::ContainerWithoutHostId},
        {"container, no file", true, {}, host_id_mount, {}, MachineIdStatus::ContainerWithoutHostId},
        {"container, mounted but empty", true, {{"/etc/machine-id", " \n"}}, host_id_mount, {},
         MachineIdStatus::ContainerWithoutHostId},
        {"container, mounted but uninitialized", true, {{"/etc/machine-id", "uninitialized\n"}}, host_id_mount, {},
         MachineIdStatus::ContainerWithoutHostId},
        {"container, the dbus file counts, not the mounted etc file", true,
         {{"/var/lib/dbus/machine-id", "own\n"}, {"/etc/machine-id", "host\n"}}, host_id_mount, {},
         MachineIdStatus::ContainerWithoutHostId},
        {"container, the dbus file is mounted", true, {{"/var/lib/dbus/machine-id", "host\n"}}, dbus_id_mount, {},
         MachineIdStatus::Present},
        {"container, the dbus file links to the mounted etc file", true,
         {{"/var/lib/dbus/machine-id", "host\n"}, {"/etc/machine-id", "host\n"}}, host_id_mount,
         {{"/var/lib/dbus/machine-id", "/etc/machine-id"}}, MachineIdStatus::Present},
        {"container, the ID file does not resolve", true, {{"/etc/machine-id", "abc\n"}}, host_id_mount,
         {{"/etc/machine-id", ""}}, MachineIdStatus::ContainerWithoutHostId},
    };
    for (const auto& c : cases) {
        FakeFacts facts;
        // The marker alone decides container or desktop here, which keeps that choice independent
        // of the mounts under test.
        if (c.container) facts.present.insert("/.dockerenv");
        facts.files = c.files;
        if (!c.mounts.empty()) facts.files["/proc/self/mountinfo"] = c.mounts;
        for (const auto& [from, to] : c.links) {
            // An empty target in the table stands for a path that cannot be resolved. A non-empty
            // one is a normal link.
            if (to.empty()) facts.unresolvable.insert(from);
            else facts.links[from] = to;
        }
        EXPECT_EQ(machine_id_status(facts), c.status) << c.name;
    }
}

TEST(HostName, IsDecodedAndTrimmed) {
    FakeFacts facts;
    facts.host = "  box\n";
    EXPECT_EQ(host_name(facts), "box");
    facts.host = "b\xFFx";
    // The invalid byte becomes U+FFFD, the three bytes EF BF BD, and its neighbours survive. A bad
    // host name is thus repaired, unlike a bad ID file, which is skipped.
    EXPECT_EQ(host_name(facts), "b\xEF\xBF\xBDx");
    facts.host = " ";
    EXPECT_EQ(host_name(facts), std::nullopt);
    facts.host = std::nullopt;
    EXPECT_EQ(host_name(facts), std::nullopt);
}

// Hex keeps the arguments plain ASCII, so bytes such as those of "ö" reach the reference program
// unchanged by any locale or argument decoding.
std::string hex_arg(std::string_view text) { return to_hex(as_bytes(text)); }

std::string reference_fingerprint(std::string_view id, std::string_view host, std::string_view arch) {
    auto result = test::run_program(
        test::python_reference_command("hardware_fingerprint.py", {hex_arg(id), hex_arg(host), hex_arg(arch)}));
    // This check does not stop the function: on a failed run the output is still returned and the
    // caller's comparison goes ahead.
    EXPECT_EQ(result.status, 0);
    while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
    return result.out;
}

TEST(Fingerprint, MatchesTheReference) {
    // The hashed text is newline-separated, and an empty part still keeps its separator. For ID
    // "abc" and no host that is 12 + 1 + 3 + 1 + 0 + 1 + 6 = 24 bytes, so an ID can't be confused
    // with a host name of the same text.
    struct Case {
        std::string id, host;
    } cases[] = {{"abc", ""}, {"", "box"}, {"4f2a9c0e5b7d4e1f8a6b3c2d1e0f9a8b", ""}, {"", "h\xC3\xB6st"}, {"", ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(fingerprint_digest(c.id, c.host, "x86_64"), reference_fingerprint(c.id, c.host, "x86_64"));
    }
    // The digest of "tolvek-hw-v1\nabc\n\nx86_64" (24 bytes).
    EXPECT_EQ(fingerprint_digest("abc", "", "x86_64"), sha256_hex(std::string_view("tolvek-hw-v1\nabc\n\nx86_64", 24)));
}

TEST(Fingerprint, UsesTheHostNameOnlyWithoutAMachineId) {
    FakeFacts facts;
    facts.files["/etc/machine-id"] = "abc\n";
    auto with_id = hardware_fingerprint(facts);
    facts.host = "renamed";
    // Renaming a machine that has an ID must not change its fingerprint.
    EXPECT_EQ(hardware_fingerprint(facts), with_id);
    EXPECT_EQ(with_id, fingerprint_digest("abc", "", "x86_64"));

    // Removing the ID file switches the fingerprint to the host name, and from here a rename does
    // change it.
    facts.files.clear();
    facts.host = "box";
    auto without = hardware_fingerprint(facts);
    EXPECT_EQ(without, fingerprint_digest("", "box", "x86_64"));
    facts.host = "other";
    EXPECT_NE(hardware_fingerprint(facts), without);
    EXPECT_EQ(without.size(), 64u);
}

TEST(MachineInfoRecord, DescribesTheMachine) {
    FakeFacts facts;
    facts.threads = 16;
    facts.host = "box";
    auto info = machine_info(facts);
    // The comparison is on exact text, so key order and the explicit nulls for an unknown GPU are
    // part of what is checked.
    EXPECT_EQ(json::to_compact(info),
              "{\"name\":\"box\",\"os\":\"linux\",\"cpu\":\"x86_64 \xC2\xB7 16 threads\",\"ram_gb\":1,\"gpu\":null,"
              "\"vram_gb\":null}");

    facts.host = std::nullopt;
    // A thread count of zero is reported as 1, and a missing host name is replaced by a fixed one.
    facts.threads = 0;
    info = machine_info(facts);
    EXPECT_EQ(info.name, "tolvek-node");
    EXPECT_EQ(info.cpu, "x86_64 \xC2\xB7 1 threads");

    // 120 characters, each of two bytes: the first 100 characters stay.
    std::string long_name;
    for (int i = 0; i < 120; ++i) long_name += "\xC3\xA9";
    facts.host = long_name;
    info = machine_info(facts);
    // 100 characters of two bytes each are 200 bytes. A limit counted in bytes would keep just 50
    // characters, and with an odd limit would split one.
    EXPECT_EQ(info.name, long_name.substr(0, 200));
}

TEST(RealMachine, AnswersWithoutFailing) {
    // Whatever this machine is, the real facts give well-formed answers.
    const auto& facts = real_system_facts();
    EXPECT_EQ(hardware_fingerprint(facts).size(), 64u);
    EXPECT_GE(facts.available_parallelism(), 1u);
    auto status = machine_id_status(facts);
    // The result depends on the machine running the test, so the check is on the range of the
    // enum's values and not on a particular status.
    EXPECT_LE(static_cast<int>(status), 2);
    // The name is non-empty even on a machine without a usable host name, thanks to the fallback.
    EXPECT_FALSE(machine_info(facts).name.empty());
}

}  // namespace
}  // namespace tolvek
