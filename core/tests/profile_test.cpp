// The configuration folder, the machine profile file and the run lock.
#include "profile.hpp"

#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvek {
namespace {

using test::ScratchDir;

TEST(ConfigFolder, FollowsTheVariablesInOrder) {
    // The first variable is used as it stands, the second gains `/tolvek-node` and HOME gains
    // `/.config/tolvek-node`. Bytes that are not UTF-8 are treated differently: in the first
    // variable they make it count as unset, so the next one is used, while in XDG_CONFIG_HOME they
    // are kept. No folder at all is an expected result, not an error.
    struct Case {
        FixedEnvironment env;
        std::optional<std::string> folder;
    } cases[] = {
        {{{"TOLVEK_NODE_CONFIG_DIR", "/c"}, {"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/c"},
        {{{"TOLVEK_NODE_CONFIG_DIR", ""}, {"HOME", "/h"}}, ""},  // the working directory
        {{{"TOLVEK_NODE_CONFIG_DIR", "/c\xFF"}, {"XDG_CONFIG_HOME", "/x"}}, "/x/tolvek-node"},
        {{{"XDG_CONFIG_HOME", "/x\xFF"}}, "/x\xFF/tolvek-node"},
        {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, "/h/.config/tolvek-node"},
        {{{"HOME", ""}}, ".config/tolvek-node"},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto dir = config_dir(c.env);
        // Fatal, because the comparison below reads `*c.folder` whenever a folder was found.
        ASSERT_EQ(dir.has_value(), c.folder.has_value());
        if (dir) {
            // Compares the raw bytes, which is how the kept \xFF shows.
            EXPECT_EQ(dir->native(), *c.folder);
        }
    }
}

TEST(ConfigFolder, TheProfilePathNeedsAFolder) {
    // No variable is set at all, so there is no folder to put the profile in, and the missing
    // folder turns into an error only at this level.
    auto none = profile_path("node", FixedEnvironment{});
    ASSERT_FALSE(none);
    EXPECT_EQ(message(none.error()), "no config directory (HOME or APPDATA is not set)");
    auto path = profile_path("node", FixedEnvironment{{"TOLVEK_NODE_CONFIG_DIR", ""}});
    ASSERT_TRUE(path);
    EXPECT_EQ(path->native(), "profile-node.json");
}

// Members are initialised in the order they are declared: the path needs the scratch folder and
// the file needs the path, so the order must stay. The "config" folder is not created here; saving
// has to make it, and tests that write the file directly make it themselves.
class ProfileFileTest : public ::testing::Test {
protected:
    ScratchDir scratch_;
    std::filesystem::path path_ = scratch_ / "config" / "profile-node.json";
    ProfileFile file_{path_};

    // Writes the content, expects the load to fail and returns its message. A fatal assertion
    // needs a void function, so an unexpected success is recorded and then left by the early
    // return, before `error()` is called on a value.
    std::string load_error(std::string_view content) {
        std::filesystem::create_directories(path_.parent_path());
        test::write_file(path_, content);
        auto loaded = file_.load();
        EXPECT_FALSE(loaded);
        if (loaded) return {};
        EXPECT_EQ(test::read_file(path_), content) << "a load must never change the file";
        return message(loaded.error());
    }
};

TEST_F(ProfileFileTest, AMissingFileIsTheEmptyProfile) {
    // Neither the file nor its folder exists yet, and both cases count as a profile that was never
    // saved.
    auto loaded = file_.load();
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->empty());
}

TEST_F(ProfileFileTest, RoundTripsWithA128BitLinkTime) {
    Profile profile;
    profile.node_id = "n-1";
    profile.gateway_url = "https://gw.example";
    // 2^100 + 7 is the number ending in 383 in the expected text. A detour through a 64-bit
    // integer would overflow, and one through a double would lose the 7.
    profile.linked_at_ms = (u128{1} << 100) + 7;  // beyond 64 bits
    profile.roles = Roles{true, false};
    ASSERT_TRUE(file_.save(profile));
    EXPECT_EQ(test::read_file(path_),
              "{\n"
              "  \"node_id\": \"n-1\",\n"
              "  \"gateway_url\": \"https://gw.example\",\n"
              "  \"linked_at_ms\": 1267650600228229401496703205383,\n"
              "  \"roles\": {\n"
              "    \"provider\": true,\n"
              "    \"checker\": false\n"
              "  }\n"
              "}");
    auto loaded = file_.load();
    ASSERT_TRUE(loaded) << message(loaded.error());
    EXPECT_EQ(*loaded, profile);

    // The largest 128-bit value survives too.
    profile.linked_at_ms = ~u128{0};
    ASSERT_TRUE(file_.save(profile));
    EXPECT_NE(test::read_file(path_).find("340282366920938463463374607431768211455"), std::string::npos);
    EXPECT_EQ(*file_.load(), profile);
}

TEST_F(ProfileFileTest, TheEmptyProfileIsWrittenWithNullsAndNoRoles) {
    ASSERT_TRUE(file_.save(Profile{}));
    EXPECT_EQ(test::read_file(path_), "{\n  \"node_id\": null,\n  \"gateway_url\": null,\n  \"linked_at_ms\": null\n}");
    struct stat st{};
    ASSERT_EQ(::stat(path_.parent_path().c_str(), &st), 0);
    // The save itself created this folder. The mask strips the file type bits, leaving access for
    // the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The listing must show just the profile, so a save leaves no temporary file beside it.
    EXPECT_EQ(test::list_dir(path_.parent_path()), "profile-node.json");
    auto loaded = file_.load();
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->empty());
}

TEST_F(ProfileFileTest, ReadsEitherFormAndSkipsUnknownMembers) {
    std::filesystem::create_directories(path_.parent_path());
    test::write_file(path_, R"({"extra": [1, {"x": null}], "node_id": "n-1"})");
    auto object = file_.load();
    ASSERT_TRUE(object) << message(object.error());
    EXPECT_EQ(object->node_id, "n-1");
    // The test passes only if all three are unset: one present member would make the whole
    // expression true.
    EXPECT_FALSE(object->gateway_url || object->linked_at_ms || object->roles);

    // A short array is enough: members past its end are unset, just as missing ones are in the
    // object form.
    test::write_file(path_, R"(["n-1"])");
    auto array = file_.load();
    ASSERT_TRUE(array);
    EXPECT_EQ(array->node_id, "n-1");
    EXPECT_FALSE(array->roles);

    // The positions follow the order in which the file is written: node id, gateway address, link
    // time, roles. The roles may be an array too, provider before checker.
    test::write_file(path_, R"(["n-1", null, 5, [true, true]])");
    auto full = file_.load();
    ASSERT_TRUE(full);
    EXPECT_EQ(full->linked_at_ms, u128{5});
    EXPECT_EQ(full->roles, (Roles{true, true}));
}

TEST_F(ProfileFileTest, ADamagedProfileIsReportedWithItsPlaceAndLeftAlone) {
    const std::string p = path_.string();
    EXPECT_EQ(load_error(""), "machine profile " + p + " is damaged: EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(load_error("   \n "),
              "machine profile " + p + " is damaged: EOF while parsing a value at line 2 column 1");
    EXPECT_EQ(load_error("{\"node_id\": \"a\",\n \"node_id\": \"b\"}"),
              "machine profile " + p + " is damaged: duplicate field `node_id` at line 2 column 10");
    // Column 18 is the minus sign, so a negative number is refused before its digits.
    EXPECT_EQ(load_error("{\"linked_at_ms\": -1}"),
              "machine profile " + p + " is damaged: number out of range at line 1 column 18");
    EXPECT_EQ(load_error("{\"node_id\": 5}"),
              "machine profile " + p + " is damaged: invalid type: integer `5`, expected a string at line 1 column 13");
    // Column 25 is the fifth element, the first one beyond the four members, and not the closing
    // bracket.
    EXPECT_EQ(load_error("[\"a\", null, null, null, 1]"),
              "machine profile " + p + " is damaged: trailing characters at line 1 column 25");
    EXPECT_EQ(load_error("\"n-1\""), "machine profile " + p +
                                          " is damaged: invalid type: string \"n-1\", expected struct Profile at line 1 "
                                          "column 5");
}

TEST_F(ProfileFileTest, ReadFailuresAreIoErrors) {
    std::filesystem::create_directories(path_);  // a folder in the file's place
    auto loaded = file_.load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().position(), 1u);
    EXPECT_EQ(message(loaded.error()), "machine profile " + path_.string() + ": Is a directory");
    auto saved = file_.save(Profile{});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().position(), 1u);
    // Checks only the prefix, as the system's reason after it depends on which step of the save
    // fails.
    EXPECT_EQ(message(saved.error()).rfind("machine profile " + path_.string() + ": ", 0), 0u);
    // The failed save cleans up too: only the folder standing in the file's place is listed.
    EXPECT_EQ(test::list_dir(path_.parent_path()), "profile-node.json");
}

TEST_F(ProfileFileTest, ConcurrentSavesLeaveOneWholeProfile) {
    std::vector<std::thread> savers;
    for (int t = 0; t < 8; ++t) {
        savers.emplace_back([this, t] {
            // Each thread has a ProfileFile of its own, so nothing inside one object can order the
            // saves; they must be whole at the level of the file system.
            ProfileFile file(path_);
            Profile profile;
            // One letter per thread, repeated 4096 times, so a file mixed from two saves would
            // either show a second letter or fail to load.
            profile.node_id = std::string(4096, static_cast<char>('a' + t));
            for (int i = 0; i < 25; ++i) ASSERT_TRUE(file.save(profile));
        });
    }
    for (auto& s : savers) s.join();
    auto loaded = file_.load();
    ASSERT_TRUE(loaded) << message(loaded.error());
    ASSERT_TRUE(loaded->node_id);
    // Looks for the first character that differs from character 0; finding none means the id came
    // from a single save. Which thread's save came last is left open.
    EXPECT_EQ(loaded->node_id->find_first_not_of((*loaded->node_id)[0]), std::string::npos);
    EXPECT_EQ(test::list_dir(path_.parent_path()), "profile-node.json");
}

// ---- run lock -------------------------------------------------------------------------

TEST(RunLockPath, ReplacesEveryOtherCharacterOnce) {
    // The replacement goes by character, not by byte: the slash and the two-byte Greek letter each
    // give one underscore, two in all.
    EXPECT_EQ(run_lock_path("/c", "chk-01/\xCE\xB1").native(), "/c/run-chk-01__.lock");
    EXPECT_EQ(run_lock_path("/c", "Node-9_x.y").native(), "/c/run-Node-9_x_y.lock");
}

// Takes the lock in a child process and holds it until told to let go.
class Holder {
public:
    // One pipe reports whether the lock was taken, the other keeps the child waiting. The
    // constructor returns only after the child has tried, so `took()` is final from then on. Each
    // side closes the ends it does not use; a child that kept its copy of the writing end of
    // `down` would never see the end of its input.
    Holder(const std::filesystem::path& dir, std::string node_id) {
        int up[2], down[2];
        EXPECT_EQ(::pipe(up), 0);
        EXPECT_EQ(::pipe(down), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(up[0]);
            ::close(down[1]);
            // The lock lives in the child until that process ends, which is what makes it a true
            // second holder.
            auto lock = acquire_run_lock(dir, node_id);
            char ok = lock ? 'y' : 'n';
            (void)!::write(up[1], &ok, 1);
            char ignored;
            (void)!::read(down[0], &ignored, 1);  // until the parent closes its end
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        release_ = down[1];
        char ok = 0;
        // Blocks until the child has reported. If the child died first, the read gives 0 instead
        // of hanging, because the parent has already closed its own writing end.
        EXPECT_EQ(::read(up[0], &ok, 1), 1);
        ::close(up[0]);
        took_ = ok == 'y';
    }
    ~Holder() { stop(); }
    // Closing the pipe ends the child's read, and the wait returns only once the process is gone
    // and its lock with it. Setting the pid to -1 makes a second call, such as the destructor's,
    // do nothing.
    void stop() {
        if (pid_ <= 0) return;
        ::close(release_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    bool took() const { return took_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool took_ = false;
};

TEST(RunLock, ASecondHolderIsToldTheNodeIsAlreadyRunning) {
    ScratchDir scratch;
    auto dir = scratch / "config";
    const std::string node_id = "chk-01/\xCE\xB1";
    Holder holder(dir, node_id);
    ASSERT_TRUE(holder.took());
    const auto lock_file = dir / "run-chk-01__.lock";
    EXPECT_EQ(test::read_file(lock_file), std::to_string(holder.pid()) + "\n");

    auto second = acquire_run_lock(dir, node_id);
    ASSERT_FALSE(second);
    EXPECT_EQ(message(second.error()),
              "Tolvek Node is already running for chk-01/\xCE\xB1 on this computer (the desktop app or another `tolvek "
              "run`) \xC2\xB7 stop it first");
    // The refused take leaves the holder's pid in place.
    EXPECT_EQ(test::read_file(lock_file), std::to_string(holder.pid()) + "\n");

    // Must come before the third take, which would otherwise still find the lock held.
    holder.stop();
    auto third = acquire_run_lock(dir, node_id);
    ASSERT_TRUE(third) << message(third.error());
    // The new holder's pid replaces the old one instead of being added to it.
    EXPECT_EQ(test::read_file(lock_file), std::to_string(::getpid()) + "\n");
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(RunLock, TheSameProcessCannotTakeItTwice) {
    ScratchDir scratch;
    auto first = acquire_run_lock(scratch.path(), "n-1");
    ASSERT_TRUE(first);
    // The lock has to work within one process as well; a POSIX record lock belongs to the process
    // and would let this take succeed.
    auto second = acquire_run_lock(scratch.path(), "n-1");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().position(), 0u);
    // Another node id is another lock.
    EXPECT_TRUE(acquire_run_lock(scratch.path(), "n-2"));
    // Frees the lock while `first` still exists, so the next take does not depend on its
    // destructor.
    first->release();
    EXPECT_TRUE(acquire_run_lock(scratch.path(), "n-1"));
}

TEST(RunLock, TheRunBodyReleasesTheLockWhenItEndsOrIsDropped) {
    ScratchDir scratch;
    {
        auto lock = acquire_run_lock(scratch.path(), "n-1");
        ASSERT_TRUE(lock);
        // The lock moves into the returned body, so from here the body alone decides when it is
        // freed, not the local `lock`.
        auto body = run_then_release_lock(std::move(*lock), [&](int x) {
            EXPECT_FALSE(acquire_run_lock(scratch.path(), "n-1"));  // held while the body runs
            return x + 1;
        });
        EXPECT_EQ(body(41), 42);
        // The body object is still alive here, so the release came from the run's end and not from
        // a destructor.
        EXPECT_FALSE(body.lock().held());
        EXPECT_TRUE(acquire_run_lock(scratch.path(), "n-1"));
    }
    {
        auto lock = acquire_run_lock(scratch.path(), "n-1");
        ASSERT_TRUE(lock);
        auto body = run_then_release_lock(std::move(*lock), [] {});
        EXPECT_FALSE(acquire_run_lock(scratch.path(), "n-1"));
    }  // dropped without running
    EXPECT_TRUE(acquire_run_lock(scratch.path(), "n-1"));
    // The lock file stays after the release. Removing it would allow two holders at once, one on
    // the deleted file and one on a new file of the same name.
    EXPECT_TRUE(std::filesystem::exists(scratch / "run-n-1.lock"));
}

// The lock never follows a link planted at its path (it would truncate the
// link's target), and a FIFO there is refused without blocking.
TEST(RunLock, APlantedLinkOrFifoIsRefusedAndLeftAlone) {
    ScratchDir scratch;
    const auto target = scratch / "precious.txt";
    test::write_file(target, "keep me");
    const auto path = run_lock_path(scratch.path(), "node");
    struct Case {
        std::string name;
        std::function<void()> plant;
        std::string error;
    } cases[] = {
        {"link", [&] { std::filesystem::create_symlink(target, path); }, "Too many levels of symbolic links"},
        {"dangling link", [&] { std::filesystem::create_symlink(scratch / "nowhere", path); },
         "Too many levels of symbolic links"},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
    };
    for (const auto& c : cases) {
        // Removes the link itself and not its target, and does nothing in the first round, when
        // the path is still free.
        std::filesystem::remove(path);
        c.plant();
        auto lock = acquire_run_lock(scratch.path(), "node");
        ASSERT_FALSE(lock) << c.name;
        // The link's error is the system's text for opening a symbolic link when following is
        // forbidden, so it is the same whether or not the target exists.
        EXPECT_EQ(message(lock.error()), "cannot open the run lock " + path.string() + ": " + c.error) << c.name;
    }
    EXPECT_EQ(test::read_file(target), "keep me");
    // Following the dangling link with an open that creates files would have made this one.
    EXPECT_FALSE(std::filesystem::exists(scratch / "nowhere"));
}

TEST(RunLock, AnUnusableFolderIsAnOpenError) {
    ScratchDir scratch;
    // A plain file stands where the folder should be, so the lock file's path cannot be resolved.
    test::write_file(scratch / "plain", "x");
    auto lock = acquire_run_lock(scratch / "plain", "n-1");
    ASSERT_FALSE(lock);
    EXPECT_EQ(message(lock.error()),
              "cannot open the run lock " + (scratch / "plain" / "run-n-1.lock").string() + ": Not a directory");
}

}  // namespace
}  // namespace tolvek
