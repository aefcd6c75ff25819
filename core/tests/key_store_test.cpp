// The node key store over fake credential stores: how it chooses its
// backend, how it loads, stores and deletes, the move out of the kernel
// keyutils, and the order of marker and Secret Service writes.
#include "key_store.hpp"

#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sys/stat.h>

namespace tolvek {
namespace {

using test::ScratchDir;

// Joins the fault to the advice in the expected messages of a store that cannot be reached.
constexpr std::string_view kDot = "\xC2\xB7";

// What a fake credential store holds and how it misbehaves.
struct FakeStore {
    // No value means that the store is empty. Kept as a plain string so that tests can plant keys
    // of a wrong length, such as 31 or 33 bytes.
    std::optional<std::string> secret;
    // Each error, once set, is returned by its operation on every call until the test resets it.
    // The stored secret is left as it was.
    std::optional<SecretEntryError> build_error, get_error, set_error, remove_error;
    std::function<void()> on_set;  // runs when `set` is called, before it takes effect
    // Counted on entry, so calls that then fail are included.
    int gets = 0, sets = 0, removes = 0;
};

// Keeps no state of its own: everything lives in the FakeStore it refers to, which must outlive
// it. Two NodeKeyStore objects over one FakeStore therefore see the same secret, as two runs of a
// program would.
class FakeEntry final : public SecretEntry {
public:
    explicit FakeEntry(FakeStore& store) : store_(store) {}
    std::expected<std::optional<SecretBytes>, SecretEntryError> get() override {
        ++store_.gets;
        // Comes before the look at the secret, so a store can hold a key and still fail to give
        // it, as a locked keyring does.
        if (store_.get_error) return std::unexpected(*store_.get_error);
        // Success with an empty optional: the store answered and has no entry.
        if (!store_.secret) return std::optional<SecretBytes>{};
        return std::optional<SecretBytes>(SecretBytes(as_bytes(*store_.secret)));
    }
    std::expected<void, SecretEntryError> set(std::span<const std::uint8_t> secret) override {
        ++store_.sets;
        // Runs before the error check and before the secret changes, so the hook sees what the key
        // store had done up to the moment of the write, even if the write is then refused.
        if (store_.on_set) store_.on_set();
        if (store_.set_error) return std::unexpected(*store_.set_error);
        store_.secret = std::string(reinterpret_cast<const char*>(secret.data()), secret.size());
        return {};
    }
    std::expected<void, SecretEntryError> remove() override {
        ++store_.removes;
        if (store_.remove_error) return std::unexpected(*store_.remove_error);
        store_.secret.reset();
        return {};
    }

private:
    FakeStore& store_;
};

// Captures the store by reference and looks at build_error only when called. A test may therefore
// set the error after parts() has made the builder, as the table of choices does in its `arrange`
// step.
SecretEntryBuilder builder(FakeStore& store) {
    return [&store]() -> std::expected<std::unique_ptr<SecretEntry>, SecretEntryError> {
        if (store.build_error) return std::unexpected(*store.build_error);
        return std::make_unique<FakeEntry>(store);
    };
}

SecretEntryError unavailable(std::string text) { return {SecretEntryError::Kind::Unavailable, std::move(text)}; }

// The same 32 bytes as seed_of(fill), but as text: this form is compared with files and fake
// stores, the other with loaded keys.
std::string key_text(char fill) { return std::string(32, fill); }

NodeKeySeed seed_of(char fill) {
    Ed25519Seed bytes;
    bytes.fill(static_cast<std::uint8_t>(fill));
    return NodeKeySeed(bytes);
}

// The members are public because the lambdas in the table of choices reach them through a
// KeyStoreFixture reference, which C++ does not allow for protected members of a base class.
class KeyStoreFixture : public ::testing::Test {
public:
    void SetUp() override {
        // The folder is only named, not created: storing a key has to make it. Tests that plant a
        // file first call make_dir().
        dir_ = scratch_ / "keys";
        location_ = key_file_path(dir_, "node");
    }

    // Makes new parts for each NodeKeyStore, all bound to the same fakes, folder and log. Passing
    // false leads to the file backend unless an override or a marker decides first.
    NodeKeyStoreParts parts(bool bus = true) {
        NodeKeyStoreParts p;
        p.location = location_;
        p.secret_service = builder(secret_service_);
        p.keyutils = builder(keyutils_);
        // Copies the line into a string, since the view need not stay valid after the call.
        p.log = [this](std::string_view line) { log_.emplace_back(line); };
        p.session_bus = bus;
        return p;
    }

    std::filesystem::path marker() const { return *backend_marker_path(location_); }
    // A failed ASSERT in a helper returns from the helper only, so the test would go on with the
    // failure recorded.
    void make_dir() { ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0); }
    std::string joined_log() const {
        std::string out;
        for (const auto& l : log_) out += l + "\n";
        return out;
    }

    ScratchDir scratch_;
    std::filesystem::path dir_;
    KeyLocation location_;
    FakeStore secret_service_;
    FakeStore keyutils_;
    std::vector<std::string> log_;
};

TEST_F(KeyStoreFixture, ChoosesTheBackendByTheFirstRowThatHolds) {
    const std::string file = location_.file.string();
    struct Case {
        std::string name;
        // Changes the fixture, the parts or both after parts() has run and before the store is
        // built.
        std::function<void(KeyStoreFixture&, NodeKeyStoreParts&)> arrange;
        std::optional<KeyBackendKind> backend;  // none: the choice fails
        std::string expect;                      // the log line, or the error message
        // -1 means not checked. An override or a marker leads straight to the one read by load(),
        // which gives 1, while the last resort of probing reads once more and gives 2.
        int gets = -1;                           // reads of the Secret Service entry, probe included
    };
    std::vector<Case> cases = {
        {"override file", [](auto&, auto& p) { p.backend_override = "file"; }, KeyBackendKind::File,
         "node key store: file (" + file + "; TOLVEK_NODE_KEY_BACKEND=file)"},
        {"override secret-service, no probe",
         [](auto&, auto& p) { p.backend_override = "secret-service"; }, KeyBackendKind::SecretService,
         "node key store: secret-service (service network.tolvek.Node; TOLVEK_NODE_KEY_BACKEND=secret-service)", 1},
        {"override secret-service, builder fails",
         [](auto& f, auto& p) {
             // An explicit choice must not fall back to the file when the client cannot be built.
             // Without an override or marker, the row "builder fails without marker" shows the
             // same error ending in the file backend.
             p.backend_override = "secret-service";
             f.secret_service_.build_error = unavailable("not used inside a container");
         },
         std::nullopt,
         "node key store unavailable: Secret Service: not used inside a container " + std::string(kDot) +
             " unlock your desktop keyring, or set TOLVEK_NODE_KEY_BACKEND=file only if this machine never stored "
             "its key there"},
        {"override with capital F", [](auto&, auto& p) { p.backend_override = "File"; }, std::nullopt,
         "OS key store: TOLVEK_NODE_KEY_BACKEND=File is not one of: file, secret-service"},
        {"key file present beats a reachable Secret Service",
         [](auto& f, auto&) {
             // Keys in both places: the file has to win even though the Secret Service would
             // answer.
             f.make_dir();
             test::write_file(f.location_.file, key_text('f'));
             f.secret_service_.secret = key_text('s');
         },
         KeyBackendKind::File, "node key store: file (" + file + "; key file present)"},
        {"marker names the Secret Service (spaces and a line feed around it)",
         [](auto& f, auto&) {
             // White space around the name is ignored, so a marker edited by hand still counts.
             f.make_dir();
             test::write_file(f.marker(), "  secret-service \n");
         },
         KeyBackendKind::SecretService,
         "node key store: secret-service (service network.tolvek.Node; key stored in Secret Service)", 1},
        {"marker with another character does not count",
         [](auto& f, auto& p) {
             // The extra character makes the content a different name, so the choice goes on to
             // the later rows and ends at the missing session bus.
             f.make_dir();
             test::write_file(f.marker(), "secret-service!");
             p.session_bus = false;
         },
         KeyBackendKind::File, "node key store: file (" + file + "; no D-Bus session)"},
        {"marker but no Secret Service client",
         [](auto& f, auto&) {
             // The marker says that the key may be in the Secret Service. Falling back to the file
             // here would find no key and lead to a second one, so the choice fails instead.
             f.make_dir();
             test::write_file(f.marker(), "secret-service\n");
             f.secret_service_.build_error = unavailable("not used inside a container");
         },
         std::nullopt,
         "node key store unavailable: Secret Service: not used inside a container " + std::string(kDot) +
             " unlock your desktop keyring, or set TOLVEK_NODE_KEY_BACKEND=file only if this machine never stored "
             "its key there"},
        {"no session bus", [](auto&, auto& p) { p.session_bus = false; }, KeyBackendKind::File,
         "node key store: file (" + file + "; no D-Bus session)"},
        {"builder fails without marker",
         [](auto& f, auto&) { f.secret_service_.build_error = unavailable("no client"); }, KeyBackendKind::File,
         "node key store: file (" + file + "; Secret Service not usable: no client)"},
        {"probe answers", [](auto&, auto&) {}, KeyBackendKind::SecretService,
         "node key store: secret-service (service network.tolvek.Node; Secret Service reachable)", 2},
        {"probe fails",
         [](auto& f, auto&) { f.secret_service_.get_error = unavailable("The name is not activatable"); },
         KeyBackendKind::File, "node key store: file (" + file + "; Secret Service not usable: The name is not activatable)"},
        {"file chosen without a key folder",
         [](auto&, auto& p) {
             // The file backend has no place for its key without a folder, so the choice itself
             // fails and not just the later read.
             p.location.reset();
             p.session_bus = false;
         },
         std::nullopt,
         "node key store unavailable: no directory for the node key file (set HOME or TOLVEK_NODE_KEY_DIR)"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // make_dir() expects that the folder does not exist, so what the row before left behind
        // has to go first.
        std::filesystem::remove_all(dir_);
        // Assigns into the same object, so references held by builders stay valid, and the
        // counters start again at 0.
        secret_service_ = FakeStore{};
        log_.clear();
        auto p = parts();
        c.arrange(*this, p);
        NodeKeyStore store(std::move(p));
        // Loading is what triggers the choice; building the store logs nothing that the checks
        // below would accept in its place.
        auto loaded = store.load();
        if (c.backend) {
            ASSERT_TRUE(loaded) << message(loaded.error());
            EXPECT_EQ(store.chosen_backend(), c.backend);
            ASSERT_FALSE(log_.empty());
            // The line about the choice comes first, whatever else the load logs after it.
            EXPECT_EQ(log_.front(), c.expect);
            if (c.gets >= 0) {
                EXPECT_EQ(secret_service_.gets, c.gets);
            }
        } else {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(message(loaded.error()), c.expect);
            // A failed choice leaves no backend set, so a later operation can choose anew.
            EXPECT_FALSE(store.chosen_backend());
        }
    }
}

TEST_F(KeyStoreFixture, AFailedChoiceIsNotRememberedAndTheNextOperationChoosesAgain) {
    make_dir();
    // A marker with loose permissions is an error, not a missing marker. Skipping it would lead to
    // the file backend, since this store has no session bus.
    test::write_file(marker(), "secret-service\n", 0644);
    NodeKeyStore store(parts(false));
    auto first = store.load();
    ASSERT_FALSE(first);
    EXPECT_NE(message(first.error()).find("permissions 644 are too open"), std::string::npos);
    ASSERT_EQ(::chmod(marker().c_str(), 0600), 0);
    secret_service_.secret = key_text('s');
    // The same store object, after only the mode and the secret have changed. It reaches the
    // Secret Service by the marker alone, as the parts say that there is no bus.
    auto second = store.load();
    ASSERT_TRUE(second) << message(second.error());
    ASSERT_TRUE(*second);
    EXPECT_EQ((*second)->bytes()[0], 's');
    EXPECT_EQ(store.chosen_backend(), KeyBackendKind::SecretService);
}

TEST_F(KeyStoreFixture, TheChoiceIsMadeOnceForTheStoresLife) {
    NodeKeyStore store(parts());
    ASSERT_TRUE(store.load());
    EXPECT_EQ(store.chosen_backend(), KeyBackendKind::SecretService);
    // Set only after the first load, so the probe had already succeeded. From here on the failure
    // belongs to the chosen backend and is reported, not answered by a switch to the file.
    secret_service_.get_error = unavailable("gone");
    // A key file appearing later does not move this store.
    make_dir();
    test::write_file(location_.file, key_text('f'));
    auto again = store.load();
    ASSERT_FALSE(again);
    EXPECT_EQ(message(again.error()), "node key store unavailable: Secret Service: gone");
    // One line for two loads: the choice is logged when it is made, not at each operation.
    EXPECT_EQ(log_.size(), 1u);
}

TEST_F(KeyStoreFixture, SecretServiceFailuresKeepTheirKind) {
    auto p = parts();
    // The override skips the probe. Without it the read error would already count as "not usable"
    // during the choice and never reach load().
    p.backend_override = "secret-service";
    NodeKeyStore store(std::move(p));
    secret_service_.get_error = SecretEntryError{SecretEntryError::Kind::Other, "bad reply"};
    auto other = store.load();
    ASSERT_FALSE(other);
    // Kind::Other gives position 0 and "OS key store", while Kind::Unavailable gives 3 and "node
    // key store unavailable", so a caller can tell a bad reply from a store it cannot reach.
    EXPECT_EQ(other.error().position(), 0u);
    EXPECT_EQ(message(other.error()), "OS key store: Secret Service: bad reply");

    secret_service_.get_error.reset();
    // One byte more than a seed. The damaged entry must be reported and left in place, not treated
    // as absent.
    secret_service_.secret = std::string(33, 'x');
    auto damaged = store.load();
    ASSERT_FALSE(damaged);
    EXPECT_EQ(message(damaged.error()), "the stored node key is damaged");
    EXPECT_EQ(secret_service_.sets, 0);  // nothing overwritten
    EXPECT_EQ(secret_service_.secret, std::string(33, 'x'));
}

TEST_F(KeyStoreFixture, TheMarkerIsWrittenBeforeTheKeyGoesToTheSecretService) {
    bool marker_was_there = false;
    // Looks for the marker at the moment of the write. The order matters if the process ends
    // between the two steps: a marker without a key still leads back to the Secret Service,
    // whereas a key without a marker would be missed by a later start that has no bus and picks
    // the file.
    secret_service_.on_set = [&] {
        struct stat st{};
        marker_was_there = ::stat(marker().c_str(), &st) == 0;
    };
    NodeKeyStore store(parts());
    ASSERT_TRUE(store.store(seed_of('a')));
    EXPECT_TRUE(marker_was_there);
    EXPECT_EQ(secret_service_.secret, key_text('a'));
    EXPECT_EQ(test::read_file(marker()), "secret-service\n");
    struct stat st{};
    ASSERT_EQ(::stat(marker().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A new store goes to the Secret Service by the marker, without probing.
    log_.clear();
    // Stands for the next start of the program. The logged reason "key stored in Secret Service"
    // separates a choice by marker from one by probe, which would say "Secret Service reachable".
    NodeKeyStore next(parts());
    auto loaded = next.load();
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, seed_of('a'));
    EXPECT_EQ(log_.front(), "node key store: secret-service (service network.tolvek.Node; key stored in Secret Service)");
}

TEST_F(KeyStoreFixture, AMarkerWrittenForARefusedKeyIsTakenBack) {
    secret_service_.set_error = unavailable("the collection is locked");
    NodeKeyStore store(parts());
    auto stored = store.store(seed_of('a'));
    ASSERT_FALSE(stored);
    EXPECT_EQ(message(stored.error()), "node key store unavailable: Secret Service: the collection is locked");
    // The folder was created for the marker and stays, but the marker itself is gone: otherwise
    // later starts would be bound to a store that never took the key.
    EXPECT_EQ(test::list_dir(dir_), "");

    // A marker that was there before stays: the Secret Service may hold the key.
    test::write_file(marker(), "secret-service\n");
    NodeKeyStore again(parts());
    // The same refused write, but now the marker was not made by this call, so it is not this
    // call's to remove.
    ASSERT_FALSE(again.store(seed_of('b')));
    EXPECT_EQ(test::read_file(marker()), "secret-service\n");
}

TEST_F(KeyStoreFixture, ALockedSecretServiceIsNeverTakenForAnEmptyOne) {
    // The marker sends the store to the Secret Service; a locked keyring
    // makes loading fail, so no new key is made over the real one.
    make_dir();
    test::write_file(marker(), "secret-service\n");
    secret_service_.get_error = unavailable("the keyring holding the entry is locked and could not be unlocked");
    NodeKeyStore store(parts());
    auto pair = load_or_create_node_key(store);
    ASSERT_FALSE(pair);
    // 3 is the "unavailable" kind. Only an empty answer may lead to a new key, so the error has to
    // pass through load_or_create_node_key unchanged.
    EXPECT_EQ(pair.error().position(), 3u);
    EXPECT_EQ(secret_service_.sets, 0);
    EXPECT_EQ(test::list_dir(dir_), "node-node.backend");
}

TEST_F(KeyStoreFixture, NoKeyFolderLeavesTheMarkerOut) {
    auto p = parts();
    // With no folder there is nowhere to put a marker. The probe still finds the Secret Service,
    // and storing and removing must work without the marker step.
    p.location.reset();
    NodeKeyStore store(std::move(p));
    ASSERT_TRUE(store.store(seed_of('a')));
    EXPECT_EQ(secret_service_.secret, key_text('a'));
    ASSERT_TRUE(store.remove());
    EXPECT_FALSE(secret_service_.secret);
    EXPECT_FALSE(std::filesystem::exists(dir_));
}

TEST_F(KeyStoreFixture, DeleteRemovesTheKeyTheMarkerAndTheKeyutilsCopy) {
    NodeKeyStore store(parts());
    ASSERT_TRUE(store.store(seed_of('a')));
    // Planted after the store call, so it is remove() that has to clear it and not a move on the
    // way.
    keyutils_.secret = key_text('k');
    ASSERT_TRUE(store.remove());
    EXPECT_FALSE(secret_service_.secret);
    EXPECT_FALSE(keyutils_.secret);
    EXPECT_EQ(test::list_dir(dir_), "");
    // Removing the key does not undo the choice of backend.
    EXPECT_EQ(store.chosen_backend(), KeyBackendKind::SecretService);

    // The file backend: the key file goes; a keyutils failure is ignored.
    auto p = parts(false);
    // Relies on the marker being gone: had it survived the removal above, this store would go to
    // the Secret Service despite having no bus.
    NodeKeyStore file_store(std::move(p));
    ASSERT_TRUE(file_store.store(seed_of('f')));
    keyutils_.remove_error = unavailable("refused");
    ASSERT_TRUE(file_store.remove());
    EXPECT_EQ(test::list_dir(dir_), "");
}

// Copies of the key seed that a killed writer left in the key folder never
// outlive the key: loading sweeps them, and so does removing the key.
TEST_F(KeyStoreFixture, LeftoverCopiesOfTheSeedAreSwept) {
    // Gives the id of a process that has ended. The child leaves by _exit so that it does not run
    // the exit handlers or flush the buffers it shares with the test, and waitpid reaps it, since
    // an unreaped child still counts as an existing process.
    auto gone = [] {
        pid_t child = ::fork();
        if (child == 0) ::_exit(0);
        int status = 0;
        ::waitpid(child, &status, 0);
        return std::to_string(child);
    };
    NodeKeyStore store(parts(false));
    ASSERT_TRUE(store.store(seed_of('f')));
    // The form that private_temp_path gives: the key file's name with a leading dot, the process
    // id in decimal and 16 hex digits.
    const auto first = dir_ / (".node-node.key.tmp-" + gone() + "-00000000000000ab");
    test::write_file(first, key_text('f'));
    ASSERT_TRUE(store.load());
    EXPECT_FALSE(std::filesystem::exists(first));
    // A second leftover, made after the load, so that only remove() can be what clears it.
    const auto second = dir_ / (".node-node.key.tmp-" + gone() + "-00000000000000cd");
    test::write_file(second, key_text('f'));
    ASSERT_TRUE(store.remove());
    EXPECT_EQ(test::list_dir(dir_), "");
}

TEST_F(KeyStoreFixture, ASecretServiceDeleteFailureStopsBeforeTheMarker) {
    NodeKeyStore store(parts());
    ASSERT_TRUE(store.store(seed_of('a')));
    // The entry may still hold the key after this failure, so the marker that leads to it must
    // stay. The keyutils copy is not touched either, as its count of 0 shows.
    secret_service_.remove_error = unavailable("locked");
    keyutils_.secret = key_text('k');
    auto removed = store.remove();
    ASSERT_FALSE(removed);
    EXPECT_EQ(test::list_dir(dir_), "node-node.backend");
    EXPECT_EQ(keyutils_.removes, 0);
}

TEST_F(KeyStoreFixture, LoadOrCreateMakesAKeyOnceAndKeepsIt) {
    NodeKeyStore store(parts(false));
    auto first = load_or_create_node_key(store);
    ASSERT_TRUE(first) << message(first.error());
    EXPECT_EQ(test::read_file(location_.file).size(), 32u);
    // A separate store over the same folder, so the second key can only come from the file written
    // by the first. Equal public keys show that it was loaded and not made again.
    NodeKeyStore next(parts(false));
    auto second = load_or_create_node_key(next);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->public_key(), second->public_key());
    EXPECT_EQ(key_fingerprint(first->public_key()), to_hex(sha256(first->public_key())));
    // SHA-256 gives 32 bytes, which are 64 hex characters.
    EXPECT_EQ(key_fingerprint(first->public_key()).size(), 64u);
    auto signature = first->sign(std::string_view("hello"));
    ASSERT_TRUE(signature);
    // Signing and verifying shows that the pair is usable, not only that its public half matches.
    EXPECT_TRUE(ed25519_verify(first->public_key(), as_bytes("hello"), *signature));
}

TEST_F(KeyStoreFixture, StoringOverAKeyFileIsRefused) {
    NodeKeyStore store(parts(false));
    ASSERT_TRUE(store.store(seed_of('a')));
    // The store refuses a second key even through the object that wrote the first, and 'a' has to
    // stay in the file.
    auto again = store.store(seed_of('b'));
    ASSERT_FALSE(again);
    EXPECT_NE(message(again.error()).find("a node key already exists, refusing to overwrite it"), std::string::npos);
    EXPECT_EQ(test::read_file(location_.file), key_text('a'));
}

// ---- the move out of the kernel keyutils ------------------------------------------

TEST_F(KeyStoreFixture, AKeyutilsCopyMovesIntoAnEmptyFileStore) {
    keyutils_.secret = key_text('k');
    NodeKeyStore store(parts(false));
    auto loaded = store.load();
    // The check also fails when the load worked but found no key. error() may not be called then,
    // so the message is asked for only if `loaded` holds an error.
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : message(loaded.error()));
    EXPECT_EQ(**loaded, seed_of('k'));
    EXPECT_EQ(test::read_file(location_.file), key_text('k'));
    EXPECT_FALSE(keyutils_.secret);
    // Taken from the end of the log, because the line about the chosen backend comes first.
    EXPECT_EQ(log_.back(), "node key moved from kernel keyutils to file");
}

TEST_F(KeyStoreFixture, ADamagedKeyutilsCopyStaysAndANewKeyIsMade) {
    // One byte short of a seed. The copy counts as no key, so a new one is made, but it is neither
    // moved nor deleted and stays there to be examined.
    keyutils_.secret = std::string(31, 'k');
    NodeKeyStore store(parts(false));
    auto pair = load_or_create_node_key(store);
    ASSERT_TRUE(pair);
    EXPECT_EQ(keyutils_.secret, std::string(31, 'k'));
    EXPECT_NE(joined_log().find("node key in kernel keyutils is damaged, not moved\n"), std::string::npos);
    // The new file must not hold the old letter, which would mean that the damaged bytes had been
    // padded out to 32.
    EXPECT_NE(test::read_file(location_.file), key_text('k'));
}

TEST_F(KeyStoreFixture, AKeyThatDoesNotReadBackKeepsTheKeyutilsCopy) {
    // The Secret Service takes the key but gives another one back.
    keyutils_.secret = key_text('k');
    auto p = parts();
    p.secret_service = [this]() -> std::expected<std::unique_ptr<SecretEntry>, SecretEntryError> {
        // A local class cannot use what the lambda around it captured, so the fake store is handed
        // in by reference.
        struct Twisted final : public SecretEntry {
            FakeStore& s;
            explicit Twisted(FakeStore& store) : s(store) {}
            std::expected<std::optional<SecretBytes>, SecretEntryError> get() override {
                // Empty until the first set, so the load finds no key and starts the move.
                if (!s.secret) return std::optional<SecretBytes>{};
                return std::optional<SecretBytes>(SecretBytes(as_bytes(*s.secret)));
            }
            std::expected<void, SecretEntryError> set(std::span<const std::uint8_t>) override {
                // Ignores the bytes it is given. The move writes 'k', reads back 'x' and sees the
                // difference, which has to stop it before the source is removed.
                s.secret = key_text('x');
                return {};
            }
            std::expected<void, SecretEntryError> remove() override { return {}; }
        };
        return std::make_unique<Twisted>(secret_service_);
    };
    NodeKeyStore store(std::move(p));
    auto loaded = store.load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(message(loaded.error()),
              "OS key store: moving the node key to secret-service did not read back the same key; the kernel "
              "keyutils copy is kept");
    EXPECT_EQ(keyutils_.secret, key_text('k'));
}

TEST_F(KeyStoreFixture, AFailedWriteKeepsTheKeyutilsCopy) {
    make_dir();
    // An absent key file is reported without a look at the folder, so the load gets as far as the
    // move. Only the write then meets the mode 0750 and fails.
    ASSERT_EQ(::chmod(dir_.c_str(), 0750), 0);
    keyutils_.secret = key_text('k');
    NodeKeyStore store(parts(false));
    auto loaded = store.load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(keyutils_.secret, key_text('k'));
    // The removal is not even tried, so the copy survives by order of steps and not by luck.
    EXPECT_EQ(keyutils_.removes, 0);
}

TEST_F(KeyStoreFixture, AKeyutilsCopyThatCannotBeRemovedIsOnlyLogged) {
    keyutils_.secret = key_text('k');
    keyutils_.remove_error = unavailable("refused");
    NodeKeyStore store(parts(false));
    auto loaded = store.load();
    // The key is already in the file by now, so the leftover copy costs a log line and not the
    // load.
    ASSERT_TRUE(loaded && *loaded);
    std::string log = joined_log();
    EXPECT_NE(log.find("node key moved, but the old kernel keyutils copy could not be removed\n"), std::string::npos);
    // The move is still reported as done, next to the line about the copy that stayed.
    EXPECT_NE(log.find("node key moved from kernel keyutils to file\n"), std::string::npos);
}

TEST_F(KeyStoreFixture, KeyutilsTroubleIsNeverAnError) {
    for (int variant = 0; variant < 2; ++variant) {
        keyutils_ = FakeStore{};
        // Covers both places where keyutils can fail: variant 0 when the entry is built, variant 1
        // when it is read.
        if (variant == 0) keyutils_.build_error = unavailable("not used inside a container");
        else keyutils_.get_error = unavailable("refused");
        NodeKeyStore store(parts(false));
        auto loaded = store.load();
        ASSERT_TRUE(loaded);
        // No error and no key, the same answer as with an empty keyutils, so the caller is free to
        // make a new key.
        EXPECT_FALSE(*loaded);
    }
}

// ---- opening the store on a machine ------------------------------------------------

class FactsOf final : public SystemFacts {
public:
    bool container = false;
    std::set<std::string> existing;
    std::optional<std::string> read_file(const std::string&) const override { return std::nullopt; }
    bool exists(const std::string& path) const override {
        return (container && path == "/.dockerenv") || existing.count(path) != 0;
    }
    std::optional<std::string> canonical_path(const std::string&) const override { return std::nullopt; }
    std::optional<std::string> host_name_bytes() const override { return std::nullopt; }
    unsigned available_parallelism() const override { return 1; }
};

TEST(OpenNodeKeyStore, InsideAContainerNeitherCredentialStoreIsUsed) {
    ScratchDir scratch;
    FactsOf facts;
    facts.container = true;
    // Override and bus address both point to the Secret Service, so it is the container alone that
    // rules it out.
    FixedEnvironment env{{"TOLVEK_NODE_KEY_DIR", (scratch / "keys").string()},
                         {"TOLVEK_NODE_KEY_BACKEND", "secret-service"},
                         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};
    auto store = open_node_key_store("node", env, facts);
    auto loaded = store.load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(message(loaded.error()),
              "node key store unavailable: Secret Service: not used inside a container " + std::string(kDot) +
                  " unlock your desktop keyring, or set TOLVEK_NODE_KEY_BACKEND=file only if this machine never "
                  "stored its key there");

    env.unset("TOLVEK_NODE_KEY_BACKEND");
    // With the override gone, the refusal inside a container is no longer an error: the choice
    // falls to the file, which is still absent, so the load gives no key.
    auto plain = open_node_key_store("node", env, facts);
    auto none = plain.load();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(plain.chosen_backend(), KeyBackendKind::File);
    EXPECT_EQ(plain.location()->file, scratch / "keys" / "node-node.key");
}

TEST(OpenNodeKeyStore, AnEmptyOverrideCountsAsUnsetAndNoFolderNoBusFails) {
    FactsOf facts;
    facts.container = true;
    // If the empty value counted as an override, the message would say that it is not one of the
    // allowed names. Getting the message about the missing folder shows that it was skipped.
    FixedEnvironment env{{"TOLVEK_NODE_KEY_BACKEND", ""}};
    auto store = open_node_key_store("node", env, facts);
    auto loaded = store.load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(message(loaded.error()),
              "node key store unavailable: no directory for the node key file (set HOME or TOLVEK_NODE_KEY_DIR)");
    // The failed choice is not kept, so storing and removing each choose again and fail in the
    // same way.
    EXPECT_FALSE(store.store(seed_of('a')));
    EXPECT_FALSE(store.remove());
}

TEST(OpenNodeKeyStore, TheSessionBusIsFoundByAddressOrRuntimeFolder) {
    ScratchDir scratch;
    FactsOf facts;
    // No bus: the file is chosen without asking the Secret Service.
    FixedEnvironment env{{"TOLVEK_NODE_KEY_DIR", (scratch / "keys").string()}, {"XDG_RUNTIME_DIR", "/run/user/7"}};
    {
        auto store = open_node_key_store("node", env, facts);
        ASSERT_TRUE(store.load());
        EXPECT_EQ(store.chosen_backend(), KeyBackendKind::File);
    }
    // "bus" in the runtime folder counts as a session bus; the Secret
    // Service is then probed (here it is not reachable, so the file stays).
    facts.existing.insert("/run/user/7/bus");
    // Set here and in the process environment, so that client code reading the real variable is
    // also sent to a socket that this test never creates, and not to the desktop bus of the
    // machine running the tests.
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (scratch / "no-bus").string());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (scratch / "no-bus").string()).c_str(), 1);
    auto store = open_node_key_store("node", env, facts);
    // The failed probe must not turn into a load error, since no marker or override binds the
    // store to the Secret Service.
    ASSERT_TRUE(store.load());
    EXPECT_EQ(store.chosen_backend(), KeyBackendKind::File);
}

}  // namespace
}  // namespace tolvek
