// The move of a node key out of the kernel keyutils, for real: keys are put
// into the user keyring with add_key under descriptions of their own, and
// removed again whatever the test's outcome. Where the kernel refuses
// keyutils (a sandbox filtering the calls), the tests are skipped.
#include "key_store.hpp"

#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <keyutils.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvek {
namespace {

using test::ScratchDir;

// Plants keys in the real user keyring and checks when a node key store takes one over, when it
// leaves the copy where it is, and how the keyutils entry itself behaves. A test plants bytes with
// put, builds a store from parts, calls load or remove, then looks at the keyring, the key file
// and the log lines. The raw keyutils calls and the store must agree on one description, which
// SetUp derives and TearDown uses for the cleanup.
class KeyutilsMove : public ::testing::Test {
protected:
    void SetUp() override {
        // The counter separates tests within one process; the process ID and four random bytes
        // separate runs that share the same user keyring.
        static std::atomic<int> counter{0};
        Ed25519Seed random{};
        ASSERT_TRUE(random_bytes(random));
        service_ = "network.tolvek.Node.test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                   to_hex(std::span<const std::uint8_t>(random.data(), 4));
        // Must equal the description that keyutils_entry(service_, "node") looks up, or a key
        // planted by put would not be found by the store.
        description_ = service_ + ":node";
        // Probe: can this process use its user keyring at all?
        key_serial_t probe = add_key("user", (description_ + ".probe").c_str(), "x", 1, KEY_SPEC_USER_KEYRING);
        // Skipping ends SetUp here and the test body does not run, but TearDown still does.
        if (probe < 0) GTEST_SKIP() << "the kernel refuses keyutils here: " << std::strerror(errno);
        keyctl_invalidate(probe);
        dir_ = scratch_ / "keys";
        location_ = key_file_path(dir_, "node");
    }

    void TearDown() override {
        // Finds nothing when the key was moved, removed or never planted; the search then returns
        // -1 and there is nothing to clean up.
        long id = keyctl_search(KEY_SPEC_USER_KEYRING, "user", description_.c_str(), 0);
        if (id > 0) keyctl_invalidate(static_cast<key_serial_t>(id));
    }

    // The length is passed along, so zero bytes survive. A failed assertion leaves this helper but
    // not the calling test.
    void put(std::string_view bytes) {
        ASSERT_GT(add_key("user", description_.c_str(), bytes.data(), bytes.size(), KEY_SPEC_USER_KEYRING), 0);
    }

    // Gives nullopt both for a key that is not found and for one that cannot be read.
    std::optional<std::string> in_keyring() const {
        long id = keyctl_search(KEY_SPEC_USER_KEYRING, "user", description_.c_str(), 0);
        if (id < 0) return std::nullopt;
        void* buffer = nullptr;
        // Allocates the buffer, which the caller must free, and returns the payload's length.
        long n = keyctl_read_alloc(static_cast<key_serial_t>(id), &buffer);
        if (n < 0) return std::nullopt;
        std::string out(static_cast<const char*>(buffer), static_cast<std::size_t>(n));
        std::free(buffer);
        return out;
    }

    NodeKeyStoreParts parts() {
        NodeKeyStoreParts p;
        p.location = location_;
        p.secret_service = no_credential_store_in_container();
        p.keyutils = keyutils_entry(service_, "node");
        // The callback holds this fixture, so a store built from these parts must not outlive the
        // test.
        p.log = [this](std::string_view line) { log_.emplace_back(line); };
        p.session_bus = false;
        return p;
    }

    ScratchDir scratch_;
    std::filesystem::path dir_;
    KeyLocation location_;
    std::string service_;
    std::string description_;
    std::vector<std::string> log_;
};

TEST_F(KeyutilsMove, AKeyInTheUserKeyringMovesIntoAnEmptyStore) {
    std::string key(32, '\0');
    // Gives 1, 8, 15 and so on up to 218: 32 different bytes, so a reordered or shortened key
    // would not compare equal.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i * 7 + 1);
    put(key);

    NodeKeyStore store(parts());
    auto loaded = store.load();
    // The outer result tells failure from success, the inner optional tells whether there is a
    // key.
    ASSERT_TRUE(loaded) << message(loaded.error());
    ASSERT_TRUE(*loaded);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>((*loaded)->bytes().data()), 32), key);
    EXPECT_EQ(test::read_file(location_.file), key);
    EXPECT_FALSE(in_keyring()) << "the keyring copy was not deleted";
    ASSERT_FALSE(log_.empty());
    EXPECT_EQ(log_.back(), "node key moved from kernel keyutils to file");

    // The next store reads the file; the keyring is not consulted again.
    NodeKeyStore next(parts());
    auto again = next.load();
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(**again, **loaded);
}

TEST_F(KeyutilsMove, ADamagedCopyIsLeftInTheKeyring) {
    // One byte short of the 32 a key has. The load still succeeds and reports that there is no
    // key.
    put(std::string(31, 'd'));
    NodeKeyStore store(parts());
    auto loaded = store.load();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(*loaded);
    EXPECT_EQ(in_keyring(), std::string(31, 'd'));
    EXPECT_EQ(log_.back(), "node key in kernel keyutils is damaged, not moved");
    EXPECT_FALSE(std::filesystem::exists(location_.file));
}

TEST_F(KeyutilsMove, ACopyThatCannotBeWrittenIsLeftInTheKeyring) {
    put(std::string(32, 'k'));
    // The folder exists before the load with group access, which the store refuses. The mode
    // passes through the umask, so the 750 expected below needs one that keeps the group's read
    // and execute bits.
    ASSERT_EQ(::mkdir(dir_.c_str(), 0750), 0);
    NodeKeyStore store(parts());
    auto loaded = store.load();
    ASSERT_FALSE(loaded);
    EXPECT_NE(message(loaded.error()).find("permissions 750 are too open"), std::string::npos);
    EXPECT_EQ(in_keyring(), std::string(32, 'k'));
}

TEST_F(KeyutilsMove, ACopyThatDoesNotReadBackIsLeftInTheKeyring) {
    put(std::string(32, 'k'));
    auto p = parts();
    // A store whose reads never see what was written.
    p.backend_override = "secret-service";
    // Its set reports success and its get finds nothing, so the loss shows up only if the store
    // reads the key back before deleting the keyring copy.
    struct Forgetful final : public SecretEntry {
        std::expected<std::optional<SecretBytes>, SecretEntryError> get() override {
            return std::optional<SecretBytes>{};
        }
        std::expected<void, SecretEntryError> set(std::span<const std::uint8_t>) override { return {}; }
        std::expected<void, SecretEntryError> remove() override { return {}; }
    };
    p.secret_service = []() -> std::expected<std::unique_ptr<SecretEntry>, SecretEntryError> {
        return std::make_unique<Forgetful>();
    };
    NodeKeyStore store(std::move(p));
    auto loaded = store.load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(message(loaded.error()),
              "OS key store: moving the node key to secret-service did not read back the same key; the kernel "
              "keyutils copy is kept");
    EXPECT_EQ(in_keyring(), std::string(32, 'k'));
}

TEST_F(KeyutilsMove, DeleteAlsoRemovesAKeyringCopy) {
    NodeKeyStore store(parts());
    Ed25519Seed seed;
    seed.fill(5);
    ASSERT_TRUE(store.store(NodeKeySeed(seed)));
    // Planted after the store wrote its file, so both places hold a key, with different bytes,
    // when remove runs.
    put(std::string(32, 'k'));
    ASSERT_TRUE(store.remove());
    EXPECT_FALSE(in_keyring());
    EXPECT_FALSE(std::filesystem::exists(location_.file));
}

TEST_F(KeyutilsMove, TheEntryReadsWritesAndDeletes) {
    // keyutils_entry returns a factory; the second pair of parentheses calls it to open the entry.
    auto entry = keyutils_entry(service_, "node")();
    ASSERT_TRUE(entry);
    auto none = (*entry)->get();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // The explicit length keeps the zero byte and the b after it; without it the string would end
    // at "a".
    std::string bytes("a\0b", 3);
    ASSERT_TRUE((*entry)->set(as_bytes(bytes)));
    auto got = (*entry)->get();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->text(), bytes);
    ASSERT_TRUE((*entry)->remove());
    EXPECT_FALSE(in_keyring());
    // Removing an entry that is already gone counts as success.
    EXPECT_TRUE((*entry)->remove());
}

}  // namespace
}  // namespace tolvek
