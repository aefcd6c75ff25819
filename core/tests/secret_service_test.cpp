// The node key store against a real Secret Service: gnome-keyring on a
// private D-Bus session bus, with no display (a locked keyring can never be
// unlocked by a prompt here). Every call into libsecret is bounded.
#include "key_store.hpp"

#include "support/private_bus.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <unistd.h>

namespace tolvek {
namespace {

using test::PrivateBus;
using test::ScratchDir;
using test::within_deadline;

// A service name of its own for each test, so that tests sharing a keyring
// never see each other's entries.
std::string unique_service() {
    // The process id keeps parallel test programs apart and the counter keeps calls within one
    // program apart: process 4711 gets names ending in "4711-0", then "4711-1". Each call gives a
    // new name, so a test that needs the same entry twice must keep the string.
    static std::atomic<int> counter{0};
    return "network.tolvek.Node.test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// Gives each test a fresh bus, key directory and service name. Stores built from parts() within
// one test share all three, so a second store stands for a restarted node.
class SecretServiceStore : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        bus_ = PrivateBus::start(true, error);
        // Skipping in SetUp also skips the test body, so the tests can rely on bus_ being set.
        if (!bus_) GTEST_SKIP() << "no private Secret Service: " << error;
        // Must come before the first store or secret-tool call, which would otherwise go to
        // whatever bus the process had before.
        bus_->use();
        dir_ = scratch_ / "keys";
        location_ = key_file_path(dir_, "node");
        service_ = unique_service();
    }

    // Returns new parts on each call, because a store takes them over. The log callback writes
    // into this fixture, so a store must not outlive it.
    NodeKeyStoreParts parts() {
        NodeKeyStoreParts p;
        p.location = location_;
        p.secret_service = secret_service_entry(service_, "node");
        // Without a kernel keyring entry, the choice lies between the Secret Service and the file.
        p.keyutils = nullptr;
        p.log = [this](std::string_view line) { log_.emplace_back(line); };
        p.session_bus = true;
        p.service_name = service_;
        return p;
    }

    // Reads the entry with a separate program, so that the tests see what the keyring holds and
    // not what the store says it holds.
    test::ProgramResult lookup() const {
        return test::run_program({"secret-tool", "lookup", "service", service_, "username", "node"});
    }

    // Declared first and so destroyed last, after the scratch directory and the strings.
    std::unique_ptr<PrivateBus> bus_;
    ScratchDir scratch_;
    std::filesystem::path dir_;
    KeyLocation location_;
    std::string service_;
    std::vector<std::string> log_;
};

// Follows a key from creation to the next start. The first store has no marker and chooses the
// service because it is reachable; the second chooses it because the marker names it. The log line
// gives the reason and so tells the two paths apart.
TEST_F(SecretServiceStore, TheFirstStoreGoesToTheSecretServiceWithItsMarker) {
    NodeKeyStore store(parts());
    auto pair = within_deadline([&] { return load_or_create_node_key(store); });
    ASSERT_TRUE(pair) << message(pair.error());
    EXPECT_EQ(store.chosen_backend(), KeyBackendKind::SecretService);
    ASSERT_FALSE(log_.empty());
    EXPECT_EQ(log_.front(), "node key store: secret-service (service " + service_ + "; Secret Service reachable)");
    EXPECT_EQ(test::read_file(*backend_marker_path(location_)), "secret-service\n");
    EXPECT_FALSE(std::filesystem::exists(location_.file));

    // The secret is the raw 32-byte seed with no encoding or newline, so it can be compared
    // directly with the seed of the returned pair.
    auto found = lookup();
    EXPECT_EQ(found.status, 0);
    ASSERT_EQ(found.out.size(), 32u);
    EXPECT_EQ(found.out, std::string(reinterpret_cast<const char*>(pair->seed().bytes().data()), 32));

    // A new store finds the same key by the marker.
    log_.clear();
    NodeKeyStore next(parts());
    auto again = within_deadline([&] { return load_or_create_node_key(next); });
    ASSERT_TRUE(again) << message(again.error());
    EXPECT_EQ(again->public_key(), pair->public_key());
    EXPECT_EQ(log_.front(), "node key store: secret-service (service " + service_ + "; key stored in Secret Service)");
}

// An empty answer from load would tell load_or_create_node_key that no key exists, and a new one
// would then replace the node's identity. A locked keyring must therefore come back as an error.
TEST_F(SecretServiceStore, ALockedKeyringIsUnavailableNeverEmpty) {
    {
        // The block ends this store before the keyring is locked, so the store further down has
        // only the marker and the service to go by.
        NodeKeyStore store(parts());
        auto pair = within_deadline([&] { return load_or_create_node_key(store); });
        ASSERT_TRUE(pair) << message(pair.error());
    }
    std::string error;
    ASSERT_TRUE(bus_->lock_default_collection(error)) << error;
    // The plain lookup of other tools finds nothing in a locked keyring.
    EXPECT_EQ(lookup().out, "");

    NodeKeyStore store(parts());
    auto loaded = within_deadline([&] { return store.load(); });
    ASSERT_FALSE(loaded);
    // Position 3 is the error variant whose message begins with "node key store unavailable".
    EXPECT_EQ(loaded.error().position(), 3u);
    EXPECT_EQ(message(loaded.error()),
              "node key store unavailable: Secret Service: the keyring holding the entry is locked and could not be "
              "unlocked");
    auto created = within_deadline([&] { return load_or_create_node_key(store); });
    ASSERT_FALSE(created);
    // Only the marker is in the directory, so no new key was put into a file as a way round the
    // lock.
    EXPECT_EQ(test::list_dir(dir_), "node-node.backend");

    // Storing and deleting refuse as well, and touch nothing.
    auto stored = within_deadline([&] { return store.store(NodeKeySeed{}); });
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().position(), 3u);
    auto removed = within_deadline([&] { return store.remove(); });
    ASSERT_FALSE(removed);
    EXPECT_EQ(test::list_dir(dir_), "node-node.backend");
}

// Unlike the test before, nothing was stored before the lock, so there is no earlier marker that
// would have to stay.
TEST_F(SecretServiceStore, AKeyALockedKeyringRefusesLeavesNoMarker) {
    std::string error;
    ASSERT_TRUE(bus_->lock_default_collection(error)) << error;
    auto p = parts();
    // Naming the backend rules out the fallback to a file, so the failed store has to surface as
    // an error.
    p.backend_override = "secret-service";
    NodeKeyStore store(std::move(p));
    Ed25519Seed seed;
    seed.fill(9);
    auto stored = within_deadline([&] { return store.store(NodeKeySeed(seed)); });
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().position(), 3u) << message(stored.error());
    // The marker written before the attempt was taken back: the next start
    // will not look for a key that is not there.
    EXPECT_EQ(test::list_dir(dir_), "");
}

TEST_F(SecretServiceStore, ADamagedEntryIsReportedAndKept) {
    // Puts in 33 bytes, one more than a seed has, under the attributes the store looks for. There
    // is no marker, so the store has to find the entry by asking the service.
    auto stored = test::run_program(
        {"secret-tool", "store", "--label=damaged", "service", service_, "username", "node"}, std::string(33, 'd'));
    ASSERT_EQ(stored.status, 0);
    NodeKeyStore store(parts());
    auto pair = within_deadline([&] { return load_or_create_node_key(store); });
    ASSERT_FALSE(pair);
    EXPECT_EQ(message(pair.error()), "the stored node key is damaged");
    // The entry must survive unchanged: creating a key over it would destroy whatever could still
    // be recovered.
    EXPECT_EQ(lookup().out, std::string(33, 'd'));
}

// Entry and marker must go together, since a marker left behind would send the next start looking
// for a key that no longer exists.
TEST_F(SecretServiceStore, DeleteRemovesTheEntryAndTheMarker) {
    NodeKeyStore store(parts());
    auto pair = within_deadline([&] { return load_or_create_node_key(store); });
    ASSERT_TRUE(pair) << message(pair.error());
    auto removed = within_deadline([&] { return store.remove(); });
    ASSERT_TRUE(removed) << message(removed.error());
    EXPECT_EQ(lookup().out, "");
    EXPECT_EQ(test::list_dir(dir_), "");
    // Deleting what is gone is done.
    EXPECT_TRUE(within_deadline([&] { return store.remove(); }));
}

// Both stores use the same service and user name, so the second seed must take the place of the
// first: 32 bytes of 2 and none of 1.
TEST_F(SecretServiceStore, StoringReplacesTheEntrysSecret) {
    NodeKeyStore store(parts());
    Ed25519Seed first, second;
    first.fill(1);
    second.fill(2);
    ASSERT_TRUE(within_deadline([&] { return store.store(NodeKeySeed(first)); }));
    ASSERT_TRUE(within_deadline([&] { return store.store(NodeKeySeed(second)); }));
    auto found = lookup();
    EXPECT_EQ(found.out, std::string(32, '\x02'));
    auto loaded = within_deadline([&] { return store.load(); });
    // The outer check is for an error and the inner one for an absent key; both must pass before
    // the double dereference.
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, NodeKeySeed(second));
}

// ---- the session's own keyring ----------------------------------------------------

// The session bus the tests were started in (scripts/test-env.sh gives every
// test run one with an unlocked keyring), taken before any test moves the
// process to a private bus.
const std::optional<std::string> session_bus_address = [] {
    // Runs during static initialization, before main starts any test. The address is copied
    // because a later setenv may invalidate the pointer from getenv. An empty variable counts as
    // no session.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return address && *address ? std::optional<std::string>(address) : std::nullopt;
}();

// Earlier tests in this process may have left it on a private bus, so the saved address is put
// back before the store is built.
TEST(SecretServiceSession, TheSessionKeyringKeepsTheNodeKey) {
    if (!session_bus_address) GTEST_SKIP() << "not started inside a D-Bus session";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session_bus_address->c_str(), 1);
    ScratchDir scratch;
    std::string service = unique_service();
    NodeKeyStoreParts p;
    p.location = key_file_path(scratch / "keys", "node");
    p.secret_service = secret_service_entry(service, "node");
    p.session_bus = true;
    NodeKeyStore store(std::move(p));
    auto pair = within_deadline([&] { return load_or_create_node_key(store); });
    ASSERT_TRUE(pair) << message(pair.error());
    // The backend is known only after the store has been used. A session without a usable service
    // leads to another backend, which is not what is tested here.
    if (store.chosen_backend() != KeyBackendKind::SecretService) GTEST_SKIP() << "no Secret Service in this session";
    auto found = test::run_program({"secret-tool", "lookup", "service", service, "username", "node"});
    EXPECT_EQ(found.out.size(), 32u);
    // This keyring belongs to the whole session and outlives the test, so the entry has to be
    // removed.
    EXPECT_TRUE(within_deadline([&] { return store.remove(); }));
    EXPECT_EQ(test::run_program({"secret-tool", "lookup", "service", service, "username", "node"}).out, "");
}

// ---- without a Secret Service -----------------------------------------------------

TEST(SecretServiceAbsent, NoServiceOnTheBusFallsBackToTheFileUnlessNamed) {
    std::string error;
    // Passing false gives a bus that works but has no Secret Service on it, unlike the fixture,
    // which passes true.
    auto bus = PrivateBus::start(false, error);
    if (!bus) GTEST_SKIP() << "no private bus: " << error;
    bus->use();
    ScratchDir scratch;
    auto location = key_file_path(scratch / "keys", "node");
    std::vector<std::string> log;
    // Both stores share one location, so the second could find the key file written by the first.
    auto parts = [&] {
        NodeKeyStoreParts p;
        p.location = location;
        p.secret_service = secret_service_entry(unique_service(), "node");
        p.log = [&](std::string_view line) { log.emplace_back(line); };
        p.session_bus = true;
        return p;
    };

    NodeKeyStore store(parts());
    auto pair = within_deadline([&] { return load_or_create_node_key(store); });
    ASSERT_TRUE(pair) << message(pair.error());
    EXPECT_EQ(store.chosen_backend(), KeyBackendKind::File);
    ASSERT_FALSE(log.empty());
    // The fallback must not be silent: the log line has to say why the service was passed over and
    // name it.
    EXPECT_NE(log.front().find("; Secret Service not usable: "), std::string::npos) << log.front();
    EXPECT_NE(log.front().find("org.freedesktop.secrets"), std::string::npos) << log.front();

    // Named by the override, an unreachable Secret Service is an error.
    auto named = parts();
    // A key file already lies at this location, yet the store must fail and not read it, because
    // the override asks for one backend only.
    named.backend_override = "secret-service";
    NodeKeyStore strict(std::move(named));
    auto loaded = within_deadline([&] { return strict.load(); });
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().position(), 3u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The rest of the message is left open.
    EXPECT_EQ(message(loaded.error()).rfind("node key store unavailable: Secret Service: ", 0), 0u);
}

// Uses the full open path, with environment and system facts supplied by the test, in place of
// hand-built parts. The unset variable affects the whole process, so later tests must set their
// own bus.
TEST(SecretServiceAbsent, NoBusAtAll) {
    ScratchDir scratch;
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // The test never creates the runtime directory it names, so no bus socket can be found there.
    FixedEnvironment env{{"TOLVEK_NODE_KEY_DIR", (scratch / "keys").string()},
                         {"XDG_RUNTIME_DIR", (scratch / "runtime").string()}};
    // A machine that is not a container, with no session bus.
    class Desktop final : public SystemFacts {
    public:
        // Answers every probe with nothing, so that the result is the same even when the tests
        // themselves run in a container.
        std::optional<std::string> read_file(const std::string&) const override { return std::nullopt; }
        bool exists(const std::string&) const override { return false; }
        std::optional<std::string> canonical_path(const std::string&) const override { return std::nullopt; }
        std::optional<std::string> host_name_bytes() const override { return std::nullopt; }
        unsigned available_parallelism() const override { return 1; }
    } facts;
    auto store = open_node_key_store("node", env, facts);
    auto loaded = within_deadline([&] { return store.load(); });
    // Nothing has been stored yet, and the load must still succeed: having no key is not an error.
    ASSERT_TRUE(loaded) << message(loaded.error());
    EXPECT_EQ(store.chosen_backend(), KeyBackendKind::File);

    // The first store is already open, so the changed variable is meant for the second one. With
    // the same facts and directory, the override alone turns the fallback into an error.
    env.set("TOLVEK_NODE_KEY_BACKEND", "secret-service");
    auto strict = open_node_key_store("node", env, facts);
    auto failed = within_deadline([&] { return strict.load(); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().position(), 3u);
}

}  // namespace
}  // namespace tolvek
