// The self-tests: the machine checks at and beside their thresholds, the GPU
// label sources over fixture trees, the engine's order in each mode, the node
// key codes through the real key store, the gateway probe against a loopback
// server, and the node error code list.
#include "selftest.hpp"

#include "node_codes.hpp"

#include "link.hpp"
#include "support/python_reference.hpp"
#include "support/release_server.hpp"
#include "support/scratch.hpp"
#include "support/test_gateway.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace tolvek {
namespace {

using test::ScratchDir;
using test::read_file;
using test::write_file;

// Serialises one check by itself, so a test can compare the exact JSON text, member order and
// nulls included, which a parsed comparison would not show.
std::string json_of(const SelfCheck& check) {
    json::Writer out;
    write_self_check(out, check);
    return out.take();
}

// getline drops the newline and gives no extra empty line for one at the end of the text, so
// "a\nb\n" yields two lines. The size checks on the reference output rely on that.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// What a check is expected to say, without its name. The tables fill it by position: status,
// detail, advice, code. An empty pair of braces in the last two places means no value. The code is
// a view, so it must point at text that outlives the row, as the string literals in the tables do.
struct Row {
    CheckStatus status;
    std::string detail;
    std::optional<std::string> fix;
    std::optional<std::string_view> code;
};

// Compares the five members of a check separately, so a failure names the member that differs.
// EXPECT rather than ASSERT lets the remaining members and table rows still run, and `what` tells
// which row of the table a message belongs to.
void expect_row(const SelfCheck& check, std::string_view name, const Row& row, const std::string& what) {
    EXPECT_EQ(check.name, name) << what;
    EXPECT_EQ(check.status, row.status) << what;
    EXPECT_EQ(check.detail, row.detail) << what;
    EXPECT_EQ(check.fix, row.fix) << what;
    EXPECT_EQ(check.code, row.code) << what;
}

// Formats each count in C++ and in the Python reference and compares the texts. The values sit
// where rounding can go either way: 268435456 bytes is exactly 0.25 GiB, a tie between 0.2 and
// 0.3, and 7516192767 is one byte under 7 GiB yet still prints as 7.0. Zero and the largest 64-bit
// value close the range.
TEST(MachineChecks, GbFigureMatchesTheReference) {
    const std::vector<std::uint64_t> counts = {0,           1,           268435456,   805306368,   1073741824,
                                               2147483647,  2147483648,  3000000000,  3758096383,  7516192767,
                                               7516192768,  15032385535, 15032385536, 16303272ULL * 1024,
                                               1099511627776ULL, 18446744073709551615ULL};
    ScratchDir dir;
    // The script takes its mode first, then the file to write, then the numbers. It answers with
    // one line per number in the same order, which is why results can be matched by index below.
    std::vector<std::string> args = {"gb", (dir / "gb.txt").string()};
    for (auto n : counts) args.push_back(std::to_string(n));
    ASSERT_EQ(test::run_python_reference("hardware_ref.py", args), 0);
    auto expected = split_lines(read_file(dir / "gb.txt"));
    // The loop indexes `expected` with positions from `counts`, so a short answer has to stop the
    // test here instead of reading past the end.
    ASSERT_EQ(expected.size(), counts.size());
    for (std::size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(gb_figure(counts[i]), expected[i]) << counts[i];
    // Two the texts below rest on.
    EXPECT_EQ(gb_figure(15032385536), "14.0 GB");
    EXPECT_EQ(gb_figure(7516192767), "7.0 GB");
}

// The bounds are compared in bytes, not in the rounded figure: 15032385536 (14 GiB) passes
// plainly, while one byte less also prints "14.0 GB" but gains the recommendation. Below
// 7516192768 (7 GiB) the row warns, and below 3758096384 (3.5 GiB) the advice becomes the stronger
// text. The full flag matters just in that lowest band, where it turns the warning into a failure.
TEST(MachineChecks, MemoryAtAndBesideEachBound) {
    const std::string warn_fix = "Tasks may fail \u00b7 16 GB recommended";
    const std::string low_fix = "Tasks will not run reliably with less than 4 GB of memory \u00b7 16 GB recommended";
    struct Case {
        std::optional<std::uint64_t> bytes;
        bool full;
        Row row;
    } cases[] = {
        {std::nullopt, false, {CheckStatus::Info, "not checked on this system", {}, {}}},
        {15032385536, false, {CheckStatus::Pass, "14.0 GB total", {}, {}}},
        {15032385535, false, {CheckStatus::Pass, "14.0 GB total \u00b7 16 GB recommended", {}, {}}},
        {7516192768, false, {CheckStatus::Pass, "7.0 GB total \u00b7 16 GB recommended", {}, {}}},
        {7516192767, false, {CheckStatus::Warn, "7.0 GB total \u00b7 below the 8 GB minimum", warn_fix, "TN-1007"}},
        {3758096384, true, {CheckStatus::Warn, "3.5 GB total \u00b7 below the 8 GB minimum", warn_fix, "TN-1007"}},
        {3758096383, false, {CheckStatus::Warn, "3.5 GB total \u00b7 below the 8 GB minimum", low_fix, "TN-1007"}},
        {3000000000, false, {CheckStatus::Warn, "2.8 GB total \u00b7 below the 8 GB minimum", low_fix, "TN-1007"}},
        {3000000000, true, {CheckStatus::Fail, "2.8 GB total \u00b7 below the 8 GB minimum", low_fix, "TN-1007"}},
        {0, false, {CheckStatus::Warn, "0.0 GB total \u00b7 below the 8 GB minimum", low_fix, "TN-1007"}},
        {15032385536, true, {CheckStatus::Pass, "14.0 GB total", {}, {}}},
    };
    // The label joins the byte count and the mode, because the same count appears twice in the
    // table with different results, such as 3000000000 with and without full.
    for (const auto& c : cases) {
        expect_row(check_memory(c.bytes, c.full), "Memory", c.row,
                   (c.bytes ? std::to_string(*c.bytes) : "none") + (c.full ? " full" : ""));
    }
}

// Pure functions fed with fixed values, so no row depends on the machine running the test. A
// missing measurement gives Info and no code: not knowing a figure is not treated as a problem
// with it.
TEST(MachineChecks, DiskCpuVersionSystemAndMachineId) {
    const std::string disk_fix = "Free up at least 2.0 GB for task packages and models";
    expect_row(check_disk(std::nullopt), "Disk", {CheckStatus::Info, "not checked on this system", {}, {}}, "none");
    // The bound is 2 GiB and belongs to the passing side. One byte less still reads "2.0 GB free"
    // because of rounding, but it warns, so the text alone does not tell the two rows apart.
    expect_row(check_disk(2147483648), "Disk", {CheckStatus::Pass, "2.0 GB free", {}, {}}, "at bound");
    expect_row(check_disk(2147483647), "Disk", {CheckStatus::Warn, "2.0 GB free", disk_fix, "TN-1008"}, "below");
    expect_row(check_disk(0), "Disk", {CheckStatus::Warn, "0.0 GB free", disk_fix, "TN-1008"}, "empty");

    const std::string cpu_fix = "Tasks may run slowly with fewer than 4 CPU threads";
    expect_row(check_cpu(std::nullopt, "X"), "CPU", {CheckStatus::Info, "not checked on this system", {}, {}}, "none");
    // Three threads warn and four pass. Without a CPU name the separator is left out too, so the
    // detail ends after "threads". The word stays plural for a count of one.
    expect_row(check_cpu(3, std::nullopt), "CPU", {CheckStatus::Warn, "3 threads", cpu_fix, "TN-1010"}, "3");
    expect_row(check_cpu(4, "Ryzen"), "CPU", {CheckStatus::Pass, "4 threads \u00b7 Ryzen", {}, {}}, "4");
    expect_row(check_cpu(1, "Atom"), "CPU", {CheckStatus::Warn, "1 threads \u00b7 Atom", cpu_fix, "TN-1010"}, "1");

    // The last argument decides whether a development build is worth a warning. The same version
    // and build kind passes without it and warns with it, and a warning of this kind carries
    // advice but no code.
    expect_row(check_version("2.1.0", "production", true), "Version",
               {CheckStatus::Pass, "2.1.0 \u00b7 production build", {}, {}}, "release");
    expect_row(check_version("2.1.0", "development", true), "Version",
               {CheckStatus::Warn, "2.1.0 \u00b7 development build \u00b7 not a Tolvek release",
                "For testing only \u00b7 install Tolvek Node from https://tolvek.net/downloads", {}},
               "development");
    expect_row(check_version("2.1.0", "development", false), "Version",
               {CheckStatus::Pass, "2.1.0 \u00b7 development build", {}, {}}, "development, no warning");

    // A platform tag makes the system supported, and the tag is then shown in place of the raw
    // system and architecture names. Without a tag those raw names appear in the failure, so a
    // user on an unsupported machine can see what was detected.
    expect_row(check_system("linux", "x86_64", "linux-x64", "Ubuntu 24.04 LTS"), "System",
               {CheckStatus::Pass, "linux-x64 \u00b7 Ubuntu 24.04 LTS", {}, {}}, "tag and name");
    expect_row(check_system("linux", "x86_64", "linux-x64", std::nullopt), "System",
               {CheckStatus::Pass, "linux-x64", {}, {}}, "tag only");
    expect_row(check_system("linux", "riscv64", std::nullopt, "Debian"), "System",
               {CheckStatus::Fail, "linux riscv64 \u00b7 Debian is not supported",
                "Tolvek Node runs on Windows 10/11 x64, macOS 13+ on Apple Silicon and Ubuntu 22.04+ x64", "TN-1004"},
               "no tag");

    // The two failing states get different codes and advice, since a container needs the ID
    // mounted from its host while a plain Linux machine needs one created.
    expect_row(check_machine_id(MachineIdStatus::Present), "Machine ID", {CheckStatus::Pass, "found", {}, {}},
               "present");
    expect_row(check_machine_id(MachineIdStatus::Missing), "Machine ID",
               {CheckStatus::Fail, "this Linux machine has no machine ID",
                "Create one once as root: systemd-machine-id-setup (or dbus-uuidgen > /etc/machine-id)", "TN-1006"},
               "missing");
    expect_row(check_machine_id(MachineIdStatus::ContainerWithoutHostId), "Machine ID",
               {CheckStatus::Fail, "this container has no machine ID from its host",
                "Run the container with -v /etc/machine-id:/etc/machine-id:ro", "TN-1005"},
               "container");
}

// Sources are tried from most to least informative: the query tool, then the driver's version
// file, then a render device. Each row builds a small file tree holding just the sources it names,
// and the row expects Info throughout, because a missing GPU does not stop CPU tasks.
TEST(MachineChecks, GpuLabelSources) {
    const std::string proprietary =
        "NVRM version: NVIDIA UNIX x86_64 Kernel Module  535.104.05  Sat Aug 19 01:15:15 UTC 2023\n"
        "GCC version:  gcc version 12.2.0 (Debian 12.2.0-14)\n";
    const std::string open_module =
        "NVRM version: NVIDIA UNIX Open Kernel Module for x86_64  550.54.14  Release Build  "
        "(dvs-builder@U16-I3-B03-4-3)  Thu Feb 22 01:25:25 UTC 2024\n";
    // Fields left as nullopt or empty mean the source does not exist in the tree. An empty
    // `tool_rows` string is different: the tool is there and runs but lists no card, so the search
    // goes on to the version file.
    struct Case {
        const char* what;
        std::optional<std::string> tool_rows;  // a fake nvidia-smi printing these
        std::optional<std::string> version_file;
        std::vector<std::string> dri;          // entries of /dev/dri; empty: no folder
        std::string detail;
    } cases[] = {
        {"tool with memory", "0, NVIDIA GeForce RTX 4090, 24564, 1, 550.54.14, 41, 3, 25.37\n1, Second, 1, 1, 1, 1, 1, 1\n",
         proprietary, {"renderD128"}, "NVIDIA GeForce RTX 4090 \u00b7 24.0 GB VRAM \u00b7 GPU tiers are not tested yet"},
        {"tool without memory", "0, Tesla T4, [N/A]\n", std::nullopt, {}, "Tesla T4 \u00b7 GPU tiers are not tested yet"},
        {"tool answers with no card", "", proprietary, {},
         "NVIDIA driver 535.104.05 \u00b7 GPU tiers are not tested yet"},
        {"proprietary module file", std::nullopt, proprietary, {"renderD128"},
         "NVIDIA driver 535.104.05 \u00b7 GPU tiers are not tested yet"},
        {"open module file", std::nullopt, open_module, {}, "NVIDIA driver 550.54.14 \u00b7 GPU tiers are not tested yet"},
        {"version file without Kernel", std::nullopt, "NVRM version: something 1.2.3\n", {},
         "NVIDIA driver \u00b7 GPU tiers are not tested yet"},
        {"render device", std::nullopt, std::nullopt, {"card0", "renderD128"},
         "GPU render device (/dev/dri) \u00b7 GPU tiers are not tested yet"},
        {"only a card", std::nullopt, std::nullopt, {"card0", "render", "by-path"},
         "none found \u00b7 this machine takes CPU tasks"},
        {"nothing", std::nullopt, std::nullopt, {}, "none found \u00b7 this machine takes CPU tasks"},
    };
    for (const auto& c : cases) {
        ScratchDir root;
        // The default program is a path that does not exist inside the scratch folder. Without it,
        // a real nvidia-smi on the test machine could answer and change the expected text.
        GpuProbe probe{.programs = {(root / "no-such-tool").string()}};
        if (c.tool_rows) {
            write_file(root / "tool.csv", *c.tool_rows);
            // The fake tool is a shell script that prints the prepared rows whatever arguments it
            // gets. It needs mode 0755 to be run at all. From the first table row the check takes
            // the first card, and its 24564 MiB divided by 1024 is 23.99, shown as 24.0 GB.
            write_file(root / "nvidia-smi", "#!/bin/sh\ncat '" + (root / "tool.csv").string() + "'\n", 0755);
            probe.programs = {(root / "nvidia-smi").string()};
        }
        if (c.version_file) {
            std::filesystem::create_directories(root / "proc/driver/nvidia");
            write_file(root / "proc/driver/nvidia/version", *c.version_file);
        }
        // The entries are ordinary empty files, not devices, so these rows depend on names alone:
        // "renderD128" counts as a render device, while "card0", "by-path" and a bare "render" do
        // not.
        if (!c.dri.empty()) {
            std::filesystem::create_directories(root / "dev/dri");
            for (const auto& name : c.dri) write_file(root / "dev/dri" / name, "");
        }
        // The facts read below the scratch root instead of the real root, which is why the tree is
        // complete before the check runs.
        RootedSystemFacts facts(root.path(), 4);
        expect_row(check_gpu(facts, probe), "GPU", {CheckStatus::Info, c.detail, {}, {}}, c.what);
    }
}

// Node checks that record what the engine gave them.
class RecordingNodeChecks final : public NodeSelfTests {
public:
    // One line per call in the order the engine made it, with the arguments spelled out. Tests
    // compare these lines to see both the sequence and what was passed on, and clear them between
    // runs on the same fixture.
    std::vector<std::string> calls;
    SelfCheck config_folder(const std::optional<std::filesystem::path>& folder) override {
        calls.push_back("config_folder " + (folder ? folder->string() : std::string("none")));
        return {"Config folder", CheckStatus::Pass, "ok", {}, {}};
    }
    // Flags add a word when true and nothing when false, so "node_key absent linked keeps" means
    // no stored key, a known node ID and a store that keeps its keys. The returned detail is the
    // kind, which lets a test tell this row from one the engine writes without asking.
    SelfCheck node_key(const NodeKeyOutcome& key, bool linked, bool keeps) override {
        std::string kind = std::holds_alternative<NodeKeyOutcome::Present>(key.value)  ? "present"
                           : std::holds_alternative<NodeKeyOutcome::Absent>(key.value) ? "absent"
                                                                                       : "failed";
        calls.push_back("node_key " + kind + (linked ? " linked" : "") + (keeps ? " keeps" : ""));
        last_key = key;
        return {"Node key", CheckStatus::Pass, kind, {}, {}};
    }
    SelfCheck link(KeyState key, const std::optional<std::string>& node_id) override {
        // The state is written as its number, so the expected lines in the tests also depend on
        // the order of the values in KeyState.
        calls.push_back("link " + std::to_string(static_cast<int>(key)) + " " + node_id.value_or("none"));
        return {"Link", CheckStatus::Info, "", {}, {}};
    }
    GatewayChecks gateway(const std::string& url, const std::optional<std::string>& node_id, bool full) override {
        calls.push_back("gateway " + url + " " + node_id.value_or("none") + (full ? " full" : ""));
        GatewayChecks out{{"Gateway", CheckStatus::Pass, "", {}, {}}, {"Clock", CheckStatus::Pass, "", {}, {}}, {}};
        // The update row exists in full mode alone, matching the optional member, so a missing or
        // extra "Update" shows in the engine's list of names.
        if (full) out.update = SelfCheck{"Update", CheckStatus::Pass, "", {}, {}};
        return out;
    }
    // Keeps the whole outcome and not just its kind, since the key store tests need the code and
    // message inside a failure. It stays empty if the engine never asked for the node key.
    std::optional<NodeKeyOutcome> last_key;
};

// Returns views instead of copies, so the result should be used while the checks it was taken from
// are still alive, as the comparison in the mode test does.
std::vector<std::string_view> names(const std::vector<SelfCheck>& checks) {
    std::vector<std::string_view> out;
    for (const auto& check : checks) out.push_back(check.name);
    return out;
}

// A machine, a configuration folder and a key folder of its own.
struct EngineFixture {
    ScratchDir root;
    ScratchDir home;
    RootedSystemFacts facts{root.path(), 8};
    FixedEnvironment env;
    RecordingNodeChecks node;

    // Points the home, configuration and key folders into the scratch home and selects the file
    // backend, so a run neither reads nor changes the real user's key store or settings. The
    // config and keys folders are named here but not created, so tests that need them make them
    // first.
    EngineFixture() {
        env.set("HOME", home.path().string());
        env.set("TOLVEK_NODE_CONFIG_DIR", (home / "config").string());
        env.set("TOLVEK_NODE_KEY_DIR", (home / "keys").string());
        env.set("TOLVEK_NODE_KEY_BACKEND", "file");
    }
    // Hands out pointers to members of this fixture, so the fixture must outlive each run that
    // uses the result and must not be moved meanwhile. The empty program list keeps a GPU tool on
    // the test machine out of the results.
    SelfTestSources sources() { return {.facts = &facts, .env = &env, .gpu = {.programs = {}}, .node = &node}; }
};

// The four rows cover both flags in combination. Full mode adds Version, CPU, Link and Update,
// taking nine rows to thirteen. Ephemeral mode drops the configuration folder row, giving eight
// and twelve. Other tests here pick rows by index, so a change of order also breaks them.
TEST(SelfTestEngine, NamesAndOrderInEachMode) {
    using V = std::vector<std::string_view>;
    struct Case {
        bool ephemeral;
        bool full;
        V names;
    } cases[] = {
        {false, false, V{"System", "Memory", "Disk", "GPU", "Machine ID", "Config folder", "Node key", "Gateway", "Clock"}},
        {false, true, V{"Version", "System", "CPU", "Memory", "Disk", "GPU", "Machine ID", "Config folder", "Node key",
                        "Link", "Gateway", "Clock", "Update"}},
        {true, false, V{"System", "Memory", "Disk", "GPU", "Machine ID", "Node key", "Gateway", "Clock"}},
        {true, true, V{"Version", "System", "CPU", "Memory", "Disk", "GPU", "Machine ID", "Node key", "Link", "Gateway",
                       "Clock", "Update"}},
    };
    for (const auto& c : cases) {
        EngineFixture f;
        auto checks = run_self_tests("https://gw.example", c.ephemeral, c.full, f.sources());
        EXPECT_EQ(names(checks), c.names) << c.ephemeral << c.full;
        // With a key held in memory, the engine writes the node key row itself: the recorder would
        // have given Pass with the kind as its detail, so this Info row shows it was not asked.
        if (c.ephemeral) {
            auto key = std::find_if(checks.begin(), checks.end(), [](const auto& x) { return x.name == "Node key"; });
            ASSERT_NE(key, checks.end());
            expect_row(*key, "Node key", {CheckStatus::Info, "in memory only (--ephemeral)", {}, {}}, "ephemeral");
            // The raw string needs its own delimiter because the JSON contains a closing
            // parenthesis followed by a quote, after "--ephemeral", which would end a plain raw
            // string early.
            EXPECT_EQ(json_of(*key),
                      R"j({"name":"Node key","status":"info","detail":"in memory only (--ephemeral)","fix":null,"code":null})j");
        }
    }
}

// Gives the machine one recognisable value per source and looks for it in the matching row, which
// catches facts handed to the wrong check. Three runs share the fixture: full mode, app mode, and
// app mode with an environment that names no folders.
TEST(SelfTestEngine, FeedsEachCheckItsFacts) {
    EngineFixture f;
    std::filesystem::create_directories(f.root / "etc");
    std::filesystem::create_directories(f.root / "proc");
    write_file(f.root / "etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    write_file(f.root / "etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    // 3000000 kB times 1024 is 3072000000 bytes, or 2.86 GiB, shown as 2.9 GB. That is under the
    // 3.5 GiB bound, so the same file gives a failure in full mode and a warning in app mode later
    // in this test.
    write_file(f.root / "proc/meminfo", "MemTotal: 3000000 kB\n");
    write_file(f.root / "proc/cpuinfo", "model name\t: Test CPU\n");
    std::filesystem::create_directories(f.home / "config");
    // The node ID in this profile is what makes the engine report the node as linked, even though
    // no key exists. It is then passed on to both the link and the gateway checks.
    write_file(f.home / "config/profile-node.json", R"({"node_id":"node-42"})");

    auto checks = run_self_tests("https://gw.example/", false, true, f.sources());
    // Full mode without ephemeral has thirteen rows. The size is asserted first because the lines
    // below read rows by fixed index.
    ASSERT_EQ(checks.size(), 13u);
    EXPECT_EQ(checks[1].detail, "linux-x64 \u00b7 Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(checks[2].detail, "8 threads \u00b7 Test CPU");
    EXPECT_EQ(checks[3].status, CheckStatus::Fail);  // 2.9 GB in full mode
    EXPECT_EQ(checks[3].detail, "2.9 GB total \u00b7 below the 8 GB minimum");
    EXPECT_EQ(checks[4].status, CheckStatus::Pass) << checks[4].detail;  // measured on the configuration folder
    EXPECT_EQ(checks[5].detail, "none found \u00b7 this machine takes CPU tasks");
    EXPECT_EQ(checks[6].detail, "found");
    // The gateway address reaches the node checks with its trailing slash untouched. In the link
    // line, 1 is the number of the key state the engine passed for the absent key.
    EXPECT_EQ(f.node.calls,
              (std::vector<std::string>{"config_folder " + (f.home / "config").string(), "node_key absent linked keeps",
                                        "link 1 node-42", "gateway https://gw.example/ node-42 full"}));

    // App mode sends no node id; a machine without os-release shows the tag alone.
    std::filesystem::remove(f.root / "etc/os-release");
    f.node.calls.clear();
    // App mode starts at System, so indexes shift against the run above: System is row 0 and
    // Memory row 1.
    checks = run_self_tests("https://gw.example/", false, false, f.sources());
    EXPECT_EQ(checks[0].detail, "linux-x64");
    EXPECT_EQ(checks[1].status, CheckStatus::Warn);
    EXPECT_EQ(f.node.calls.back(), "gateway https://gw.example/ none");

    // Without any configuration folder: no disk figure, and the folder check hears so.
    FixedEnvironment bare{{"TOLVEK_NODE_KEY_BACKEND", "file"}};
    f.node.calls.clear();
    checks = run_self_tests("https://gw.example", false, false,
                            {.facts = &f.facts, .env = &bare, .gpu = {.programs = {}}, .node = &f.node});
    EXPECT_EQ(checks[2].detail, "not checked on this system");
    EXPECT_EQ(f.node.calls.front(), "config_folder none");
}

// Runs the whole engine over small trees to see how files on disk become a machine ID row. A
// container's own ID does not count, since it does not identify the host: it passes when the mount
// table shows the file mounted from outside.
TEST(SelfTestEngine, MachineIdOverFixtureTrees) {
    const std::string id = "0123456789abcdef0123456789abcdef\n";
    // In a mountinfo line the fifth field is the mount point, here /etc/machine-id itself. This
    // line is the sole difference between the failing and the passing container row that have an
    // ID file.
    const std::string host_mount =
        "1234 1200 0:42 /etc/machine-id /etc/machine-id ro,relatime - ext4 /dev/sda1 rw\n";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        std::string detail;
        std::optional<std::string_view> code;
    } cases[] = {
        {"desktop with an id", {{"etc/machine-id", id}}, "found", {}},
        {"desktop without an id", {}, "this Linux machine has no machine ID", "TN-1006"},
        {"placeholder id", {{"etc/machine-id", "uninitialized\n"}}, "this Linux machine has no machine ID", "TN-1006"},
        {"container, id of its own", {{".dockerenv", ""}, {"etc/machine-id", id}},
         "this container has no machine ID from its host", "TN-1005"},
        {"container, id mounted from the host",
         {{".dockerenv", ""}, {"etc/machine-id", id}, {"proc/self/mountinfo", host_mount}}, "found", {}},
        {"podman container without an id", {{"run/.containerenv", ""}},
         "this container has no machine ID from its host", "TN-1005"},
    };
    for (const auto& c : cases) {
        EngineFixture f;
        for (const auto& [path, content] : c.files) {
            // Makes the folders above each file first, since the trees start empty. For a file
            // directly in the root, such as .dockerenv, the parent is the scratch root and nothing
            // is created.
            std::filesystem::create_directories((f.root / path).parent_path());
            write_file(f.root / path, content);
        }
        auto checks = run_self_tests("https://gw.example", false, false, f.sources());
        ASSERT_EQ(checks.size(), 9u);
        // Row 4 is Machine ID in app mode without ephemeral.
        EXPECT_EQ(checks[4].detail, c.detail) << c.what;
        EXPECT_EQ(checks[4].code, c.code) << c.what;
    }
}

// Breaks the key folder on disk in two ways and lets the real file backend find the damage, then
// reads the outcome that reached the recorder. The codes must differ, because the advice shown to
// the user is chosen by code.
TEST(SelfTestEngine, NodeKeyCodesComeFromTheKeyStoreErrorKind) {
    struct Case {
        const char* what;
        std::function<void(EngineFixture&)> prepare;
        std::string_view code;
    } cases[] = {
        {"damaged key file",
         [](EngineFixture& f) {
             std::filesystem::create_directories(f.home / "keys");
             // The folder is set to owner-only access, so its mode cannot be the reason for the
             // error and the key file itself is what gets tested.
             std::filesystem::permissions(f.home / "keys", std::filesystem::perms::owner_all,
                                          std::filesystem::perm_options::replace);
             write_file(f.home / "keys/node-node.key", "short");
         },
         "TN-1102"},
        {"key file is a symbolic link",
         [](EngineFixture& f) {
             std::filesystem::create_directories(f.home / "keys");
             std::filesystem::permissions(f.home / "keys", std::filesystem::perms::owner_all,
                                          std::filesystem::perm_options::replace);
             // The target is a regular file of 32 bytes, unlike the five bytes of "short", and the
             // expected code is the file error rather than the damaged one. That shows the link is
             // refused for being a link, not for its content.
             write_file(f.home / "elsewhere.key", std::string(32, 'k'));
             std::filesystem::create_symlink(f.home / "elsewhere.key", f.home / "keys/node-node.key");
         },
         "TN-1105"},
    };
    for (const auto& c : cases) {
        EngineFixture f;
        c.prepare(f);
        run_self_tests("https://gw.example", false, false, f.sources());
        // The outcome must exist before it is dereferenced, and get_if returns null when the key
        // was not a failure, so both are asserted before the code is read.
        ASSERT_TRUE(f.node.last_key.has_value()) << c.what;
        const auto* failed = std::get_if<NodeKeyOutcome::Failed>(&f.node.last_key->value);
        ASSERT_NE(failed, nullptr) << c.what;
        EXPECT_EQ(failed->code, c.code) << c.what << ": " << failed->message;
    }
    // The table of kinds, whole.
    EXPECT_EQ(key_store_error_code(KeyStoreError{KeyStoreError::Os{"x"}}), "TN-1101");
    EXPECT_EQ(key_store_error_code(KeyStoreError{KeyStoreError::Damaged{}}), "TN-1102");
    EXPECT_EQ(key_store_error_code(KeyStoreError{KeyStoreError::File{"/k", "x"}}), "TN-1105");
    EXPECT_EQ(key_store_error_code(KeyStoreError{KeyStoreError::Unavailable{"x"}}), "TN-1106");
}

// An answer of 503 still proves the gateway can be reached, so the Gateway row passes. The request
// the server saw is then examined too: an app mode probe must carry no node ID, user agent or
// signature.
TEST(SelfTestEngine, AppRunThroughTheShippedChecks) {
    // The real node checks against a loopback gateway that answers 503
    // without a date: Gateway passes, Clock warns.
    test::TestGateway gateway;
    gateway.queue("GET", "/v1/node-gateway/releases/latest", test::Reply::json(503, R"({"code":"down"})"));
    EngineFixture f;
    SelfTestSources sources = f.sources();
    // Without node checks in the sources, the engine uses the real ones instead of the recorder.
    sources.node = nullptr;
    // Two extra slashes at the end of the address. They stay in the text shown to the user, but
    // the request target must come out with a single slash before "v1".
    const std::string url = gateway.base_url() + "//";
    auto checks = run_self_tests(url, false, false, sources);
    ASSERT_EQ(checks.size(), 9u);
    // The detail contains a measured time, so it cannot be known in advance. Passing the row's own
    // detail makes that comparison neutral, and the next line checks its fixed beginning.
    expect_row(checks[7], "Gateway", {CheckStatus::Pass, checks[7].detail, {}, {}}, "gateway");
    EXPECT_TRUE(checks[7].detail.starts_with(url + " answered HTTP 503 in ")) << checks[7].detail;
    expect_row(checks[8], "Clock",
               {CheckStatus::Warn, "the gateway sent no time \u00b7 cannot check the clock", {}, {}}, "clock");
    expect_row(checks[6], "Node key",
               {CheckStatus::Pass, "OS key store works \u00b7 `tolvek link` creates the key", {}, {}}, "node key");
    EXPECT_EQ(checks[5].status, CheckStatus::Pass) << checks[5].detail;
    EXPECT_EQ(checks[5].detail, "~/config");

    auto seen = gateway.requests();
    // One request serves both the Gateway and the Clock row, so a second one here would mean that
    // the probe ran twice.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v1/node-gateway/releases/latest?platform=linux-x64");
    ASSERT_NE(seen[0].header("accept"), nullptr);
    EXPECT_EQ(*seen[0].header("accept"), "application/json");
    EXPECT_EQ(seen[0].header("user-agent"), nullptr);
    EXPECT_EQ(seen[0].header("Tolvek-Node-Id"), nullptr);
    EXPECT_EQ(seen[0].signature, test::SignatureVerdict::Absent);
}

// Two ways to get no answer, told apart by code: TN-2004 when the address itself is not accepted,
// TN-2001 when the connection fails. Plain http is refused for a named host but accepted for the
// loopback address, which gets as far as connecting. The clock is not judged in either case.
TEST(SelfTestEngine, RefusedAndUnreachableGateways) {
    EngineFixture f;
    SelfTestSources sources = f.sources();
    sources.node = nullptr;
    auto refused = run_self_tests("http://gateway.example", false, false, sources);
    ASSERT_EQ(refused.size(), 9u);
    EXPECT_EQ(refused[7].status, CheckStatus::Fail);
    EXPECT_TRUE(refused[7].detail.starts_with("http://gateway.example: ")) << refused[7].detail;
    EXPECT_EQ(refused[7].fix, "Use the https:// gateway URL (TOLVEK_GATEWAY_URL or --gateway)");
    EXPECT_EQ(refused[7].code, "TN-2004");
    expect_row(refused[8], "Clock", {CheckStatus::Info, "not checked (gateway unreachable)", {}, {}}, "refused");

    // A loopback port nobody listens on.
    auto unreachable = run_self_tests("http://127.0.0.1:1", false, false, sources);
    EXPECT_EQ(unreachable[7].code, "TN-2001");
    EXPECT_TRUE(unreachable[7].detail.starts_with("cannot reach http://127.0.0.1:1: ")) << unreachable[7].detail;
    EXPECT_EQ(unreachable[8].detail, "not checked (gateway unreachable)");
}

// The front end reads these members, so names, order and explicit nulls are compared as text. The
// quotes inside the advice show that strings are escaped.
TEST(SelfCheckJson, MembersInOrderWithNulls) {
    EXPECT_EQ(json_of({"Disk", CheckStatus::Warn, "1.0 GB free", "Free \"it\"", "TN-1008"}),
              R"({"name":"Disk","status":"warn","detail":"1.0 GB free","fix":"Free \"it\"","code":"TN-1008"})");
    EXPECT_EQ(json_of({"GPU", CheckStatus::Info, "x", {}, {}}),
              R"({"name":"GPU","status":"info","detail":"x","fix":null,"code":null})");
    EXPECT_EQ(check_status_name(CheckStatus::Pass), "pass");
    EXPECT_EQ(check_status_name(CheckStatus::Fail), "fail");
}

// Keeps three copies of the code lists in step: the C++ arrays, the Python reference and the
// output of the diagnostics tool.
TEST(NodeCodes, ListAndTableMatchTheReference) {
    ScratchDir dir;
    ASSERT_EQ(test::run_python_reference("hardware_ref.py", {"codes", (dir / "codes.txt").string()}), 0);
    auto lines = split_lines(read_file(dir / "codes.txt"));
    // The reference file holds 59 known codes, one separating line and 61 table keys, 121 lines in
    // all. Table keys therefore start at index 60, and the line at index 59 is not compared.
    ASSERT_EQ(lines.size(), 59u + 1 + 61);
    for (std::size_t i = 0; i < 59; ++i) EXPECT_EQ(known_codes[i], lines[i]) << i;
    for (std::size_t i = 0; i < 61; ++i) EXPECT_EQ(code_table_keys[i], lines[60 + i]) << i;

    // The diagnostics tool prints the same lists for the front end's check.
    std::string command = std::string(TOLVEK_DIAG_TOOL) + " codes > '" + (dir / "codes.json").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::string printed = read_file(dir / "codes.json");
    std::string expected = R"({"known_codes":[)";
    // The comma goes before each entry but the first, which gives a list without a trailing comma.
    // The whole output is compared as text, so spacing and the final newline count as well.
    for (std::size_t i = 0; i < 59; ++i) expected += (i ? ",\"" : "\"") + lines[i] + "\"";
    expected += R"(],"code_table":[)";
    for (std::size_t i = 0; i < 61; ++i) expected += (i ? ",\"" : "\"") + lines[60 + i] + "\"";
    EXPECT_EQ(printed, expected + "]}\n");
}

// Matching is exact: another letter case, a trailing space, a shortened code and an empty string
// are all unknown. Being in the table is not enough either, as TN-2201 shows.
TEST(NodeCodes, KnownCodeMatchesByteForByte) {
    EXPECT_EQ(known_code("TN-1001"), "TN-1001");
    EXPECT_EQ(known_code("TN-5010"), "TN-5010");
    EXPECT_EQ(known_code("TN-2201"), std::nullopt);  // the gateway's, in the table but not known
    EXPECT_EQ(known_code("E-FEATURE-LOCKED"), std::nullopt);
    EXPECT_EQ(known_code("tn-1001"), std::nullopt);
    EXPECT_EQ(known_code("TN-1001 "), std::nullopt);
    EXPECT_EQ(known_code("TN-100"), std::nullopt);
    EXPECT_EQ(known_code(""), std::nullopt);
    // Every code the checks give is known.
    for (std::string_view code : {"TN-1004", "TN-1005", "TN-1006", "TN-1007", "TN-1008", "TN-1010", "TN-1101",
                                  "TN-1102", "TN-1103", "TN-1104", "TN-1105", "TN-1106", "TN-1201", "TN-1202",
                                  "TN-2001", "TN-2004", "TN-2005", "TN-2007"})
        EXPECT_TRUE(known_code(code).has_value()) << code;
}

// Reads the source files as text at test time, so a new code written without a table entry fails
// here, with the code and the file in the message.
TEST(NodeCodes, EveryCodeInTheSourcesHasAnEntry) {
    // Any "TN-" and four digits written in the node's sources must be a code
    // the front end's table explains.
    const std::filesystem::path repo = std::filesystem::path(TOLVEK_TEST_DATA_DIR).parent_path().parent_path().parent_path();
    // The quotes are part of the pattern, so just complete string literals match and codes
    // mentioned in comments without quotes are passed over.
    const std::regex code(R"re("TN-[0-9]{4}")re");
    std::size_t seen = 0;
    for (const char* folder : {"core/src", "app/src"}) {
        if (!std::filesystem::is_directory(repo / folder)) continue;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(repo / folder)) {
            if (!entry.is_regular_file()) continue;
            // The regex iterator keeps iterators into this string, so it has to be a named
            // variable that lives through the inner loop.
            std::string text = read_file(entry.path());
            for (std::sregex_iterator it(text.begin(), text.end(), code), end; it != end; ++it) {
                // A match such as "TN-1004" is nine characters with its quotes. Taking seven from
                // position 1 leaves the bare code.
                std::string found = it->str().substr(1, 7);
                ++seen;
                EXPECT_NE(std::find(code_table_keys.begin(), code_table_keys.end(), found), code_table_keys.end())
                    << found << " in " << entry.path();
            }
        }
    }
    // Guards against a scan that finds nothing: with a wrong root both folders would be skipped
    // and the loop would pass without checking a single code.
    EXPECT_GE(seen, 61u);  // the list itself is among the sources
}

// Runs the tool as a separate process, with its folders set for that command alone. Nothing
// listens on the given gateway port, yet the tool has to exit with 0 and print the complete list,
// so a failing row is a result and not an error of the run.
TEST(DiagnosticsTool, SelfTestRunInAppMode) {
    ScratchDir dir;
    std::string command = "TOLVEK_NODE_CONFIG_DIR='" + (dir / "config").string() + "' TOLVEK_NODE_KEY_DIR='" +
                          (dir / "keys").string() + "' TOLVEK_NODE_KEY_BACKEND=file " + TOLVEK_DIAG_TOOL +
                          " selftest --gateway http://127.0.0.1:1 --gpu-program '' > '" +
                          (dir / "run.json").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto checks = nlohmann::json::parse(read_file(dir / "run.json"));
    ASSERT_EQ(checks.size(), 9u);
    std::vector<std::string> got;
    for (const auto& check : checks) {
        got.push_back(check["name"].get<std::string>());
        // Five members per row: name, status, detail, advice and code. The last two are written as
        // null when empty, so the count does not vary.
        EXPECT_EQ(check.size(), 5u);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"System", "Memory", "Disk", "GPU", "Machine ID", "Config folder",
                                             "Node key", "Gateway", "Clock"}));
}

// ---- node checks ---------------------------------------------------------------------------

const std::string sync_fix = "Turn on automatic time sync (Linux: timedatectl set-ntp true)";

// Skews are measured in milliseconds against bounds of 10 s and 30 s, and each bound belongs to
// the worse side. The text shows whole seconds rounded down, so 29'999 reads "29 s" and still
// warns, while 30'000 fails. Both directions use the same bounds and differ in the words ahead and
// behind.
TEST(NodeChecks, ClockAtAndBesideEachBound) {
    const u128 gateway = 1'781'690'000'000;
    struct Case {
        std::int64_t skew_ms;  // local minus gateway
        Row row;
    } cases[] = {
        {0, {CheckStatus::Pass, "in sync with the gateway", {}, {}}},
        {9'999, {CheckStatus::Pass, "in sync with the gateway", {}, {}}},
        {-9'999, {CheckStatus::Pass, "in sync with the gateway", {}, {}}},
        {10'000, {CheckStatus::Warn, "10 s ahead of the gateway", sync_fix, "TN-2007"}},
        {-10'000, {CheckStatus::Warn, "10 s behind the gateway", sync_fix, "TN-2007"}},
        {12'500, {CheckStatus::Warn, "12 s ahead of the gateway", sync_fix, "TN-2007"}},
        {29'999, {CheckStatus::Warn, "29 s ahead of the gateway", sync_fix, "TN-2007"}},
        {30'000, {CheckStatus::Fail, "30 s ahead of the gateway \u00b7 requests will be rejected", sync_fix, "TN-2007"}},
        {-45'200, {CheckStatus::Fail, "45 s behind the gateway \u00b7 requests will be rejected", sync_fix, "TN-2007"}},
    };
    for (const auto& c : cases) {
        // The type is unsigned, so a negative skew cannot be added directly. It is negated first
        // and then subtracted: -45'200 becomes gateway minus 45'200.
        u128 local = c.skew_ms >= 0 ? gateway + static_cast<u128>(c.skew_ms) : gateway - static_cast<u128>(-c.skew_ms);
        expect_row(check_clock(true, gateway, local), "Clock", c.row, std::to_string(c.skew_ms));
    }
    expect_row(check_clock(false, gateway, gateway), "Clock",
               {CheckStatus::Info, "not checked (gateway unreachable)", {}, {}}, "not answered");
    expect_row(check_clock(true, std::nullopt, gateway), "Clock",
               {CheckStatus::Warn, "the gateway sent no time \u00b7 cannot check the clock", {}, {}}, "no time");
    // A local clock before 1970 reads 0: far behind any gateway.
    EXPECT_EQ(check_clock(true, gateway, 0).status, CheckStatus::Fail);
}

// The node's checks against the loopback release server, whose Date header
// is set off the clock; the local clock reads the Date the server logged as
// sent plus the skew under test, so whole-second dates give exact skews.
struct SkewedGateway {
    test::ReleaseServer server;
    std::int64_t skew_ms = 0;
    FixedEnvironment env;

    WallClock clock() {
        // The function captures `this`, so it is valid while the struct stays in place. It has a
        // date to work from after the server has logged a request, and returns 0 when there is
        // none or it cannot be parsed.
        return [this]() -> u128 {
            auto seen = server.requests();
            if (seen.empty() || !seen.back()["date"].is_string()) return 0;
            auto date = parse_server_time(seen.back()["date"].get<std::string>());
            if (!date) return 0;
            return skew_ms >= 0 ? *date + static_cast<u128>(skew_ms) : *date - static_cast<u128>(-skew_ms);
        };
    }
    // Builds new checks for each call, while the server and its routes carry over, so a test can
    // change the route between runs. Without a node ID the probe is the one an unlinked machine
    // makes.
    GatewayChecks run(bool full = false) {
        StandardNodeSelfTests checks(env, clock());
        return checks.gateway(server.base_url(), std::nullopt, full);
    }
};

// Runs the clock rows end to end, from the Date header through parsing to the result. The server
// and local skews are opposite in sign: a server 12.5 s behind makes the local clock look 12.5 s
// ahead.
TEST(NodeChecks, GatewayAndClockOverTheSkewedReleaseServer) {
    struct Case {
        double server_skew_s;  // the server's Date against its clock
        std::int64_t local_skew_ms;
        Row clock;
    } cases[] = {
        {-12.5, 12'500, {CheckStatus::Warn, "12 s ahead of the gateway", sync_fix, "TN-2007"}},
        {45.2, -45'200, {CheckStatus::Fail, "45 s behind the gateway \u00b7 requests will be rejected", sync_fix,
                         "TN-2007"}},
        {-9.999, 9'999, {CheckStatus::Pass, "in sync with the gateway", {}, {}}},
        {9.999, -9'999, {CheckStatus::Pass, "in sync with the gateway", {}, {}}},
    };
    for (const auto& c : cases) {
        SkewedGateway gw;
        gw.skew_ms = c.local_skew_ms;
        gw.server.route("/v1/node-gateway/releases/latest", {{"status", 404}, {"body", "{}"},
                                                             {"date_skew_s", c.server_skew_s}});
        GatewayChecks out = gw.run();
        EXPECT_EQ(out.gateway.status, CheckStatus::Pass) << out.gateway.detail;
        EXPECT_TRUE(out.gateway.detail.starts_with(gw.server.base_url() + " answered HTTP 404 in "))
            << out.gateway.detail;
        expect_row(out.clock, "Clock", c.clock, std::to_string(c.local_skew_ms));
        // The update row is filled in full mode, and this run uses the default, which is off.
        EXPECT_FALSE(out.update.has_value());
    }
}

// Compares an error answer with no answer at all. The 503 leaves the gateway reachable with just
// the time unknown, while silence makes both the Gateway and the Clock row unusable.
TEST(NodeChecks, ServiceUnavailableWithoutDateAndASilentServer) {
    SkewedGateway gw;
    gw.server.route("/v1/node-gateway/releases/latest", {{"status", 503}, {"body", "down"}, {"no_date", true}});
    GatewayChecks out = gw.run();
    EXPECT_EQ(out.gateway.status, CheckStatus::Pass);
    EXPECT_TRUE(out.gateway.detail.starts_with(gw.server.base_url() + " answered HTTP 503 in ")) << out.gateway.detail;
    expect_row(out.clock, "Clock", {CheckStatus::Warn,
                                    "the gateway sent no time \u00b7 cannot check the clock", {}, {}}, "503");

    // A server that takes the request and never answers: the probe gives up
    // at its overall limit of 10 s and the gateway counts as unreachable.
    gw.server.route("/v1/node-gateway/releases/latest", {{"silent", true}});
    // A steady clock is used because a change of the system time during the wait would otherwise
    // spoil the measurement.
    auto started = std::chrono::steady_clock::now();
    out = gw.run();
    auto waited = std::chrono::steady_clock::now() - started;
    expect_row(out.gateway, "Gateway",
               {CheckStatus::Fail, out.gateway.detail,
                "Check the internet connection, firewall (outbound 443) and TOLVEK_GATEWAY_URL", "TN-2001"},
               "silent");
    EXPECT_TRUE(out.gateway.detail.starts_with("cannot reach " + gw.server.base_url() + ": ")) << out.gateway.detail;
    expect_row(out.clock, "Clock", {CheckStatus::Info, "not checked (gateway unreachable)", {}, {}}, "silent");
    // With the 10 s limit the wait must fall between 9 s and 15 s. The upper bound leaves room for
    // a slow machine, and the lower one shows that the probe really waited instead of failing
    // early for another reason.
    EXPECT_LT(waited, gateway_probe_timeout + std::chrono::seconds(5));
    EXPECT_GE(waited, gateway_probe_timeout - std::chrono::seconds(1));
}

// The first half feeds made-up probe results to the row function, the second reads releases
// through the real probe. Being older than the minimum is judged before being older than the
// latest: with 2.1.0 against 2.3.0 and 2.2.0, the result is a failure and not just a notice that
// an update exists.
TEST(NodeChecks, UpdateFromTheProbedRelease) {
    const std::string fix = "Docker: pull the new image and recreate the container. Server: download the new tolvek "
                            "command line tool from https://tolvek.net/downloads, check it with `tolvek verify-release`, "
                            "replace the binary and restart the node";
    auto release = [](std::string latest, std::string minimum) {
        return ReleaseInfo{std::move(latest), std::move(minimum), "stable", "https://x/y.AppImage", "ab", {}, {}, {}};
    };
    // A probe that got an answer, with or without a release in it. A 200 without one and a 404
    // give different texts: the first sent nothing usable, the second means nothing is published
    // for this platform.
    auto answered = [](std::uint16_t status, std::optional<ReleaseInfo> info) {
        return GatewayProbe{GatewayProbe::Answered{status, 5, std::nullopt, std::move(info)}};
    };
    struct Case {
        GatewayProbe probe;
        Row row;
    } cases[] = {
        {GatewayProbe{GatewayProbe::Refused{"x"}}, {CheckStatus::Info, "not checked (gateway unreachable)", {}, {}}},
        {GatewayProbe{GatewayProbe::Unreachable{"x"}}, {CheckStatus::Info, "not checked (gateway unreachable)", {}, {}}},
        {answered(200, {}), {CheckStatus::Info, "the gateway sent no release info", {}, {}}},
        {answered(404, {}), {CheckStatus::Info, "no release published for linux-x64 yet", {}, {}}},
        {answered(502, {}), {CheckStatus::Info, "not checked (gateway answered HTTP 502)", {}, {}}},
        {answered(200, release("2.3.0", "2.2.0")),
         {CheckStatus::Fail, "2.1.0 is older than the minimum 2.2.0 \u00b7 the network sends this machine no tasks", fix,
          "TN-2005"}},
        {answered(200, release("2.2.0", "2.0.0")),
         {CheckStatus::Warn, "2.2.0 is available \u00b7 this machine runs 2.1.0", fix, {}}},
        {answered(200, release("2.1.0", "2.1.0")), {CheckStatus::Pass, "2.1.0 is the latest stable release", {}, {}}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        expect_row(check_update("2.1.0", cases[i].probe), "Update", cases[i].row, std::to_string(i));
    }

    // Through the real probe: a release is read from a 200 answer, a body
    // past 64 KiB or a damaged one is no release.
    SkewedGateway gw;
    const std::string newer =
        R"({"latest":"2.4.1","minimum":"2.0.0","channel":"stable","download_url":"https://x/y","sha256":"ab"})";
    // The array gives successive answers, one per request, so the three runs below must stay in
    // this order. Spaces after a JSON value are legal, so the second body would parse if it were
    // read whole, and its size alone rules it out. The third lacks most members.
    gw.server.route("/v1/node-gateway/releases/latest",
                    nlohmann::json::array({{{"body", newer}},
                                           {{"body", newer + std::string(65'536, ' ')}},
                                           {{"body", R"({"latest":"2.4.1"})"}}}));
    // Full mode is required here, since the update member is empty otherwise and must not be
    // dereferenced. The running version in the text is the node's own and not set by this test, so
    // the expected text has to change along with it.
    EXPECT_EQ(gw.run(true).update->detail, "2.4.1 is available \u00b7 this machine runs 2.1.0");
    EXPECT_EQ(gw.run(true).update->detail, "the gateway sent no release info");
    EXPECT_EQ(gw.run(true).update->detail, "the gateway sent no release info");
}

// An absent key is no failure, since linking creates it, but it warns if the store would lose the
// key at a restart. Failures choose their advice by code, and an unknown code such as TN-9999 is
// reported as TN-1101 with the Docker advice.
TEST(NodeChecks, NodeKeyAndLinkRows) {
    using O = NodeKeyOutcome;
    const std::string docker_fix = "In Docker, mount a volume for the node data folder (see the Tolvek Node README)";
    struct KeyCase {
        O key;
        bool linked;
        bool keeps;
        Row row;
    } keys[] = {
        {O{O::Present{}}, true, true, {CheckStatus::Pass, "stored in the OS key store \u00b7 linked", {}, {}}},
        {O{O::Present{}}, false, true, {CheckStatus::Pass, "stored in the OS key store \u00b7 not linked yet", {}, {}}},
        {O{O::Absent{}}, false, true, {CheckStatus::Pass, "OS key store works \u00b7 `tolvek link` creates the key", {}, {}}},
        {O{O::Absent{}}, false, false,
         {CheckStatus::Warn,
          "OS key store works \u00b7 `tolvek link` creates the key \u00b7 the Linux kernel key store does not keep the "
          "key after a restart",
          "After this machine restarts, remove it in Tolvek App \u203a Fleet Desk and link it again", "TN-1104"}},
        {O{O::Failed{"TN-1105", "node key store /k: denied"}}, true, true,
         {CheckStatus::Fail, "node key store unavailable: node key store /k: denied",
          "Only the user running the node may read the key: chmod 700 on its folder, chmod 600 on the key file",
          "TN-1105"}},
        {O{O::Failed{"TN-1106", "node key store unavailable: locked"}}, false, true,
         {CheckStatus::Fail, "node key store unavailable: node key store unavailable: locked",
          "The key is in your desktop keyring: run the node in your desktop session with the keyring unlocked",
          "TN-1106"}},
        {O{O::Failed{"TN-1102", "the stored node key is damaged"}}, false, true,
         {CheckStatus::Fail, "node key store unavailable: the stored node key is damaged", docker_fix, "TN-1102"}},
        {O{O::Failed{"TN-9999", "x"}}, false, true,
         {CheckStatus::Fail, "node key store unavailable: x", docker_fix, "TN-1101"}},
    };
    for (std::size_t i = 0; i < std::size(keys); ++i) {
        expect_row(check_node_key(keys[i].key, keys[i].linked, keys[i].keeps), "Node key", keys[i].row,
                   std::to_string(i));
    }
    // The key state is judged before the node ID: if the store could not be read, the row says so
    // even though an ID is known. A node ID without a key is the one failing combination, and a
    // key without an ID just means not linked yet.
    expect_row(check_link(KeyState::Unknown, std::string("node-1")), "Link",
               {CheckStatus::Info, "not checked (no node key store)", {}, {}}, "store error");
    expect_row(check_link(KeyState::Present, std::string("node-1")), "Link",
               {CheckStatus::Pass, "linked \u00b7 node-1", {}, {}}, "linked");
    expect_row(check_link(KeyState::Absent, std::string("node-1")), "Link",
               {CheckStatus::Fail, "this machine has a node ID but no node key",
                "Remove this machine in Tolvek App \u203a Fleet Desk, then link it again with a new code", "TN-1103"},
               "no key");
    expect_row(check_link(KeyState::Present, std::nullopt), "Link",
               {CheckStatus::Info, "not linked yet",
                "Get a 6-digit code in Tolvek App \u203a Fleet Desk \u203a Add node, then run `tolvek link <code>`", {}},
               "not linked");
}

// The quoted path is meant to be pasted into a shell. A leading "~/" stays outside the quotes
// because a shell does not expand a tilde inside them. The rest is quoted, with backslashes before
// quotes, dollar signs, backticks and backslashes. "~user/x" is quoted whole, so it is taken
// literally.
TEST(NodeChecks, ShellPathAndHomeRedaction) {
    EXPECT_EQ(shell_path("~"), "~");
    EXPECT_EQ(shell_path("~/.config/tolvek-node"), "~/\".config/tolvek-node\"");
    EXPECT_EQ(shell_path("/srv/node data"), "\"/srv/node data\"");
    EXPECT_EQ(shell_path("/a/\"$b`\\c"), "\"/a/\\\"\\$b\\`\\\\c\"");
    EXPECT_EQ(shell_path("~user/x"), "\"~user/x\"");
    // The home path is replaced wherever its text occurs, several times if needed, as "aaaa"
    // becoming "~~" shows. A home of "/" is left alone, since replacing it would turn every
    // separator into a tilde.
    EXPECT_EQ(redact_home("/home/ana/x and /home/anabel", std::string("/home/ana")), "~/x and ~bel");
    EXPECT_EQ(redact_home("/x", std::string("/")), "/x");
    EXPECT_EQ(redact_home("/x", std::nullopt), "/x");
    EXPECT_EQ(redact_home("aaaa", std::string("aa")), "~~");
}

// A home folder of its own, so that nothing outside the test changes.
struct FolderFixture {
    ScratchDir home;
    std::optional<std::string> home_text() const { return home.path().string(); }
    // Joins the two steps the check is made of: the write test on disk, then the row built from
    // its result. Both get the same home text, so paths are shortened alike in the reason and in
    // the row.
    SelfCheck check(const std::filesystem::path& folder) const {
        return check_config_folder(folder, check_folder_writable(folder, home_text()), home_text());
    }
};

// Builds the expected advice for a folder as it is shown to the user. The path appears twice,
// plainly in the sentence and quoted for the shell inside the command.
std::string ownership_fix(const std::string& shown) {
    return "Give your user ownership of " + shown + " (for example: sudo chown -R \"$USER\" " + shell_path(shown) +
           "), or remove it and run again without sudo";
}

// Tries folders in different states under a scratch home. A missing folder is judged by its
// nearest existing ancestor and is not created by the check, and the listings after each passing
// case confirm that the test file is removed.
TEST(NodeChecks, ConfigFolderWriteTest) {
    FolderFixture f;
    // Missing under a writable home: the test runs in the home and leaves nothing.
    expect_row(f.check(f.home / ".config/tolvek-node"), "Config folder",
               {CheckStatus::Pass, "~/.config/tolvek-node", {}, {}}, "missing");
    EXPECT_EQ(test::folder_entries(f.home.path()), std::vector<std::string>{});
    // Existing: the probe file is gone again.
    std::filesystem::create_directories(f.home / "cfg");
    expect_row(f.check(f.home / "cfg"), "Config folder", {CheckStatus::Pass, "~/cfg", {}, {}}, "existing");
    EXPECT_EQ(test::folder_entries(f.home / "cfg"), std::vector<std::string>{});

    // The nearest existing ancestor is a file: its own path, home not replaced.
    write_file(f.home / "plain", "x");
    expect_row(f.check(f.home / "plain/tolvek-node/deeper"), "Config folder",
               {CheckStatus::Fail,
                "~/plain/tolvek-node/deeper is not writable \u00b7 " + (f.home / "plain").string() + " is not a folder",
                ownership_fix("~/plain/tolvek-node/deeper"), "TN-1202"},
               "parent is a file");
    expect_row(f.check(f.home / "plain"), "Config folder",
               {CheckStatus::Fail, "~/plain is not writable \u00b7 it exists but is not a folder", ownership_fix("~/plain"),
                "TN-1202"},
               "folder is a file");
    expect_row(check_config_folder(std::nullopt, {}, f.home_text()), "Config folder",
               {CheckStatus::Fail, "no home folder", "Run Tolvek Node as a normal user with a home folder", "TN-1201"},
               "no folder");
    // A folder outside the home is quoted whole in the fix.
    EXPECT_EQ(check_config_folder(std::filesystem::path("/srv/node data"), std::unexpected(std::string("e")), {}).fix,
              ownership_fix("/srv/node data"));
    // Spells the advice out once in full. The helper uses the same quoting function as the code
    // under test, so an error in that function would otherwise appear on both sides and go
    // unnoticed.
    EXPECT_EQ(ownership_fix("/srv/node data"),
              "Give your user ownership of /srv/node data (for example: sudo chown -R \"$USER\" \"/srv/node data\"), "
              "or remove it and run again without sudo");
}

// Replaces the random numbers with 1, 2, 3 and so on, which makes the file names predictable. All
// four names are then taken in advance to see how many attempts are made.
TEST(NodeChecks, WriteTestRetriesTakenNamesFourTimes) {
    ScratchDir dir;
    const std::string pid = std::to_string(::getpid());
    auto name = [&](std::uint64_t n) {
        // Sixteen hexadecimal digits and the terminating zero. The process ID in front must be
        // this process's own, since the write test runs in the same process.
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(n));
        return ".tolvek-write-test-" + pid + "-" + hex;
    };
    for (std::uint64_t n = 1; n <= 4; ++n) write_file(dir / name(n), "taken");
    std::uint64_t next = 0;
    // Captures `next` by reference, so afterwards it holds the number of names asked for, which is
    // how the limit of four attempts is seen.
    auto counting = [&] { return ++next; };
    EXPECT_EQ(folder_write_test(dir.path(), counting), std::unexpected(std::string("could not create a test file")));
    EXPECT_EQ(next, 4u);
    // A fifth number is free: the fifth name would be tried only on a fifth attempt.
    std::filesystem::remove(dir / name(4));
    // The counter starts over, so numbers 1 to 3 are still taken and the fourth attempt gets the
    // name just freed. Three files remain afterwards: the write test removed its own file and left
    // the taken ones alone.
    next = 0;
    EXPECT_TRUE(folder_write_test(dir.path(), counting).has_value());
    EXPECT_EQ(test::folder_entries(dir.path()).size(), 3u);
    // The real random source gives a fresh name.
    EXPECT_TRUE(folder_write_test(dir.path()).has_value());
    EXPECT_EQ(test::folder_entries(dir.path()).size(), 3u);
    // A missing folder reports the system's own error text, not the message about taken names, so
    // just a name that is in use leads to another attempt.
    EXPECT_EQ(folder_write_test(dir / "missing"), std::unexpected(std::string(std::strerror(ENOENT))));
}

// A folder made by running the node under sudo, checked as a normal user.
TEST(NodeChecks, RootOwnedFolderCheckedAsAnUnprivilegedUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a root-owned folder and to switch to another user";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    ScratchDir home;
    // The other user must be able to enter the home folder to reach the one inside it. The mode is
    // set exactly, so the result does not depend on how the scratch folder was created.
    std::filesystem::permissions(home.path(), std::filesystem::perms(0755), std::filesystem::perm_options::replace);
    std::filesystem::create_directories(home / "tolvek-node");
    std::filesystem::permissions(home / "tolvek-node", std::filesystem::perms(0755),
                                 std::filesystem::perm_options::replace);
    auto run_as_nobody = [&](const std::string& folder) {
        // The output file lies in a folder the other user cannot write to. That works because the
        // calling shell opens it as root before setpriv switches the user. HOME is set for the
        // same command, so the tool can shorten paths to a tilde.
        std::string out = (home / "out.json").string();
        std::string command = "HOME='" + home.path().string() +
                              "' /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " + TOLVEK_DIAG_TOOL +
                              " config-folder '" + folder + "' > '" + out + "'";
        // EXPECT is needed here because ASSERT returns without a value and does not compile in a
        // lambda that returns one.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return nlohmann::json::parse(read_file(out));
    };
    // The expected reason comes from the same system text as the real error, so the comparison
    // does not depend on its exact wording.
    const std::string denied = std::strerror(EACCES);
    auto check = run_as_nobody((home / "tolvek-node").string());
    EXPECT_EQ(check["status"], "fail");
    EXPECT_EQ(check["detail"], "~/tolvek-node is not writable \u00b7 " + denied);
    EXPECT_EQ(check["fix"], "Give your user ownership of ~/tolvek-node (for example: sudo chown -R \"$USER\" "
                            "~/\"tolvek-node\"), or remove it and run again without sudo");
    EXPECT_EQ(check["code"], "TN-1202");
    // A folder still to be made inside it cannot be created there.
    check = run_as_nobody((home / "tolvek-node/sub").string());
    EXPECT_EQ(check["detail"], "~/tolvek-node/sub is not writable \u00b7 cannot be created in ~/tolvek-node \u00b7 " + denied);
    EXPECT_EQ(check["code"], "TN-1202");
    // Neither attempt may leave a test file or the new folder behind.
    EXPECT_EQ(test::folder_entries(home / "tolvek-node"), std::vector<std::string>{});
}

}  // namespace
}  // namespace tolvek
