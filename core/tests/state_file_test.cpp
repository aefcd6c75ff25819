// The atomic writer of the JSON state files.
#include "state_file.hpp"

#include "bandwidth.hpp"
#include "bench_submit.hpp"
#include "desktop.hpp"
#include "file_io.hpp"
#include "profile.hpp"

#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvek {
namespace {

using test::ScratchDir;

// Follows a symbolic link, so it reports the mode of what the link points at. The mask drops the
// file type and keeps the permission, set-id and sticky bits. A failed stat marks the test as
// failed and yields 0, because the struct starts zeroed.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// The first write has to make both missing parents, each closed to everyone but the owner. The
// second write meets an existing file and must replace it. Listing the folder afterwards would
// show any temporary file that either write left beside it.
TEST(StateFile, ReplacesTheFileAndLeavesNoTemporaryFile) {
    ScratchDir scratch;
    auto path = scratch / "a" / "b" / "profile-node.json";
    ASSERT_TRUE(write_state_file(path, "{\n  \"v\": 1\n}"));
    EXPECT_EQ(test::read_file(path), "{\n  \"v\": 1\n}");
    EXPECT_EQ(mode_of(scratch / "a"), 0700u);
    EXPECT_EQ(mode_of(scratch / "a" / "b"), 0700u);
    ASSERT_TRUE(write_state_file(path, "second"));
    EXPECT_EQ(test::read_file(path), "second");
    EXPECT_EQ(test::list_dir(path.parent_path()), "profile-node.json");

    // The result has two layers: the outer one says whether reading failed, the inner one whether
    // there was a file. A missing file is therefore a success holding nothing, and callers must
    // test both before using the text.
    auto read = read_state_file(path);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, "second");
    auto missing = read_state_file(scratch / "none.json");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
}

// The pid is written in decimal and the second number as 16 lower-case hex digits padded with
// zeros, so 0x1f becomes 000000000000001f. Both go before the .json ending and in the same folder
// as the final file. The sweep tests below rely on this exact shape.
TEST(StateFile, TemporaryNamesAreUniqueAndEndInJsonTmp) {
    EXPECT_EQ(state_file_temp_path("/c/profile-node.json", 4242, 0x1f).native(),
              "/c/profile-node.4242-000000000000001f.json.tmp");
    EXPECT_EQ(state_file_temp_path("/c/fraud-proofs/n-1.json", 7, 0).native(),
              "/c/fraud-proofs/n-1.7-0000000000000000.json.tmp");
}

// What the writer never makes (a symbolic link, a FIFO, a device, a file of
// gigabytes) is refused when a start-up file is read: promptly, and without
// touching what a planted link points at.
TEST(StateFile, StartUpReadsRefuseWhatTheWriterNeverMakes) {
    ScratchDir scratch;
    const auto target = scratch / "elsewhere.json";
    test::write_file(target, "{}");
    // Each plant puts one unacceptable thing at the given path and names the system message that
    // the readers must pass on. The link to /dev/zero must fail for being a link, before the kind
    // of its target matters. The oversized file is a single byte over the limit.
    struct Plant {
        std::string name;
        std::function<void(const std::filesystem::path&)> make;
        std::string error;
    } plants[] = {
        {"link", [&](const auto& p) { std::filesystem::create_symlink(target, p); }, "Too many levels of symbolic links"},
        {"link to /dev/zero", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
         "Too many levels of symbolic links"},
        {"FIFO", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
        {"too large", [](const auto& p) { test::write_file(p, std::string(state_file_max_bytes + 1, ' ')); },
         "File too large"},
    };
    // The same plant goes through the raw reader, the text reader and the loaders built for
    // particular files. A FIFO without a writer would block an ordinary open for reading, so a
    // reader that waits would hang this loop instead of failing an assertion.
    for (const auto& plant : plants) {
        SCOPED_TRACE(plant.name);
        const auto dir = scratch / plant.name;
        std::filesystem::create_directories(dir);
        const auto file = dir / "file.json";
        plant.make(file);
        auto raw = read_state_file(file);
        ASSERT_FALSE(raw);
        EXPECT_EQ(raw.error().message(), plant.error);
        auto text = read_text_file(file);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().message(), plant.error);
        auto profile = ProfileFile(file).load();
        ASSERT_FALSE(profile);
        // The loaders that return an error put their own label and the path before the unchanged
        // cause, which tells the user which file to look at.
        EXPECT_EQ(message(profile.error()), "machine profile " + file.string() + ": " + plant.error);
        auto caps = read_bandwidth_limits(file);
        ASSERT_FALSE(caps);
        EXPECT_EQ(message(caps.error()), "bandwidth settings " + file.string() + ": " + plant.error);
        // These two loaders report no cause: a refused benchmark file counts as no saved result,
        // and refused desktop settings become the defaults.
        EXPECT_EQ(load_bench_file(file), std::nullopt);
        EXPECT_EQ(load_desktop_settings(file), DesktopSettings{});
    }
    EXPECT_EQ(test::read_file(target), "{}");
    // A /dev/zero itself never loads gigabytes either.
    ASSERT_FALSE(read_state_file("/dev/zero"));
    EXPECT_EQ(read_state_file("/dev/zero").error().message(), "not a regular file");
    // Exactly the limit is read.
    test::write_file(scratch / "full.json", std::string(state_file_max_bytes, ' '));
    auto full = read_state_file(scratch / "full.json");
    ASSERT_TRUE(full && *full);
    EXPECT_EQ((*full)->size(), state_file_max_bytes);
}

// A pid that is sure to name no process: a child that has been reaped.
long gone_pid() {
    pid_t child = ::fork();
    // _exit ends the child without running exit handlers or flushing stdio buffers copied from the
    // test process, which could otherwise print output twice.
    if (child == 0) ::_exit(0);
    // Until it is waited for, an exited child stays a zombie and its pid still exists. Only after
    // the wait does the number name no process.
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// Only this program's own temporary names, only regular files, only those
// whose writer is gone.
// An existing configuration folder an earlier version left open to others
// is closed to them at start; what is not the user's own folder is not.
TEST(StateFile, OwnFoldersAreClosedToOthersOnlyWhenTheyAreTheUsersOwn) {
    ScratchDir scratch;
    const auto home = scratch / "home";
    // The folder to close and the folder to look at are separate because they differ for a link:
    // the link is passed in, while the mode is read from its target. The arrange step runs inside
    // the loop, so building the table touches nothing on disk.
    struct Case {
        std::string name;
        std::function<std::filesystem::path()> arrange;  // the folder to close
        std::filesystem::path watched;                    // whose mode is looked at
        bool changed;
        mode_t mode;  // the watched folder's mode afterwards
    };
    // The mode is set by a separate chmod because the mode of a newly created folder is narrowed
    // by the umask, and a case such as 0770 needs its exact bits.
    auto folder = [&](const std::filesystem::path& p, mode_t mode) {
        std::filesystem::create_directories(p);
        ::chmod(p.c_str(), mode);
        return p;
    };
    const Case cases[] = {
        {"an earlier version's folder", [&] { return folder(scratch / "config", 0755); }, scratch / "config", true, 0700},
        {"already closed", [&] { return folder(scratch / "closed", 0700); }, scratch / "closed", false, 0700},
        {"group-writable", [&] { return folder(scratch / "shared", 0770); }, scratch / "shared", true, 0700},
        {"a link to a folder",
         [&] {
             folder(scratch / "target", 0755);
             std::filesystem::create_symlink(scratch / "target", scratch / "link");
             return scratch / "link";
         },
         scratch / "target", false, 0755},
        {"the home folder", [&] { return folder(home, 0751); }, home, false, 0751},
        {"another user's folder",
         [&] {
             auto p = folder(scratch / "theirs", 0755);
             // Only root can give the folder to another user id. The odd cast discards a result
             // that the compiler may warn about when ignored.
             if (::geteuid() == 0) (void)!::chown(p.c_str(), 65534, 65534);
             return p;
         },
         scratch / "theirs", false, 0755},
    };
    for (const auto& c : cases) {
        if (c.name == "another user's folder" && ::geteuid() != 0) continue;  // a user cannot give a folder away
        // The result tells whether the mode was changed, not whether the folder is closed. A
        // folder already at 0700 and one left alone on purpose both give false without an error.
        auto closed = close_own_folder(c.arrange(), home);
        ASSERT_TRUE(closed) << c.name << ": " << closed.error().message();
        EXPECT_EQ(*closed, c.changed) << c.name;
        EXPECT_EQ(mode_of(c.watched), c.mode) << c.name;
    }
    // A folder that does not exist is no error, so a first start with no configuration folder
    // passes.
    auto missing = close_own_folder(scratch / "missing", home);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
}

TEST(TempSweep, RemovesOnlyOwnLeftoversOfWritersThatAreGone) {
    ScratchDir scratch;
    const std::string dead = std::to_string(gone_pid());
    // The system may hand a freed pid to a new process. Checking here keeps such a reuse from
    // looking like a fault of the sweep.
    ASSERT_FALSE(process_exists(std::stol(dead)));
    const std::string alive = std::to_string(::getppid());
    const std::string me = std::to_string(::getpid());
    // Two name shapes count as own: stem.pid-hex.json.tmp, and a dotted name ending in
    // .tmp-pid-hex. The near misses each break one detail, such as upper-case hex, too few digits,
    // a leading zero or letter in the pid, or no leading dot. With a living writer, the parent or
    // this process, even a perfect name stays.
    struct Case {
        std::string name;
        bool removed;
    } cases[] = {
        {"profile-node." + dead + "-00000000000000ab.json.tmp", true},
        {"benchmark." + dead + "-0123456789abcdef.json.tmp", true},
        {".node-node.key.tmp-" + dead + "-00000000000000ab", true},
        {".node-node.backend.tmp-" + dead + "-ffffffffffffffff", true},
        {"profile-node." + alive + "-00000000000000ab.json.tmp", false},
        {".node-node.key.tmp-" + me + "-00000000000000ab", false},
        {"profile-node." + dead + "-00000000000000AB.json.tmp", false},
        {"profile-node." + dead + "-abc.json.tmp", false},
        {"profile-node.0" + dead + "-00000000000000ab.json.tmp", false},
        {"profile-node.x" + dead + "-00000000000000ab.json.tmp", false},
        {"node-node.key.tmp-" + dead + "-00000000000000ab", false},
        {"profile-node.json", false},
        {"notes.tmp", false},
    };
    for (const auto& c : cases) test::write_file(scratch / c.name, "x");
    // A link and a folder of the pattern stay, and so does what the link points at.
    test::write_file(scratch / "target", "keep");
    // Both names match the pattern and carry the dead pid, so just their file type can save them.
    std::filesystem::create_symlink(scratch / "target", scratch / ("a." + dead + "-00000000000000ab.json.tmp"));
    std::filesystem::create_directory(scratch / ("b." + dead + "-00000000000000ab.json.tmp"));

    std::size_t expected = 0;
    // Each bool adds 0 or 1, which gives 4 for this table. The count returned by the sweep must
    // equal it, so the link and the folder may not be counted either.
    for (const auto& c : cases) expected += c.removed;
    EXPECT_EQ(sweep_leftover_temp_files(scratch.path()), expected);
    for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(scratch / c.name), !c.removed) << c.name;
    EXPECT_TRUE(std::filesystem::is_symlink(scratch / ("a." + dead + "-00000000000000ab.json.tmp")));
    EXPECT_TRUE(std::filesystem::is_directory(scratch / ("b." + dead + "-00000000000000ab.json.tmp")));
    EXPECT_EQ(test::read_file(scratch / "target"), "keep");
    EXPECT_EQ(sweep_leftover_temp_files(scratch / "missing"), 0u);
}

// The node's start (taking the run lock) sweeps the config folder.
TEST(TempSweep, TakingTheRunLockSweepsTheConfigFolder) {
    ScratchDir scratch;
    const auto leftover = scratch / ("profile-node." + std::to_string(gone_pid()) + "-00000000000000ab.json.tmp");
    test::write_file(leftover, "{}");
    // The sweep is not called directly here; the leftover has to vanish as a side effect of
    // getting the lock.
    auto lock = acquire_run_lock(scratch.path(), "node");
    ASSERT_TRUE(lock) << message(lock.error());
    EXPECT_FALSE(std::filesystem::exists(leftover));
}

TEST(StateFile, AFailedWriteNamesItsCauseAndCleansUp) {
    ScratchDir scratch;
    auto target = scratch / "settings.json";
    // A regular file cannot replace a directory, so the write fails at its destination. The
    // listing below then shows that no temporary file was left.
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);  // a folder where the file should go
    auto written = write_state_file(target, "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(test::list_dir(scratch.path()), "settings.json");

    // A file where the parent folder should be.
    test::write_file(scratch / "plain", "x");
    auto blocked = write_state_file(scratch / "plain" / "x.json", "x");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), std::errc::not_a_directory);
}

TEST(StateFile, ConcurrentWritersNeverMixTheirContent) {
    ScratchDir scratch;
    auto path = scratch / "benchmark.json";
    std::vector<std::string> contents;
    // Eight texts of 64 KiB, each made of one letter from a to h, so a mixture of two writers
    // shows up as a second letter. The vector is complete before the threads start, which keeps
    // their references valid.
    for (char c = 'a'; c < 'a' + 8; ++c) contents.push_back(std::string(64 * 1024, c));
    std::vector<std::thread> writers;
    for (const auto& content : contents) {
        writers.emplace_back([&path, &content] {
            for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_state_file(path, content));
        });
    }
    for (auto& t : writers) t.join();
    std::string final_content = test::read_file(path);
    // Any of the writers may finish last, so the test asks just for one whole text. The size is
    // asserted first because the next line uses the first character.
    ASSERT_EQ(final_content.size(), 64u * 1024);
    EXPECT_EQ(final_content.find_first_not_of(final_content[0]), std::string::npos);
    EXPECT_EQ(test::list_dir(scratch.path()), "benchmark.json");
}

TEST(StateFile, AWriterKilledAtAnyMomentLeavesACompleteFile) {
    ScratchDir scratch;
    auto path = scratch / "profile-node.json";
    const std::string first(256 * 1024, '1');
    const std::string second(256 * 1024, '2');
    ASSERT_TRUE(write_state_file(path, first));
    // The pipe lets the parent wait until the child is well into its loop, so the kill does not
    // arrive before the writing has begun.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        // Even rounds write the second text and odd rounds the first, so the content changes each
        // time. The byte is sent after the eleventh write, and the loop goes on until the kill. A
        // failed write exits with 2, which the parent notices because the child was then not ended
        // by a signal.
        for (int i = 0;; ++i) {
            if (!write_state_file(path, i % 2 ? first : second)) ::_exit(2);
            if (i == 10) (void)!::write(ready[1], "r", 1);
        }
    }
    ::close(ready[1]);
    // The parent has already closed its own write end. If the child dies early, this read returns
    // 0 and fails the assertion instead of waiting forever.
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);  // the child is busy writing
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    std::string content = test::read_file(path);
    // SIGKILL cannot be caught, so the child gets no chance to clean up. Whichever text was last
    // put in place must be there in full; a cut or mixed one equals neither.
    EXPECT_TRUE(content == first || content == second) << "size " << content.size();
}

}  // namespace
}  // namespace tolvek
