// Desktop settings ("desktop.json") and turning off core dumps.
#include "desktop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include "support/scratch.hpp"

namespace tolvek {
namespace {

using testing::StartsWith;
namespace fs = std::filesystem;

using ScratchFolder = test::ScratchDir;
using test::folder_entries;
using test::read_file;
using test::write_file;

DesktopSettings settings(bool start_on_open, bool paused, std::optional<u128> until = std::nullopt) {
    DesktopSettings s;
    s.start_on_open = start_on_open;
    s.paused = paused;
    s.pause_until_ms = until;
    return s;
}

constexpr u128 max_u128 = ~u128{0};

// ---- loading -----------------------------------------------------------------------

TEST(DesktopSettingsFile, MissingFileGivesTheDefaults) {
    ScratchFolder folder;
    EXPECT_EQ(load_desktop_settings(folder.path() / "desktop.json"), settings(true, false));
}

TEST(DesktopSettingsFile, LoadReadsValidFilesAndFallsBackWhole) {
    struct Case {
        std::string content;
        DesktopSettings expected;
    };
    const DesktopSettings defaults;
    const std::vector<Case> cases = {
        {"{\"paused\":true}", settings(true, true)},
        {"[false, true]", settings(false, true)},
        {"[false, true, 1700000000000]", settings(false, true, 1700000000000)},
        {"{\"pause_until_ms\": null, \"paused\": true}", settings(true, true)},
        {"{\"paused\": true, \"theme\": {\"dark\": [1, 2]}}", settings(true, true)},
        {"{\"pause_until_ms\": 340282366920938463463374607431768211455}", settings(true, false, max_u128)},
        {"{\n  \"start_on_open\": false,\n  \"paused\": false\n}\n", settings(false, false)},
        // Any fault drops the whole file, good members included.
        {"{\"start_on_open\":\"yes\",\"paused\":true}", defaults},
        {"{\"paused\":true,\"pause_until_ms\":-5}", defaults},
        {"{\"paused\":true,\"pause_until_ms\":1.5}", defaults},
        {"{\"paused\":true,\"pause_until_ms\":340282366920938463463374607431768211456}", defaults},
        {"{\"paused\":true,\"paused\":true}", defaults},
        {"{\"paused\":true} x", defaults},
        {"[false, true, null, 4]", defaults},
        {"{\"paused\":true", defaults},
        {"null", defaults},
        {"", defaults},
        {"{\"paused\":true,\"note\":\"\xff\"}", defaults},
    };
    ScratchFolder folder;
    const fs::path path = folder.path() / "desktop.json";
    for (const auto& c : cases) {
        write_file(path, c.content);
        EXPECT_EQ(load_desktop_settings(path), c.expected) << c.content;
    }
    // A folder where the file should be reads as the defaults too.
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_EQ(load_desktop_settings(path), defaults);
}

// ---- saving ------------------------------------------------------------------------

TEST(DesktopSettingsFile, SaveWritesPrettyJsonAndRoundTrips) {
    ScratchFolder folder;
    const fs::path path = folder.path() / "desktop.json";
    struct Case {
        DesktopSettings value;
        std::string text;
    };
    const std::vector<Case> cases = {
        {settings(true, false), "{\n  \"start_on_open\": true,\n  \"paused\": false\n}"},
        {settings(false, true, 1700000000123),
         "{\n  \"start_on_open\": false,\n  \"paused\": true,\n  \"pause_until_ms\": 1700000000123\n}"},
        {settings(true, true, max_u128),
         "{\n  \"start_on_open\": true,\n  \"paused\": true,\n  \"pause_until_ms\": "
         "340282366920938463463374607431768211455\n}"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(save_desktop_settings(c.value, path).has_value());
        EXPECT_EQ(read_file(path), c.text);
        EXPECT_EQ(load_desktop_settings(path), c.value);
    }
    EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"desktop.json"});
}

TEST(DesktopSettingsFile, UnknownMembersAreDroppedOnTheNextSave) {
    ScratchFolder folder;
    const fs::path path = folder.path() / "desktop.json";
    write_file(path, "{\"theme\":\"dark\",\"paused\":true}");
    auto loaded = load_desktop_settings(path);
    ASSERT_TRUE(save_desktop_settings(loaded, path).has_value());
    EXPECT_EQ(read_file(path), "{\n  \"start_on_open\": true,\n  \"paused\": true\n}");
}

TEST(DesktopSettingsFile, SaveCreatesMissingFoldersPrivately) {
    ScratchFolder folder;
    const fs::path path = folder.path() / "x" / "y" / "desktop.json";
    ASSERT_TRUE(save_desktop_settings(settings(false, false), path).has_value());
    for (const fs::path& made : {folder.path() / "x", folder.path() / "x" / "y"}) {
        struct stat st {};
        ASSERT_EQ(::stat(made.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
    }
    struct stat file {};
    ASSERT_EQ(::stat(path.c_str(), &file), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(file.st_mode & 0777, 0666u & ~mask);
}

TEST(DesktopSettingsFile, SaveFailureUsesTheProfileWordingWithTheSettingsPath) {
    ScratchFolder folder;
    write_file(folder.path() / "blocker", "");
    const fs::path blocked = folder.path() / "blocker" / "desktop.json";
    auto no_folder = save_desktop_settings(settings(true, true), blocked);
    ASSERT_FALSE(no_folder.has_value());
    EXPECT_EQ(no_folder.error().position(), 1u);
    EXPECT_EQ(message(no_folder.error()),
              "machine profile " + blocked.string() + ": " + io_error_text(std::make_error_code(std::errc::not_a_directory)));

    // The rename cannot replace a folder; the folder and its content stay,
    // and no temporary file is left.
    const fs::path target = folder.path() / "desktop.json";
    fs::create_directory(target);
    write_file(target / "keep", "kept");
    auto no_rename = save_desktop_settings(settings(true, true), target);
    ASSERT_FALSE(no_rename.has_value());
    EXPECT_THAT(message(no_rename.error()), StartsWith("machine profile " + target.string() + ": "));
    EXPECT_EQ(read_file(target / "keep"), "kept");
    EXPECT_EQ(folder_entries(folder.path()), (std::vector<std::string>{"blocker", "desktop.json"}));
}

// Saves from many threads at once, with a reader watching: every load sees one
// whole record that was saved (never a mix, never an empty or half-written
// file), every save succeeds, and no temporary file is left.
TEST(DesktopSettingsFile, ConcurrentSavesAreAtomic) {
    ScratchFolder folder;
    const fs::path path = folder.path() / "desktop.json";
    ASSERT_TRUE(save_desktop_settings(settings(false, true, 1), path).has_value());

    constexpr int writers = 6;
    constexpr int saves_each = 60;
    std::atomic<bool> done{false};
    std::atomic<int> failed_saves{0};
    std::atomic<int> torn_loads{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (int k = 0; k < saves_each; ++k) {
                // Records of different lengths, all of them paused (the
                // defaults are not), so a torn file cannot pass for one.
                u128 until = (u128{1} << (w * 20)) + static_cast<u128>(k);
                if (!save_desktop_settings(settings(k % 2 == 0, true, until), path)) ++failed_saves;
            }
        });
    }
    std::thread reader([&] {
        while (!done.load()) {
            if (!load_desktop_settings(path).paused) ++torn_loads;
        }
    });
    for (auto& t : threads) t.join();
    done = true;
    reader.join();

    EXPECT_EQ(failed_saves.load(), 0);
    EXPECT_EQ(torn_loads.load(), 0);
    EXPECT_TRUE(load_desktop_settings(path).paused);
    EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"desktop.json"});
}

TEST(DesktopSettingsFile, PathNeedsAConfigFolder) {
    auto none = desktop_settings_path(std::nullopt);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().position(), 0u);
    EXPECT_EQ(message(none.error()), "no config directory (HOME or APPDATA is not set)");

    auto some = desktop_settings_path(fs::path("/cfg/tolvek-node"));
    ASSERT_TRUE(some.has_value());
    EXPECT_EQ(*some, fs::path("/cfg/tolvek-node/desktop.json"));
}

TEST(DesktopSettingsFile, WriterTakesTheEnclosingForm) {
    json::Writer compact(false);
    write_desktop_settings(settings(true, false), compact);
    EXPECT_EQ(compact.str(), "{\"start_on_open\":true,\"paused\":false}");

    // Embedded in a pretty document (the support bundle), the object takes the
    // writer's indentation.
    json::Writer pretty(true);
    pretty.begin_object();
    pretty.key("desktop");
    write_desktop_settings(settings(false, true, 5), pretty);
    pretty.end_object();
    EXPECT_EQ(pretty.str(),
              "{\n  \"desktop\": {\n    \"start_on_open\": false,\n    \"paused\": true,\n"
              "    \"pause_until_ms\": 5\n  }\n}");
}

// ---- core dumps --------------------------------------------------------------------

// What a child process saw around `disable_core_dumps`.
struct ChildReport {
    bool ok = false;
    char error[256] = {};
    int dumpable_after = -1;
    rlimit core_before{};
    rlimit core_after{};
    bool setup_failed = false;
};

// A seccomp filter that makes the matching calls fail with EPERM.
enum class Refuse { Nothing, SetDumpable, CoreLimit };

bool install_refusal(Refuse refuse) {
    if (refuse == Refuse::Nothing) return true;
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    auto refuse_when = [&](std::uint32_t nr, std::size_t arg, std::uint32_t value) {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 3));
        filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * arg)));
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
        // Not this call: reload the call number for the next check.
        filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    };
    if (refuse == Refuse::SetDumpable) refuse_when(__NR_prctl, 0, PR_SET_DUMPABLE);
    if (refuse == Refuse::CoreLimit) {
        refuse_when(__NR_setrlimit, 0, RLIMIT_CORE);
        refuse_when(__NR_prlimit64, 1, RLIMIT_CORE);
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Runs `disable_core_dumps` in a child process, so that this test process
// keeps its own dumpable state and limits.
ChildReport run_in_child(Refuse refuse) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ChildReport report;
        // A visible soft limit to watch (the hard limit stays as it is).
        rlimit start{};
        ::getrlimit(RLIMIT_CORE, &start);
        start.rlim_cur = start.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(4096, start.rlim_max);
        ::setrlimit(RLIMIT_CORE, &start);
        ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
        ::getrlimit(RLIMIT_CORE, &report.core_before);
        if (!install_refusal(refuse)) {
            report.setup_failed = true;
        } else {
            auto result = disable_core_dumps();
            report.ok = result.has_value();
            if (!result) {
                auto n = std::min(result.error().size(), sizeof report.error - 1);
                std::copy_n(result.error().data(), n, report.error);
            }
            report.dumpable_after = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
            // (With the limit calls refused the limit cannot be read back.)
            if (refuse != Refuse::CoreLimit) ::getrlimit(RLIMIT_CORE, &report.core_after);
        }
        [[maybe_unused]] auto written = ::write(fds[1], &report, sizeof report);
        ::_exit(0);
    }
    ::close(fds[1]);
    ChildReport report;
    std::size_t got = 0;
    while (got < sizeof report) {
        ssize_t n = ::read(fds[0], reinterpret_cast<char*>(&report) + got, sizeof report - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(got, sizeof report);
    return report;
}

TEST(CoreDumps, DisableMakesTheProcessNotDumpableWithNoCoreLimit) {
    ChildReport report = run_in_child(Refuse::Nothing);
    ASSERT_FALSE(report.setup_failed);
    EXPECT_TRUE(report.ok) << report.error;
    EXPECT_NE(report.core_before.rlim_cur, 0u);
    EXPECT_EQ(report.dumpable_after, 0);
    EXPECT_EQ(report.core_after.rlim_cur, 0u);
    EXPECT_EQ(report.core_after.rlim_max, 0u);
    // This process is untouched.
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
}

TEST(CoreDumps, RefusedDumpableChangeLeavesTheLimitAlone) {
    ChildReport report = run_in_child(Refuse::SetDumpable);
    if (report.setup_failed) GTEST_SKIP() << "seccomp filters are not available here";
    EXPECT_FALSE(report.ok);
    EXPECT_EQ(std::string(report.error),
              "prctl(PR_SET_DUMPABLE): " + io_error_text(std::make_error_code(std::errc::operation_not_permitted)));
    EXPECT_EQ(report.dumpable_after, 1);
    EXPECT_EQ(report.core_after.rlim_cur, report.core_before.rlim_cur);
    EXPECT_EQ(report.core_after.rlim_max, report.core_before.rlim_max);
}

TEST(CoreDumps, RefusedCoreLimitIsReported) {
    ChildReport report = run_in_child(Refuse::CoreLimit);
    if (report.setup_failed) GTEST_SKIP() << "seccomp filters are not available here";
    EXPECT_FALSE(report.ok);
    EXPECT_EQ(std::string(report.error),
              "setrlimit(RLIMIT_CORE): " + io_error_text(std::make_error_code(std::errc::operation_not_permitted)));
    EXPECT_EQ(report.dumpable_after, 0);
}

}  // namespace
}  // namespace tolvek
