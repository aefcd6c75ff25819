// The atomic writer of the JSON state files.
#include "state_file.hpp"

#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvek {
namespace {

using test::ScratchDir;

mode_t mode_of(const std::filesystem::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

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

    auto read = read_state_file(path);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, "second");
    auto missing = read_state_file(scratch / "none.json");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
}

TEST(StateFile, TemporaryNamesAreUniqueAndEndInJsonTmp) {
    EXPECT_EQ(state_file_temp_path("/c/profile-node.json", 4242, 0x1f).native(),
              "/c/profile-node.4242-000000000000001f.json.tmp");
    EXPECT_EQ(state_file_temp_path("/c/fraud-proofs/n-1.json", 7, 0).native(),
              "/c/fraud-proofs/n-1.7-0000000000000000.json.tmp");
}

TEST(StateFile, AFailedWriteNamesItsCauseAndCleansUp) {
    ScratchDir scratch;
    auto target = scratch / "settings.json";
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
    for (char c = 'a'; c < 'a' + 8; ++c) contents.push_back(std::string(64 * 1024, c));
    std::vector<std::thread> writers;
    for (const auto& content : contents) {
        writers.emplace_back([&path, &content] {
            for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_state_file(path, content));
        });
    }
    for (auto& t : writers) t.join();
    std::string final_content = test::read_file(path);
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
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        for (int i = 0;; ++i) {
            if (!write_state_file(path, i % 2 ? first : second)) ::_exit(2);
            if (i == 10) (void)!::write(ready[1], "r", 1);
        }
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);  // the child is busy writing
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    std::string content = test::read_file(path);
    EXPECT_TRUE(content == first || content == second) << "size " << content.size();
}

}  // namespace
}  // namespace tolvek
