// Hardware facts: the system-file readers, the free disk space, the usable
// processors over fixture trees and on this machine, the NVIDIA tool probe
// with fake tools (CSV, failures, hangs), and the summary's JSON form.
#include "hardware.hpp"

#include "environment.hpp"
#include "machine.hpp"

#include "support/python_reference.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>

#include <sys/stat.h>

#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvek {
namespace {

using test::ScratchDir;
using test::read_file;
using test::write_file;

// Feeds fixed texts, fixture folders and small shell scripts to the hardware probes and compares
// the answers with expected values or JSON text. The text parsers run over tables of input and
// result. Probes that read system files get a RootedSystemFacts over a ScratchDir, so
// "etc/os-release" comes from the fixture and not from the machine. The GPU tests write scripts
// with fake_tool, hand their paths over as the programs of list_nvidia_gpus and mostly compare the
// list through gpus_json. They then call expect_no_children, which looks at the whole process, so
// a child left by another test would fail them too.
const std::string data_dir = std::string(TOLVEK_TEST_DATA_DIR) + "/hardware";

// Comparing the list as JSON text checks values, nulls, number format and member order in a single
// comparison.
std::string gpus_json(const std::vector<GpuInfo>& gpus) {
    json::Writer out;
    write_gpu_list(out, gpus);
    return out.take();
}

// A fake NVIDIA tool: checks that it got exactly the two query arguments
// (else exits with 3), then runs `body`.
std::string fake_tool(const ScratchDir& dir, const std::string& name, const std::string& body) {
    std::string path = (dir / name).string();
    // The argument checks stand before the body, so a probe that passes other arguments gets exit
    // status 3 and no row. The single quotes keep the shell from expanding the expected arguments,
    // and mode 0755 lets the script be started as a program. Calling this again with the same name
    // replaces the script.
    write_file(path,
               "#!/bin/sh\n"
               "[ \"$#\" = 2 ] || exit 3\n"
               "[ \"$1\" = '" + std::string(nvidia_query_argument) + "' ] || exit 3\n"
               "[ \"$2\" = '" + std::string(nvidia_format_argument) + "' ] || exit 3\n" + body + "\n",
               0755);
    return path;
}

// No child of this process is left, ended or not.
void expect_no_children() {
    // WNOHANG keeps the check from blocking on a child that still runs. A result of 0 would mean
    // such a child, a positive one a child that ended but was not collected; -1 with ECHILD means
    // there is none. Clearing errno first keeps an old value from passing the test.
    int status = 0;
    errno = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// The key must start the line in exactly this case, and the first such line decides even when its
// value is empty. White space and double quotes are stripped from both ends, then at most 80
// characters are kept. The cap counts characters, not bytes: 79 letters and two "é" are 81
// characters, and the 80 kept take 81 bytes. A cap of 80 bytes would cut the first "é" in half.
TEST(HardwareReaders, OsPrettyName) {
    struct Case {
        std::string text;
        std::optional<std::string> name;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME=Ubuntu 24.04 LTS", "Ubuntu 24.04 LTS"},  // no quotes, no final line feed
        {"PRETTY_NAME=\"Fedora\"\r\nPRETTY_NAME=\"Later\"\n", "Fedora"},  // first line only, CR dropped
        {"PRETTY_NAME=\"\"\nPRETTY_NAME=\"Later\"\n", std::nullopt},     // an empty first one ends the search
        {"PRETTY_NAME=  \"\" \"  \n", std::nullopt},                        // only quotes and white space
        {"PRETTY_NAME=''\n", "''"},                                         // single quotes stay
        {"PRETTY_NAME=' Arch '\n", "' Arch '"},
        {"PRETTY_NAME=\"\"\"Gentoo\\\"\n", "Gentoo\\"},                     // any number of quotes, backslash stays
        {"PRETTY_NAME= \" Alpine Linux v3.19 \" \n", "Alpine Linux v3.19"},
        {" PRETTY_NAME=\"Indented\"\n", std::nullopt},
        {"pretty_name=\"lower\"\n", std::nullopt},
        {"NAME=\"Debian\"\n", std::nullopt},
        {"", std::nullopt},
        {"PRETTY_NAME=" + std::string(79, 'a') + "\xc3\xa9\xc3\xa9", std::string(79, 'a') + "\xc3\xa9"},
        {"PRETTY_NAME=" + std::string(100, 'x'), std::string(80, 'x')},
    };
    for (const auto& c : cases) EXPECT_EQ(os_pretty_name(c.text), c.name) << c.text;
}

// The first line whose key is "model name" decides, so a missing colon or a blank value there ends
// the search although a later line has a name. The value starts after the first colon, which is
// why "a: b" keeps its own colon. As with the system name, 80 characters are the most that is
// kept.
TEST(HardwareReaders, CpuModelName) {
    struct Case {
        std::string text;
        std::optional<std::string> model;
    } cases[] = {
        {"processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7-9700K CPU @ 3.60GHz\n"
         "model name\t: second\n",
         "Intel(R) Core(TM) i7-9700K CPU @ 3.60GHz"},
        {"model name: a: b\n", "a: b"},                                // after the first colon
        {"model name\t no colon\nmodel name\t: later\n", std::nullopt},  // the first line decides
        {"model name\t:   \nmodel name\t: later\n", std::nullopt},
        {"model\t\t: 158\n", std::nullopt},
        {"Model name\t: upper\n", std::nullopt},
        {"model name\t: " + std::string(90, 'c'), std::string(80, 'c')},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cpu_model_name(c.text), c.model) << c.text;
}

// The number is taken as units of 1024 bytes whatever unit follows it, so "5 MB" gives 5 * 1024 =
// 5120. White space must follow the colon, and a single plus sign is accepted. The largest value
// that fits is 18014398509481983, which is 2^54 - 1: times 1024 it is 2^64 - 1024. One more would
// give 2^64, so the answer is none and not a wrapped number.
TEST(HardwareReaders, MemTotalBytes) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> bytes;
    } cases[] = {
        {"MemTotal:       16303272 kB\nMemFree:         1234 kB\n", 16303272ull * 1024},
        {"MemFree: 1 kB\nMemTotal: 2 kB\nMemTotal: 3 kB\n", 2048},
        {"MemTotal:\t+7 kB\n", 7168},
        {"MemTotal: 5\n", 5120},                         // the unit is not examined
        {"MemTotal: 5 MB\n", 5120},
        {"MemTotal:16303272 kB\n", std::nullopt},        // glued to the colon
        {"MemTotal: -5 kB\n", std::nullopt},
        {"MemTotal: 5x kB\n", std::nullopt},
        {"MemTotal: ++5 kB\n", std::nullopt},
        {"MemTotal:\n", std::nullopt},
        {"MemTotal: 18014398509481983 kB\n", 18014398509481983ull * 1024},  // the largest that fits
        {"MemTotal: 18014398509481984 kB\n", std::nullopt},                 // times 1024 overflows
        {"MemTotal: 99999999999999999999 kB\n", std::nullopt},
        {"MemTotal : 5 kB\n", std::nullopt},
        {" MemTotal: 5 kB\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(mem_total_bytes(c.text), c.bytes) << c.text;
}

TEST(HardwareFacts, FreeDiskBytesWalksUpToAnExistingFolder) {
    ScratchDir dir;
    struct statvfs vfs{};
    // The same system call on the scratch folder gives the figure to compare with. The free count
    // used is f_bavail, the blocks open to ordinary users, in units of f_frsize.
    ASSERT_EQ(::statvfs(dir.path().c_str(), &vfs), 0);
    auto here = free_disk_bytes(dir.path());
    ASSERT_TRUE(here.has_value());
    // Free space moves while other tests write; the same file system is close.
    auto expected = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    // The comparison is made in double because a difference of two unsigned numbers would wrap
    // when the second is larger. The tolerance is 64 MiB either way.
    EXPECT_NEAR(static_cast<double>(*here), static_cast<double>(expected), 64.0 * 1024 * 1024);

    // None of the three lower folders exists, so the walk has to climb to the scratch folder and
    // must report the same file system as above.
    auto deep = free_disk_bytes(dir / "not/yet/created");
    ASSERT_TRUE(deep.has_value());
    EXPECT_NEAR(static_cast<double>(*deep), static_cast<double>(expected), 64.0 * 1024 * 1024);

    // Below a regular file: its status cannot be read (ENOTDIR), the walk
    // goes on up to the file, whose file system answers.
    write_file(dir / "file", "x");
    EXPECT_TRUE(free_disk_bytes(dir / "file/child").has_value());

    // No part of this relative path exists, so the walk runs out of parents. The answer is then
    // none, not the free space of the current folder.
    EXPECT_EQ(free_disk_bytes("no-such-relative-folder-7f3a/child"), std::nullopt);
    EXPECT_EQ(free_disk_bytes(""), std::nullopt);
    // The length of 8 keeps the zero byte inside the string. A C call would stop there and look at
    // "/tmp/a", a different path, so a path with such a byte has to give no answer.
    EXPECT_EQ(free_disk_bytes(std::string("/tmp/a\0b", 8)), std::nullopt);
}

// A fixture tree with control-group files.
struct CgroupCase {
    const char* what;
    // Path and content of each file, with the paths relative to the fixture root. An empty list
    // leaves the root without control-group files.
    std::vector<std::pair<std::string, std::string>> files;
    // The processor count that the fixture reports as the affinity; 0 stands for unknown.
    unsigned affinity;
    unsigned cores;
};

// The expected count is the smaller of the affinity and the quota divided by the period, rounded
// down but at least 1. So 250000 / 100000 = 2.5 gives 2, and 50000 / 100000 = 0.5 gives 1. A quota
// of 16 CPUs under an affinity of 4 gives 4. Parent groups count as well: the worker group has no
// quota, but its parent allows 300000 / 100000 = 3, so 3 of 16 are usable.
TEST(HardwareFacts, UsableCoresFollowAffinityAndCgroupQuota) {
    const CgroupCase cases[] = {
        {"no control groups", {}, 8, 8},
        {"v2 without quota", {{"proc/self/cgroup", "0::/\n"}, {"sys/fs/cgroup/cpu.max", "max 100000\n"}}, 8, 8},
        {"v2 quota of 2.5 CPUs", {{"proc/self/cgroup", "0::/\n"}, {"sys/fs/cgroup/cpu.max", "250000 100000\n"}}, 8, 2},
        {"v2 quota below one CPU", {{"proc/self/cgroup", "0::/\n"}, {"sys/fs/cgroup/cpu.max", "50000 100000\n"}}, 8, 1},
        {"v2 quota above the affinity", {{"proc/self/cgroup", "0::/\n"}, {"sys/fs/cgroup/cpu.max", "1600000 100000"}}, 4, 4},
        {"v2 quota on a parent group",
         {{"proc/self/cgroup", "0::/app/worker\n"},
          {"sys/fs/cgroup/app/worker/cpu.max", "max 100000\n"},
          {"sys/fs/cgroup/app/cpu.max", "300000 100000\n"}},
         16, 3},
        {"v1 cpu controller",
         {{"proc/self/cgroup", "12:memory:/x\n4:cpu,cpuacct:/docker/abc\n"},
          {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "200000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
         8, 2},
        {"v1 without quota",
         {{"proc/self/cgroup", "4:cpu,cpuacct:/\n"},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         8, 8},
        {"zero period is no quota", {{"proc/self/cgroup", "0::/\n"}, {"sys/fs/cgroup/cpu.max", "100000 0\n"}}, 6, 6},
        {"affinity unknown", {}, 0, 1},
    };
    for (const auto& c : cases) {
        // A new root for each case keeps the control-group files of one case from limiting the
        // next.
        ScratchDir root;
        for (const auto& [path, content] : c.files) {
            std::filesystem::create_directories((root / path).parent_path());
            write_file(root / path, content);
        }
        RootedSystemFacts facts(root.path(), c.affinity);
        EXPECT_EQ(usable_cores(facts), c.cores) << c.what;
    }
}

TEST(HardwareFacts, UsableCoresOnThisMachineMatchNproc) {
    FILE* pipe = ::popen("nproc", "r");
    // Without a pipe the read below would work on a null pointer, so the test has to stop here.
    ASSERT_NE(pipe, nullptr);
    char buffer[32] = {};
    ASSERT_NE(std::fgets(buffer, sizeof buffer, pipe), nullptr);
    ::pclose(pipe);
    // The conversion stops at the line feed that fgets leaves in the buffer.
    std::uint64_t nproc = std::stoull(buffer);
    // nproc reads the affinity only; a control-group quota lowers ours.
    if (auto limit = cgroup_cpu_limit(real_system_facts())) nproc = std::min<std::uint64_t>(nproc, *limit);
    EXPECT_EQ(usable_cores(real_system_facts()), nproc);
    // Without facts of its own the summary has to describe this machine. The empty program list
    // keeps it from starting a GPU tool, which this check does not need.
    EXPECT_EQ(hardware_summary({.gpu = {.programs = {}}}).cores, nproc);
}

TEST(HardwareSummary, ReadsAFixtureTreeAndWritesEveryMemberInOrder) {
    ScratchDir root;
    ScratchDir config;
    std::filesystem::create_directories(root / "etc");
    std::filesystem::create_directories(root / "proc/self");
    write_file(root / "etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    write_file(root / "proc/cpuinfo", "model name\t: AMD Ryzen 9 \"7950X\"\n");
    write_file(root / "proc/meminfo", "MemTotal:       65536 kB\n");
    write_file(root / "proc/self/cgroup", "0::/\n");
    std::filesystem::create_directories(root / "sys/fs/cgroup");
    write_file(root / "sys/fs/cgroup/cpu.max", "300000 100000\n");
    // The affinity of 12 is above the quota of 300000 / 100000 = 3, so the 3 expected below shows
    // that the summary applies the control-group limit and does not just pass the affinity on.
    RootedSystemFacts facts(root.path(), 12);
    // The configuration folder is named but not created. The summary can report free space only by
    // walking up to the scratch folder that exists.
    FixedEnvironment env{{"TOLVEK_NODE_CONFIG_DIR", (config / "not-yet").string()}};

    HardwareSummary summary = hardware_summary({.facts = &facts, .env = &env, .gpu = {.programs = {}}});
    EXPECT_EQ(summary.os, "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(summary.cpu, "AMD Ryzen 9 \"7950X\"");
    EXPECT_EQ(summary.cores, 3u);
    // The fixture gives 65536 kB, and 65536 * 1024 is the 67108864 in the JSON text below.
    EXPECT_EQ(summary.ram_bytes, 65536u * 1024);
    ASSERT_TRUE(summary.disk_free_bytes.has_value());
    EXPECT_TRUE(summary.gpus.empty());

    // Free space differs from run to run, so a fixed number replaces it before the text is
    // compared. That the real value was found is checked above.
    summary.disk_free_bytes = 1234;
    json::Writer out;
    write_hardware_summary(out, summary);
    EXPECT_EQ(out.str(),
              R"j({"os":"Debian GNU/Linux 12 (bookworm)","cpu":"AMD Ryzen 9 \"7950X\"","cores":3,)j"
              R"j("ram_bytes":67108864,"disk_free_bytes":1234,"gpus":[]})j");
}

TEST(HardwareSummary, FallsBackWhenFactsAreMissing) {
    struct Case {
        const char* what;
        // None means that no os-release file is written at all, which is a different case from a
        // file without a usable name.
        std::optional<std::string> os_release;
    } cases[] = {
        {"no os-release", std::nullopt},
        {"no PRETTY_NAME", "NAME=Debian\n"},
        {"only quotes", "PRETTY_NAME=\" \"\n"},
        {"not UTF-8", "PRETTY_NAME=\"Deb\xff\"\n"},
    };
    for (const auto& c : cases) {
        ScratchDir root;
        if (c.os_release) {
            std::filesystem::create_directories(root / "etc");
            write_file(root / "etc/os-release", *c.os_release);
        }
        // An affinity of 0 with no control-group files gives the lowest count, hence "cores":1 in
        // the expected text. The other figures have no source in this root and become null.
        RootedSystemFacts facts(root.path(), 0);
        FixedEnvironment env;  // no configuration folder
        HardwareSummary summary = hardware_summary({.facts = &facts, .env = &env, .gpu = {.programs = {}}});
        json::Writer out;
        write_hardware_summary(out, summary);
        // The same text is expected for all four cases. A name with the byte 0xFF, which cannot
        // occur in UTF-8, is dropped whole, so it does not reach the JSON.
        EXPECT_EQ(out.str(),
                  R"({"os":"linux x86_64","cpu":null,"cores":1,"ram_bytes":null,"disk_free_bytes":null,"gpus":[]})")
            << c.what;
    }
}

// The system's own files are often links (Debian and Ubuntu link
// "/etc/os-release" to "../usr/lib/os-release"; some set-ups link the
// machine ID): the same content as a link and as a file gives the same
// answer, and what is not a regular file is absent without blocking.
TEST(SystemFiles, AreReadThroughLinksButNeverFromAFifoOrADevice) {
    struct Fact {
        // Written without a leading slash so that it can be joined to a scratch folder. The direct
        // read further down puts the slash back.
        const char* path;
        const char* content;
        // Runs the real reader of this fact and turns its answer into text. A missing value
        // becomes "(none)", and a missing system name becomes the summary's own fallback.
        std::function<std::string(const SystemFacts&)> answer;
    } facts[] = {
        {"etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
         [](const SystemFacts& f) {
             FixedEnvironment env;
             return hardware_summary({.facts = &f, .env = &env, .gpu = {.programs = {}}}).os;
         }},
        {"etc/machine-id", "0123456789abcdef0123456789abcdef\n",
         [](const SystemFacts& f) { return read_machine_id(f).value_or("(none)"); }},
        {"var/lib/dbus/machine-id", "fedcba9876543210fedcba9876543210\n",
         [](const SystemFacts& f) { return read_machine_id(f).value_or("(none)"); }},
        {"proc/meminfo", "MemTotal:       65536 kB\n",
         [](const SystemFacts& f) {
             FixedEnvironment env;
             auto ram = hardware_summary({.facts = &f, .env = &env, .gpu = {.programs = {}}}).ram_bytes;
             return ram ? std::to_string(*ram) : std::string("(none)");
         }},
    };
    for (const auto& fact : facts) {
        SCOPED_TRACE(fact.path);
        ScratchDir as_file;
        std::filesystem::create_directories((as_file / fact.path).parent_path());
        write_file(as_file / fact.path, fact.content);
        const std::string expected = fact.answer(RootedSystemFacts(as_file.path(), 1));
        // Both fallback texts are ruled out for the plain file first. Otherwise a reader that
        // found nothing would give the same fallback for file and link, and the comparison below
        // would pass.
        ASSERT_NE(expected, "(none)");
        ASSERT_NE(expected, "linux x86_64");

        // A relative link, as the distributions make it, and a chain of two.
        ScratchDir as_link;
        std::filesystem::create_directories((as_link / fact.path).parent_path());
        std::filesystem::create_directories(as_link / "usr/lib");
        write_file(as_link / "usr/lib/target", fact.content);
        // First half of the chain: "second" points to "target" by its absolute path, and the link
        // at the fact's own path then points to "second".
        std::filesystem::create_symlink(as_link / "usr/lib/target", as_link / "usr/lib/second");
        std::string up;
        // A relative link is resolved from the folder that holds it, so one "../" is needed for
        // each slash in the path. "etc/os-release" gets one; "var/lib/dbus/machine-id" gets three.
        for (char c : std::string(fact.path))
            if (c == '/') up += "../";
        std::filesystem::create_symlink(up + "usr/lib/second", as_link / fact.path);
        EXPECT_EQ(fact.answer(RootedSystemFacts(as_link.path(), 1)), expected);

        // A FIFO and a link to a device give the fallback at once.
        for (bool fifo : {true, false}) {
            ScratchDir odd;
            std::filesystem::create_directories((odd / fact.path).parent_path());
            // Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero never
            // reaches an end. A reader that did not look at the file type first would hang on
            // either.
            if (fifo)
                ASSERT_EQ(::mkfifo((odd / fact.path).c_str(), 0600), 0);
            else
                std::filesystem::create_symlink("/dev/zero", odd / fact.path);
            RootedSystemFacts odd_facts(odd.path(), 1);
            EXPECT_EQ(odd_facts.read_file(std::string("/") + fact.path), std::nullopt);
            EXPECT_NE(fact.answer(odd_facts), expected);
        }
    }
}

TEST(GpuProbe, CsvFixtureMatchesTheReference) {
    ScratchDir dir;
    const std::string csv = data_dir + "/nvidia_smi.csv";
    // The reference script reads the same CSV file and writes its own JSON, which the C++ parser
    // then has to match byte for byte.
    ASSERT_EQ(test::run_python_reference("hardware_ref.py", {"gpus", (dir / "expected.json").string(), csv}), 0);
    const std::string expected = read_file(dir / "expected.json");
    // The reference's view of the fixture, spelled out for the reader.
    EXPECT_NE(expected.find(R"({"index":1,"name":"NVIDIA A100-SXM4-80GB","vram_mb":81920,"vram_used_mb":null,)"
                            R"("driver":"550.54.14","temp_c":null,"util_pct":null,"power_w":null})"),
              std::string::npos);
    // A whole number of watts keeps its ".0" in the reference, and so it must in the C++ output.
    EXPECT_NE(expected.find(R"("power_w":72.0})"), std::string::npos);

    EXPECT_EQ(gpus_json(parse_nvidia_output(read_file(csv))), expected);

    // The same bytes now come through a child process and a pipe, so a difference here but not
    // above points to the running of the tool and not to the parser.
    std::string tool = fake_tool(dir, "nvidia-smi", "cat '" + csv + "'");
    EXPECT_EQ(gpus_json(list_nvidia_gpus({.programs = {tool}})), expected);
    expect_no_children();

    // The diagnostics tool prints the same line.
    std::string command = std::string(TOLVEK_DIAG_TOOL) + " gpus --gpu-program '" + tool + "' > '" +
                          (dir / "tool.json").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // The diagnostics tool ends its output with one line feed, which the reference file does not
    // have.
    EXPECT_EQ(read_file(dir / "tool.json"), expected + "\n");
}

// The fields come in the order of the JSON members, from index to power. Index and name are
// required, and without them the row is skipped; any other field that is missing or unreadable
// becomes null and the row stays. Whole numbers must fit 32 bits without sign: 4294967295 is a
// valid index, 4294967296 is not, and as a temperature it gives null. A ninth field is ignored.
TEST(GpuProbe, CsvRows) {
    struct Case {
        std::string line;
        std::optional<std::string> json;  // none: skipped
    } cases[] = {
        {"0, A, 1, 2, 3, 4, 5, 6", R"({"index":0,"name":"A","vram_mb":1,"vram_used_mb":2,"driver":"3","temp_c":4,"util_pct":5,"power_w":6.0})"},
        {"0,A", R"({"index":0,"name":"A","vram_mb":null,"vram_used_mb":null,"driver":null,"temp_c":null,"util_pct":null,"power_w":null})"},
        {"0,A,,,,,,", R"({"index":0,"name":"A","vram_mb":null,"vram_used_mb":null,"driver":null,"temp_c":null,"util_pct":null,"power_w":null})"},
        {"4294967295, A", R"({"index":4294967295,"name":"A","vram_mb":null,"vram_used_mb":null,"driver":null,"temp_c":null,"util_pct":null,"power_w":null})"},
        {"0, A, 1, 2, 3, 4294967296, 5, 1e3", R"({"index":0,"name":"A","vram_mb":1,"vram_used_mb":2,"driver":"3","temp_c":null,"util_pct":5,"power_w":1000.0})"},
        {"0, A, 0x10, 1.5, N/A, 4, 5, inf", R"({"index":0,"name":"A","vram_mb":null,"vram_used_mb":null,"driver":null,"temp_c":4,"util_pct":5,"power_w":null})"},
        {"0, A, 1, 2, 3, 4, 5, nan", R"({"index":0,"name":"A","vram_mb":1,"vram_used_mb":2,"driver":"3","temp_c":4,"util_pct":5,"power_w":null})"},
        {"0, A, 1, 2, 3, 4, 5, -1.25", R"({"index":0,"name":"A","vram_mb":1,"vram_used_mb":2,"driver":"3","temp_c":4,"util_pct":5,"power_w":-1.25})"},
        {"0, A, 1, 2, 3, 4, 5, 12.5 W", R"({"index":0,"name":"A","vram_mb":1,"vram_used_mb":2,"driver":"3","temp_c":4,"util_pct":5,"power_w":null})"},
        {"0, A, 1, 2, 3, 4, 5, 0.1", R"({"index":0,"name":"A","vram_mb":1,"vram_used_mb":2,"driver":"3","temp_c":4,"util_pct":5,"power_w":0.1})"},
        {"0, A, 1, 2, 3, 4, 5, 6, 7", R"({"index":0,"name":"A","vram_mb":1,"vram_used_mb":2,"driver":"3","temp_c":4,"util_pct":5,"power_w":6.0})"},
        {"4294967296, A", std::nullopt},
        {"-1, A", std::nullopt},
        {"0", std::nullopt},
        {"0,", std::nullopt},
        {"0, [N/A]", std::nullopt},
        {"0, N/A", std::nullopt},
        {"", std::nullopt},
        {"index, name", std::nullopt},
    };
    for (const auto& c : cases) {
        auto gpu = parse_nvidia_csv(c.line);
        // Both sides must agree on whether there is a row before either is read. After the next
        // line, the parsed row and the expected text are both present.
        ASSERT_EQ(gpu.has_value(), c.json.has_value()) << c.line;
        if (!gpu) continue;
        json::Writer out;
        write_gpu_info(out, *gpu);
        EXPECT_EQ(out.str(), *c.json) << c.line;
    }
}

// The text is the shortest decimal that reads back as the same float. 0.1f is not exactly 0.1, but
// "0.1" leads back to it, while a third needs "0.33333334". Widening to double before printing
// would show extra digits. Infinity and NaN have no form in JSON and become null.
TEST(GpuProbe, PowerIsTheShortestThirtyTwoBitDecimal) {
    struct Case {
        float watts;
        const char* json;
    } cases[] = {
        {25.0f, "25.0"}, {25.37f, "25.37"}, {0.1f, "0.1"}, {699.5f, "699.5"}, {-0.0f, "-0.0"},
        {1.0f / 3.0f, "0.33333334"}, {16777216.0f, "16777216.0"},
        {std::numeric_limits<float>::infinity(), "null"}, {std::numeric_limits<float>::quiet_NaN(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(power_json(c.watts), c.json) << c.watts;
}

TEST(GpuProbe, ProgramsAreTriedInOrderUntilOneSucceeds) {
    ScratchDir dir;
    const std::string row = "echo '0, Card, 100, 1, 550.1, 30, 2, 10'";
    const std::string card =
        R"([{"index":0,"name":"Card","vram_mb":100,"vram_used_mb":1,"driver":"550.1","temp_c":30,"util_pct":2,"power_w":10.0}])";
    // The second tool creates this file when it runs. Its row is the same as that of a successful
    // first tool, so the JSON alone could not tell which of them answered.
    const std::string marker = (dir / "second-ran").string();
    std::string second = fake_tool(dir, "second", "touch '" + marker + "'\n" + row);
    struct Case {
        const char* what;
        std::string first_body;
        // Separates failure from an empty success. A bad exit status, a signal or output that is
        // not UTF-8 moves on to the next program; a clean exit with no usable row is a final
        // answer of no cards.
        bool second_runs;
        std::string json;
    } cases[] = {
        {"first exits with 1", "exit 1", true, card},
        {"first kills itself", "kill -9 $$", true, card},
        {"first prints bytes that are not UTF-8", "printf '0, \\377\\n'", true, card},
        {"first prints nothing", "true", false, "[]"},
        {"first prints only skipped rows", "echo 'x, Card'", false, "[]"},
        {"first succeeds", row, false, card},
    };
    for (const auto& c : cases) {
        // The marker may be left from the case before and would then count as a run of the second
        // tool.
        std::filesystem::remove(marker);
        std::string first = fake_tool(dir, "first", c.first_body);
        EXPECT_EQ(gpus_json(list_nvidia_gpus({.programs = {first, second}})), c.json) << c.what;
        EXPECT_EQ(std::filesystem::exists(marker), c.second_runs) << c.what;
        expect_no_children();
    }
    // Programs that cannot be started, then one that answers.
    EXPECT_EQ(gpus_json(list_nvidia_gpus({.programs = {(dir / "missing").string(), "no-such-tool-7f3a", second}})),
              card);
    // When no program can be started the result is an empty list, the same as for a machine
    // without cards.
    EXPECT_EQ(list_nvidia_gpus({.programs = {(dir / "missing").string(), "no-such-tool-7f3a"}}).size(), 0u);
    expect_no_children();
}

TEST(GpuProbe, LargeOutputIsNotStalledByThePipe) {
    ScratchDir dir;
    // 20,000 rows (160 KB), more than a pipe holds until its reader drains it.
    std::string tool = fake_tool(dir, "many",
                                 "i=0; while [ $i -lt 20000 ]; do echo '1, Card'; i=$((i+1)); done");
    // The loop runs in the shell and may be slow, so the limit is set to 20 seconds. A probe that
    // waited for the exit before reading would leave the tool blocked on a full pipe until that
    // limit.
    auto gpus = list_nvidia_gpus({.programs = {tool}, .time_limit = std::chrono::milliseconds(20'000)});
    EXPECT_EQ(gpus.size(), 20000u);
    expect_no_children();
}

TEST(GpuProbe, AToolThatNeverStopsTalkingFailsAtTheOutputCap) {
    ScratchDir dir;
    // With exec the endless writer takes the place of the shell, so the process that the probe
    // started is the one it has to stop.
    std::string talker = fake_tool(dir, "talker", "exec yes '0, Card'");
    std::string next = fake_tool(dir, "next", "echo '1, Next'");
    // The limit is long: only the output cap can end the talker in time.
    auto start = std::chrono::steady_clock::now();
    auto gpus = list_nvidia_gpus({.programs = {talker, next}, .time_limit = std::chrono::milliseconds(60'000)});
    // Half of the time limit: a run that ended by the limit would take at least 60 seconds and
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30'000));
    // The talker's rows were valid, yet none of them may remain. Passing the cap fails the whole
    // program, and the list holds just the next program's row.
    ASSERT_EQ(gpus.size(), 1u);
    EXPECT_EQ(gpus[0].name, "Next");
    expect_no_children();
}

// A tool that never ends: it writes its process id, then becomes a sleep.
std::string hanging_tool(const ScratchDir& dir, const std::string& name) {
    // The process id survives exec, so the number the shell writes is also that of the sleep. The
    // 120 seconds are far beyond the time bounds of the tests, so a sleep that is gone when they
    // look was ended by the probe.
    return fake_tool(dir, name, "echo $$ > '" + (dir / (name + ".pid")).string() + "'\nexec sleep 120");
}

void expect_killed(const ScratchDir& dir, const std::string& name) {
    // A tool stopped before its first line ran never wrote its pid: it is
    // gone all the same (a short limit on a busy machine does that).
    std::string pid_text = read_file(dir / (name + ".pid"));
    if (pid_text.find_first_of("0123456789") == std::string::npos) return;
    pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    errno = 0;
    // Signal 0 delivers nothing and just looks the process up. A killed child that nobody has
    // waited for would still be found, so ESRCH shows that it was both ended and collected.
    EXPECT_EQ(::kill(pid, 0), -1) << name << " still exists";
    EXPECT_EQ(errno, ESRCH);
}

TEST(GpuProbe, AHangingToolIsKilledAfterTheTimeLimit) {
    ScratchDir dir;
    std::string tool = hanging_tool(dir, "hang");
    auto start = std::chrono::steady_clock::now();
    // No limit is given, so the default applies. The bounds below hold it at 5 seconds or more and
    // leave up to 4 seconds for stopping and collecting the tool.
    auto gpus = list_nvidia_gpus({.programs = {tool}});
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(gpus.empty());
    EXPECT_GE(elapsed, std::chrono::milliseconds(5000));
    EXPECT_LT(elapsed, std::chrono::milliseconds(9000));
    expect_killed(dir, "hang");
    expect_no_children();
}

TEST(GpuProbe, TwoHangingToolsTakeTwiceTheLimit) {
    ScratchDir dir;
    std::string first = hanging_tool(dir, "first");
    std::string second = hanging_tool(dir, "second");
    auto start = std::chrono::steady_clock::now();
    auto gpus = list_nvidia_gpus({.programs = {first, second}});
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(gpus.empty());
    // The limit counts for each program anew: two tools at 5 seconds each make 10. A limit shared
    // by both would end near 5 and fail here.
    EXPECT_GE(elapsed, std::chrono::milliseconds(10'000));
    EXPECT_LT(elapsed, std::chrono::milliseconds(16'000));
    expect_killed(dir, "first");
    expect_killed(dir, "second");
    expect_no_children();
}

TEST(GpuProbe, AHangingToolGivesWayToTheNext) {
    ScratchDir dir;
    std::string hang = hanging_tool(dir, "hang");
    std::string next = fake_tool(dir, "next", "echo '3, After'");
    // The short limit applies to the working tool too, which has its own 200 milliseconds to start
    // and print its row.
    auto gpus = list_nvidia_gpus({.programs = {hang, next}, .time_limit = std::chrono::milliseconds(200)});
    ASSERT_EQ(gpus.size(), 1u);
    EXPECT_EQ(gpus[0].index, 3u);
    EXPECT_EQ(gpus[0].name, "After");
    expect_killed(dir, "hang");
    expect_no_children();
}

}  // namespace
}  // namespace tolvek
