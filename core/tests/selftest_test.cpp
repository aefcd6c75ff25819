// The self-tests: the machine checks at and beside their thresholds, the GPU
// label sources over fixture trees, the engine's order in each mode, the node
// key codes through the real key store, the gateway probe against a loopback
// server, and the node error code list.
#include "selftest.hpp"

#include "node_codes.hpp"

#include "support/python_reference.hpp"
#include "support/scratch.hpp"
#include "support/test_gateway.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <sstream>

namespace tolvek {
namespace {

using test::ScratchDir;
using test::read_file;
using test::write_file;

constexpr std::string_view dot = " \u00b7 ";

std::string json_of(const SelfCheck& check) {
    json::Writer out;
    write_self_check(out, check);
    return out.take();
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct Row {
    CheckStatus status;
    std::string detail;
    std::optional<std::string> fix;
    std::optional<std::string_view> code;
};

void expect_row(const SelfCheck& check, std::string_view name, const Row& row, const std::string& what) {
    EXPECT_EQ(check.name, name) << what;
    EXPECT_EQ(check.status, row.status) << what;
    EXPECT_EQ(check.detail, row.detail) << what;
    EXPECT_EQ(check.fix, row.fix) << what;
    EXPECT_EQ(check.code, row.code) << what;
}

TEST(MachineChecks, GbFigureMatchesTheReference) {
    const std::vector<std::uint64_t> counts = {0,           1,           268435456,   805306368,   1073741824,
                                               2147483647,  2147483648,  3000000000,  3758096383,  7516192767,
                                               7516192768,  15032385535, 15032385536, 16303272ULL * 1024,
                                               1099511627776ULL, 18446744073709551615ULL};
    ScratchDir dir;
    std::vector<std::string> args = {"gb", (dir / "gb.txt").string()};
    for (auto n : counts) args.push_back(std::to_string(n));
    ASSERT_EQ(test::run_python_reference("hardware_ref.py", args), 0);
    auto expected = split_lines(read_file(dir / "gb.txt"));
    ASSERT_EQ(expected.size(), counts.size());
    for (std::size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(gb_figure(counts[i]), expected[i]) << counts[i];
    // Two the texts below rest on.
    EXPECT_EQ(gb_figure(15032385536), "14.0 GB");
    EXPECT_EQ(gb_figure(7516192767), "7.0 GB");
}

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
    for (const auto& c : cases) {
        expect_row(check_memory(c.bytes, c.full), "Memory", c.row,
                   (c.bytes ? std::to_string(*c.bytes) : "none") + (c.full ? " full" : ""));
    }
}

TEST(MachineChecks, DiskCpuVersionSystemAndMachineId) {
    const std::string disk_fix = "Free up at least 2.0 GB for task packages and models";
    expect_row(check_disk(std::nullopt), "Disk", {CheckStatus::Info, "not checked on this system", {}, {}}, "none");
    expect_row(check_disk(2147483648), "Disk", {CheckStatus::Pass, "2.0 GB free", {}, {}}, "at bound");
    expect_row(check_disk(2147483647), "Disk", {CheckStatus::Warn, "2.0 GB free", disk_fix, "TN-1008"}, "below");
    expect_row(check_disk(0), "Disk", {CheckStatus::Warn, "0.0 GB free", disk_fix, "TN-1008"}, "empty");

    const std::string cpu_fix = "Tasks may run slowly with fewer than 4 CPU threads";
    expect_row(check_cpu(std::nullopt, "X"), "CPU", {CheckStatus::Info, "not checked on this system", {}, {}}, "none");
    expect_row(check_cpu(3, std::nullopt), "CPU", {CheckStatus::Warn, "3 threads", cpu_fix, "TN-1010"}, "3");
    expect_row(check_cpu(4, "Ryzen"), "CPU", {CheckStatus::Pass, "4 threads \u00b7 Ryzen", {}, {}}, "4");
    expect_row(check_cpu(1, "Atom"), "CPU", {CheckStatus::Warn, "1 threads \u00b7 Atom", cpu_fix, "TN-1010"}, "1");

    expect_row(check_version("2.1.0", "production", true), "Version",
               {CheckStatus::Pass, "2.1.0 \u00b7 production build", {}, {}}, "release");
    expect_row(check_version("2.1.0", "development", true), "Version",
               {CheckStatus::Warn, "2.1.0 \u00b7 development build \u00b7 not a Tolvek release",
                "For testing only \u00b7 install Tolvek Node from https://tolvek.net/downloads", {}},
               "development");
    expect_row(check_version("2.1.0", "development", false), "Version",
               {CheckStatus::Pass, "2.1.0 \u00b7 development build", {}, {}}, "development, no warning");

    expect_row(check_system("linux", "x86_64", "linux-x64", "Ubuntu 24.04 LTS"), "System",
               {CheckStatus::Pass, "linux-x64 \u00b7 Ubuntu 24.04 LTS", {}, {}}, "tag and name");
    expect_row(check_system("linux", "x86_64", "linux-x64", std::nullopt), "System",
               {CheckStatus::Pass, "linux-x64", {}, {}}, "tag only");
    expect_row(check_system("linux", "riscv64", std::nullopt, "Debian"), "System",
               {CheckStatus::Fail, "linux riscv64 \u00b7 Debian is not supported",
                "Tolvek Node runs on Windows 10/11 x64, macOS 13+ on Apple Silicon and Ubuntu 22.04+ x64", "TN-1004"},
               "no tag");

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

TEST(MachineChecks, GpuLabelSources) {
    const std::string proprietary =
        "NVRM version: NVIDIA UNIX x86_64 Kernel Module  535.104.05  Sat Aug 19 01:15:15 UTC 2023\n"
        "GCC version:  gcc version 12.2.0 (Debian 12.2.0-14)\n";
    const std::string open_module =
        "NVRM version: NVIDIA UNIX Open Kernel Module for x86_64  550.54.14  Release Build  "
        "(dvs-builder@U16-I3-B03-4-3)  Thu Feb 22 01:25:25 UTC 2024\n";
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
        GpuProbe probe{.programs = {(root / "no-such-tool").string()}};
        if (c.tool_rows) {
            write_file(root / "tool.csv", *c.tool_rows);
            write_file(root / "nvidia-smi", "#!/bin/sh\ncat '" + (root / "tool.csv").string() + "'\n", 0755);
            probe.programs = {(root / "nvidia-smi").string()};
        }
        if (c.version_file) {
            std::filesystem::create_directories(root / "proc/driver/nvidia");
            write_file(root / "proc/driver/nvidia/version", *c.version_file);
        }
        if (!c.dri.empty()) {
            std::filesystem::create_directories(root / "dev/dri");
            for (const auto& name : c.dri) write_file(root / "dev/dri" / name, "");
        }
        RootedSystemFacts facts(root.path(), 4);
        expect_row(check_gpu(facts, probe), "GPU", {CheckStatus::Info, c.detail, {}, {}}, c.what);
    }
}

// Node checks that record what the engine gave them.
class RecordingNodeChecks final : public NodeSelfTests {
public:
    std::vector<std::string> calls;
    SelfCheck config_folder(const std::optional<std::filesystem::path>& folder) override {
        calls.push_back("config_folder " + (folder ? folder->string() : std::string("none")));
        return {"Config folder", CheckStatus::Pass, "ok", {}, {}};
    }
    SelfCheck node_key(const NodeKeyOutcome& key, bool linked, bool keeps) override {
        std::string kind = std::holds_alternative<NodeKeyOutcome::Present>(key.value)  ? "present"
                           : std::holds_alternative<NodeKeyOutcome::Absent>(key.value) ? "absent"
                                                                                       : "failed";
        calls.push_back("node_key " + kind + (linked ? " linked" : "") + (keeps ? " keeps" : ""));
        last_key = key;
        return {"Node key", CheckStatus::Pass, kind, {}, {}};
    }
    SelfCheck link(KeyState key, const std::optional<std::string>& node_id) override {
        calls.push_back("link " + std::to_string(static_cast<int>(key)) + " " + node_id.value_or("none"));
        return {"Link", CheckStatus::Info, "", {}, {}};
    }
    GatewayChecks gateway(const std::string& url, const std::optional<std::string>& node_id, bool full) override {
        calls.push_back("gateway " + url + " " + node_id.value_or("none") + (full ? " full" : ""));
        GatewayChecks out{{"Gateway", CheckStatus::Pass, "", {}, {}}, {"Clock", CheckStatus::Pass, "", {}, {}}, {}};
        if (full) out.update = SelfCheck{"Update", CheckStatus::Pass, "", {}, {}};
        return out;
    }
    std::optional<NodeKeyOutcome> last_key;
};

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

    EngineFixture() {
        env.set("HOME", home.path().string());
        env.set("TOLVEK_NODE_CONFIG_DIR", (home / "config").string());
        env.set("TOLVEK_NODE_KEY_DIR", (home / "keys").string());
        env.set("TOLVEK_NODE_KEY_BACKEND", "file");
    }
    SelfTestSources sources() { return {.facts = &facts, .env = &env, .gpu = {.programs = {}}, .node = &node}; }
};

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
        if (c.ephemeral) {
            auto key = std::find_if(checks.begin(), checks.end(), [](const auto& x) { return x.name == "Node key"; });
            ASSERT_NE(key, checks.end());
            expect_row(*key, "Node key", {CheckStatus::Info, "in memory only (--ephemeral)", {}, {}}, "ephemeral");
            EXPECT_EQ(json_of(*key),
                      R"j({"name":"Node key","status":"info","detail":"in memory only (--ephemeral)","fix":null,"code":null})j");
        }
    }
}

TEST(SelfTestEngine, FeedsEachCheckItsFacts) {
    EngineFixture f;
    std::filesystem::create_directories(f.root / "etc");
    std::filesystem::create_directories(f.root / "proc");
    write_file(f.root / "etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    write_file(f.root / "etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    write_file(f.root / "proc/meminfo", "MemTotal: 3000000 kB\n");
    write_file(f.root / "proc/cpuinfo", "model name\t: Test CPU\n");
    std::filesystem::create_directories(f.home / "config");
    write_file(f.home / "config/profile-node.json", R"({"node_id":"node-42"})");

    auto checks = run_self_tests("https://gw.example/", false, true, f.sources());
    ASSERT_EQ(checks.size(), 13u);
    EXPECT_EQ(checks[1].detail, "linux-x64 \u00b7 Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(checks[2].detail, "8 threads \u00b7 Test CPU");
    EXPECT_EQ(checks[3].status, CheckStatus::Fail);  // 2.9 GB in full mode
    EXPECT_EQ(checks[3].detail, "2.9 GB total \u00b7 below the 8 GB minimum");
    EXPECT_EQ(checks[4].status, CheckStatus::Pass) << checks[4].detail;  // measured on the configuration folder
    EXPECT_EQ(checks[5].detail, "none found \u00b7 this machine takes CPU tasks");
    EXPECT_EQ(checks[6].detail, "found");
    EXPECT_EQ(f.node.calls,
              (std::vector<std::string>{"config_folder " + (f.home / "config").string(), "node_key absent linked keeps",
                                        "link 1 node-42", "gateway https://gw.example/ node-42 full"}));

    // App mode sends no node id; a machine without os-release shows the tag alone.
    std::filesystem::remove(f.root / "etc/os-release");
    f.node.calls.clear();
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

TEST(SelfTestEngine, MachineIdOverFixtureTrees) {
    const std::string id = "0123456789abcdef0123456789abcdef\n";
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
            std::filesystem::create_directories((f.root / path).parent_path());
            write_file(f.root / path, content);
        }
        auto checks = run_self_tests("https://gw.example", false, false, f.sources());
        ASSERT_EQ(checks.size(), 9u);
        EXPECT_EQ(checks[4].detail, c.detail) << c.what;
        EXPECT_EQ(checks[4].code, c.code) << c.what;
    }
}

TEST(SelfTestEngine, NodeKeyCodesComeFromTheKeyStoreErrorKind) {
    struct Case {
        const char* what;
        std::function<void(EngineFixture&)> prepare;
        std::string_view code;
    } cases[] = {
        {"damaged key file",
         [](EngineFixture& f) {
             std::filesystem::create_directories(f.home / "keys");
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
             write_file(f.home / "elsewhere.key", std::string(32, 'k'));
             std::filesystem::create_symlink(f.home / "elsewhere.key", f.home / "keys/node-node.key");
         },
         "TN-1105"},
    };
    for (const auto& c : cases) {
        EngineFixture f;
        c.prepare(f);
        run_self_tests("https://gw.example", false, false, f.sources());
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

TEST(SelfTestEngine, AppRunThroughTheShippedChecks) {
    // The real node checks against a loopback gateway that answers 503
    // without a date: Gateway passes, Clock warns.
    test::TestGateway gateway;
    gateway.queue("GET", "/v1/node-gateway/releases/latest", test::Reply::json(503, R"({"code":"down"})"));
    EngineFixture f;
    SelfTestSources sources = f.sources();
    sources.node = nullptr;
    const std::string url = gateway.base_url() + "//";
    auto checks = run_self_tests(url, false, false, sources);
    ASSERT_EQ(checks.size(), 9u);
    expect_row(checks[7], "Gateway", {CheckStatus::Pass, checks[7].detail, {}, {}}, "gateway");
    EXPECT_TRUE(checks[7].detail.starts_with(url + " answered HTTP 503 in ")) << checks[7].detail;
    expect_row(checks[8], "Clock",
               {CheckStatus::Warn, "the gateway sent no time \u00b7 cannot check the clock", {}, {}}, "clock");
    expect_row(checks[6], "Node key",
               {CheckStatus::Pass, "OS key store works \u00b7 `tolvek link` creates the key", {}, {}}, "node key");
    EXPECT_EQ(checks[5].status, CheckStatus::Pass) << checks[5].detail;
    EXPECT_EQ(checks[5].detail, "~/config");

    auto seen = gateway.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v1/node-gateway/releases/latest?platform=linux-x64");
    ASSERT_NE(seen[0].header("accept"), nullptr);
    EXPECT_EQ(*seen[0].header("accept"), "application/json");
    EXPECT_EQ(seen[0].header("user-agent"), nullptr);
    EXPECT_EQ(seen[0].header("Tolvek-Node-Id"), nullptr);
    EXPECT_EQ(seen[0].signature, test::SignatureVerdict::Absent);
}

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

TEST(SelfCheckJson, MembersInOrderWithNulls) {
    EXPECT_EQ(json_of({"Disk", CheckStatus::Warn, "1.0 GB free", "Free \"it\"", "TN-1008"}),
              R"({"name":"Disk","status":"warn","detail":"1.0 GB free","fix":"Free \"it\"","code":"TN-1008"})");
    EXPECT_EQ(json_of({"GPU", CheckStatus::Info, "x", {}, {}}),
              R"({"name":"GPU","status":"info","detail":"x","fix":null,"code":null})");
    EXPECT_EQ(check_status_name(CheckStatus::Pass), "pass");
    EXPECT_EQ(check_status_name(CheckStatus::Fail), "fail");
}

TEST(NodeCodes, ListAndTableMatchTheReference) {
    ScratchDir dir;
    ASSERT_EQ(test::run_python_reference("hardware_ref.py", {"codes", (dir / "codes.txt").string()}), 0);
    auto lines = split_lines(read_file(dir / "codes.txt"));
    ASSERT_EQ(lines.size(), 59u + 1 + 61);
    for (std::size_t i = 0; i < 59; ++i) EXPECT_EQ(known_codes[i], lines[i]) << i;
    for (std::size_t i = 0; i < 61; ++i) EXPECT_EQ(code_table_keys[i], lines[60 + i]) << i;

    // The diagnostics tool prints the same lists for the front end's check.
    std::string command = std::string(TOLVEK_DIAG_TOOL) + " codes > '" + (dir / "codes.json").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::string printed = read_file(dir / "codes.json");
    std::string expected = R"({"known_codes":[)";
    for (std::size_t i = 0; i < 59; ++i) expected += (i ? ",\"" : "\"") + lines[i] + "\"";
    expected += R"(],"code_table":[)";
    for (std::size_t i = 0; i < 61; ++i) expected += (i ? ",\"" : "\"") + lines[60 + i] + "\"";
    EXPECT_EQ(printed, expected + "]}\n");
}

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

TEST(NodeCodes, EveryCodeInTheSourcesHasAnEntry) {
    // Any "TN-" and four digits written in the node's sources must be a code
    // the front end's table explains.
    const std::filesystem::path repo = std::filesystem::path(TOLVEK_TEST_DATA_DIR).parent_path().parent_path().parent_path();
    const std::regex code(R"re("TN-[0-9]{4}")re");
    std::size_t seen = 0;
    for (const char* folder : {"core/src", "app/src"}) {
        if (!std::filesystem::is_directory(repo / folder)) continue;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(repo / folder)) {
            if (!entry.is_regular_file()) continue;
            std::string text = read_file(entry.path());
            for (std::sregex_iterator it(text.begin(), text.end(), code), end; it != end; ++it) {
                std::string found = it->str().substr(1, 7);
                ++seen;
                EXPECT_NE(std::find(code_table_keys.begin(), code_table_keys.end(), found), code_table_keys.end())
                    << found << " in " << entry.path();
            }
        }
    }
    EXPECT_GE(seen, 61u);  // the list itself is among the sources
}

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
        EXPECT_EQ(check.size(), 5u);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"System", "Memory", "Disk", "GPU", "Machine ID", "Config folder",
                                             "Node key", "Gateway", "Clock"}));
}

}  // namespace
}  // namespace tolvek
