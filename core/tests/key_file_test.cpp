// The private files of the node key: folder, names, the ownership and mode
// rule, reading, creating without ever replacing a key, and removing.
#include "key_file.hpp"

#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace tolvek {
namespace {

using test::ScratchDir;

// Stands between the fault and its `fix:` advice in the expected messages, which wrap it in
// std::string so that + can join it to the text around it.
constexpr std::string_view kDot = "\xC2\xB7";

// 32 bytes is the one length that read_key_file takes as a seed, so these files fail only for the
// reason a test sets up. The fill letter tells two keys apart, such as 'o' for old and 'n' for
// new.
std::string seed_text(char fill = 'k') { return std::string(32, fill); }

// Uses lstat, so a symbolic link would show its own mode and not that of its target. The mask
// 07777 keeps the set-id and sticky bits too, so a comparison with 0600 also fails if one of those
// is set. After a failed lstat the zeroed struct gives 0.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::string message_of(const KeyStoreError& error) { return message(error); }

// Starts each test from a folder that passes the ownership and mode rule, so a test can then break
// one condition at a time. The key file itself is not created here.
class PrivateFolder : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = scratch_ / "keys";
        // A fatal failure in SetUp keeps the test body from running, so no test works on a folder
        // that was not made.
        ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
        location_ = key_file_path(dir_, "node");
    }

    ScratchDir scratch_;
    std::filesystem::path dir_;
    KeyLocation location_;
};

TEST(KeyFolder, FollowsTheVariablesInOrderAndSkipsEmptyOnes) {
    struct Case {
        FixedEnvironment env;
        // No value means that no folder can be derived. The first two variables name the folder
        // itself, while XDG_STATE_HOME and HOME get a subfolder added: HOME=/h gives
        // /h/.local/state/tolvek-node.
        std::optional<std::string> folder;
    } cases[] = {
        {{{"TOLVEK_NODE_KEY_DIR", "/k"}, {"TOLVEK_NODE_CONFIG_DIR", "/c"}, {"HOME", "/h"}}, "/k"},
        {{{"TOLVEK_NODE_CONFIG_DIR", "/c"}, {"XDG_STATE_HOME", "/s"}}, "/c"},
        {{{"XDG_STATE_HOME", "/s"}, {"HOME", "/h"}}, "/s/tolvek-node"},
        {{{"TOLVEK_NODE_KEY_DIR", ""}, {"HOME", "/h"}}, "/h/.local/state/tolvek-node"},
        {{{"TOLVEK_NODE_KEY_DIR", ""}, {"TOLVEK_NODE_CONFIG_DIR", ""}, {"XDG_STATE_HOME", ""}, {"HOME", ""}},
         std::nullopt},
        {{}, std::nullopt},
        // Raw bytes are taken as they are.
        {{{"TOLVEK_NODE_KEY_DIR", "/k\xFF"}}, "/k\xFF"},
    };
    for (const auto& c : cases) {
        auto dir = key_dir(c.env);
        // Must be fatal: past this line, a present `dir` guarantees that `c.folder` may be
        // dereferenced.
        ASSERT_EQ(dir.has_value(), c.folder.has_value());
        if (dir) {
            // Compares the native bytes, because the last row holds a byte that is not valid UTF-8
            // and must come through unchanged.
            EXPECT_EQ(dir->native(), *c.folder);
        }
    }
}

TEST(KeyFolder, NamesTheKeyFileMarkerAndTemporaryFile) {
    auto location = key_file_path("/keys", "node");
    EXPECT_EQ(location.file.native(), "/keys/node-node.key");
    auto marker = backend_marker_path(location);
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->native(), "/keys/node-node.backend");
    // The number 4242 is written in decimal and 0xab as 16 hex digits with leading zeros. The
    // leftover sweep in the key store test builds names of this same form.
    EXPECT_EQ(private_temp_path("/keys", location.file, 4242, 0xab).native(),
              "/keys/.node-node.key.tmp-4242-00000000000000ab");

    auto none = backend_marker_path(std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(message_of(none.error()),
              "node key store unavailable: no directory for the node key file (set HOME or TOLVEK_NODE_KEY_DIR)");
}

TEST_F(PrivateFolder, AKeyFileOpenToTheGroupIsRefusedWithAdvice) {
    // The folder stays at 0700, so the group read bit of the file is the only thing to refuse.
    test::write_file(location_.file, seed_text(), 0640);
    auto read = read_key_file(location_);
    ASSERT_FALSE(read);
    const std::string path = location_.file.string();
    EXPECT_EQ(message_of(read.error()), "node key store " + path + ": permissions 640 are too open " +
                                            std::string(kDot) + " fix: chmod 600 " + path);
    // position() tells the kinds of error apart without reading the text: 2 is a file or folder
    // that breaks the rule, and the key store tests see 0 for "OS key store" and 3 for
    // "unavailable".
    EXPECT_EQ(read.error().position(), 2u);
}

TEST_F(PrivateFolder, AnOpenKeyFolderIsRefusedWithAdvice) {
    // The file itself is acceptable here, so the message has to name the folder and advise 700,
    // not 600.
    test::write_file(location_.file, seed_text());
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    auto read = read_key_file(location_);
    ASSERT_FALSE(read);
    EXPECT_EQ(message_of(read.error()), "node key store " + dir_.string() + ": permissions 755 are too open " +
                                            std::string(kDot) + " fix: chmod 700 " + dir_.string());
}

TEST_F(PrivateFolder, AKeyFileOfAnotherOwnerIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
    test::write_file(location_.file, seed_text());
    // Any uid other than the effective one would do. The test runs only as root, so the message
    // ends up comparing 4321 with 0.
    ASSERT_EQ(::chown(location_.file.c_str(), 4321, 4321), 0);
    auto read = read_key_file(location_);
    ASSERT_FALSE(read);
    EXPECT_EQ(message_of(read.error()),
              "node key store " + location_.file.string() + ": owned by uid 4321, not by the user running the node (uid " +
                  std::to_string(::geteuid()) + ") " + std::string(kDot) + " fix: chown it to that user");
}

TEST_F(PrivateFolder, ReadingTellsEachKindOfFileApart) {
    // Absent: none, and the folder is not even looked at.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    auto absent = read_key_file(location_);
    ASSERT_TRUE(absent);
    // Two layers: the outer result holds no error, and the optional inside it is empty. A missing
    // key is thus an answer, not a failure.
    EXPECT_FALSE(*absent);
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);

    // A symbolic link to a good key.
    auto target = dir_ / "real.key";
    // The target is a valid key in the right folder, so only the link can cause the refusal. Each
    // case below also clears the key's name again for the next one.
    test::write_file(target, seed_text());
    ASSERT_EQ(::symlink(target.c_str(), location_.file.c_str()), 0);
    auto link = read_key_file(location_);
    ASSERT_FALSE(link);
    EXPECT_EQ(message_of(link.error()), "node key store " + location_.file.string() + ": is a symbolic link " +
                                            std::string(kDot) + " fix: replace it with a regular file");
    ASSERT_EQ(::unlink(location_.file.c_str()), 0);

    // A folder in its place.
    ASSERT_EQ(::mkdir(location_.file.c_str(), 0700), 0);
    auto folder = read_key_file(location_);
    ASSERT_FALSE(folder);
    EXPECT_EQ(message_of(folder.error()), "node key store " + location_.file.string() + ": is not a regular file");
    ASSERT_EQ(::rmdir(location_.file.c_str()), 0);

    // 31 and 33 bytes are damaged; 32 are the seed.
    for (std::size_t size : {31u, 33u}) {
        test::write_file(location_.file, std::string(size, 'x'));
        auto damaged = read_key_file(location_);
        ASSERT_FALSE(damaged);
        EXPECT_EQ(message_of(damaged.error()), "the stored node key is damaged");
    }
    test::write_file(location_.file, seed_text('s'));
    auto good = read_key_file(location_);
    // Checks both layers before the dereference. Byte 31 is the last of the seed, so a short read
    // would show.
    ASSERT_TRUE(good && *good);
    EXPECT_EQ((*good)->bytes()[31], 's');
}

TEST_F(PrivateFolder, AKeyFolderThatIsAFileIsRefused) {
    auto file = scratch_ / "plain";
    test::write_file(file, "x");
    auto location = key_file_path(file, "node");
    // The last argument says whether an existing file may be replaced: false for keys, true for
    // the marker.
    auto written = write_private_file(file, location.file, as_bytes(seed_text()), false);
    ASSERT_FALSE(written);
    // mkdir says the name exists; the folder check then finds a file.
    EXPECT_EQ(message_of(written.error()), "node key store " + file.string() + ": is not a directory");
}

TEST(PrivateFiles, AStoredKeyIsPrivateWhateverTheUmask) {
    // With mask 0000 nothing is taken off the modes asked for, so any group or other bit in them
    // would show up in the checks. 0077 is the strict case and must give the same result.
    for (mode_t mask : {mode_t{0000}, mode_t{0077}}) {
        ScratchDir scratch;
        auto dir = scratch / "state" / "tolvek-node";
        auto location = key_file_path(dir, "node");
        // The umask belongs to the whole process. It is put back before the first ASSERT, which
        // would otherwise return early and leave it changed for later tests.
        mode_t old = ::umask(mask);
        auto written = write_private_file(dir, location.file, as_bytes(seed_text()), false);
        ::umask(old);
        ASSERT_TRUE(written) << message(written.error());
        EXPECT_EQ(mode_of(location.file), 0600u);
        EXPECT_EQ(mode_of(dir), 0700u);
        // Neither folder existed before, so the missing parent must be created as private as the
        // key folder itself.
        EXPECT_EQ(mode_of(scratch / "state"), 0700u);
        EXPECT_EQ(test::read_file(location.file), seed_text());
        // The temporary name is gone: only the key is left, with one link.
        EXPECT_EQ(test::list_dir(dir), "node-node.key");
        struct stat st{};
        ASSERT_EQ(::stat(location.file.c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u);
    }
}

TEST_F(PrivateFolder, StoringOverAKeyIsRefusedAndLeavesItAsItWas) {
    const std::string old_key = seed_text('o');
    test::write_file(location_.file, old_key);
    struct stat before{};
    ASSERT_EQ(::stat(location_.file.c_str(), &before), 0);

    auto written = write_private_file(dir_, location_.file, as_bytes(seed_text('n')), false);
    ASSERT_FALSE(written);
    EXPECT_EQ(message_of(written.error()),
              "OS key store: " + location_.file.string() + ": a node key already exists, refusing to overwrite it");
    EXPECT_EQ(test::read_file(location_.file), old_key);
    struct stat after{};
    ASSERT_EQ(::stat(location_.file.c_str(), &after), 0);
    // The same inode shows that the old file was left alone, not swapped for a new one with equal
    // content.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(test::list_dir(dir_), "node-node.key");
}

TEST_F(PrivateFolder, AFolderOpenToTheGroupIsRefusedNotChanged) {
    ASSERT_EQ(::chmod(dir_.c_str(), 0750), 0);
    auto written = write_private_file(dir_, location_.file, as_bytes(seed_text()), false);
    ASSERT_FALSE(written);
    EXPECT_NE(message_of(written.error()).find("permissions 750 are too open"), std::string::npos);
    // The caller's folder keeps its mode, since tightening it is left to the user, and the empty
    // listing shows that no temporary file stays behind.
    EXPECT_EQ(mode_of(dir_), 0750u);
    EXPECT_EQ(test::list_dir(dir_), "");
}

TEST_F(PrivateFolder, TheMarkerIsReplacedInPlace) {
    auto marker = backend_marker_path(location_);
    ASSERT_TRUE(marker);
    test::write_file(*marker, "something else");
    // Passing true lets the new content take the place of "something else", and the listing below
    // shows that no temporary file is left over.
    auto written = write_private_file(dir_, *marker, as_bytes(backend_marker_content), true);
    ASSERT_TRUE(written) << message(written.error());
    EXPECT_EQ(test::read_file(*marker), "secret-service\n");
    EXPECT_EQ(mode_of(*marker), 0600u);
    EXPECT_EQ(test::list_dir(dir_), "node-node.backend");
}

TEST_F(PrivateFolder, RenamingWithoutReplacingNeverTakesAnExistingName) {
    // The move used where hard links cannot be made.
    auto from = dir_ / "from";
    test::write_file(from, "new");
    test::write_file(location_.file, "old");
    auto error = rename_no_replace(from, location_.file);
    // The refusal must leave both names intact, so the source is checked as well as the target.
    EXPECT_EQ(error, std::errc::file_exists);
    EXPECT_EQ(test::read_file(location_.file), "old");
    EXPECT_EQ(test::read_file(from), "new");

    ASSERT_EQ(::unlink(location_.file.c_str()), 0);
    // An empty error code converts to false, so EXPECT_FALSE here means that the move succeeded.
    EXPECT_FALSE(rename_no_replace(from, location_.file));
    EXPECT_EQ(test::read_file(location_.file), "new");
}

TEST_F(PrivateFolder, RemovingIsDoneAlsoWhenTheFileIsGone) {
    test::write_file(location_.file, seed_text());
    EXPECT_TRUE(remove_private_file(dir_, location_.file));
    EXPECT_EQ(test::list_dir(dir_), "");
    // Absent: done, without touching the (now missing) folder.
    EXPECT_TRUE(remove_private_file(scratch_ / "missing", scratch_ / "missing" / "node-node.backend"));
}

}  // namespace
}  // namespace tolvek
