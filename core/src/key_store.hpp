// The node key store: keeps the node's Ed25519 key (its 32-byte seed) in a
// private file or in the desktop Secret Service, and moves a key left in the
// kernel keyutils into the chosen place. A store chooses its backend once, at
// its first operation; callers open a new store for each use.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "credential_store.hpp"
#include "crypto.hpp"
#include "environment.hpp"
#include "errors.hpp"
#include "key_file.hpp"
#include "machine.hpp"
#include "secret_bytes.hpp"

namespace tolvek {

// The application identifier: the Secret Service entry's service (and the
// single-instance bus name and the window-state folder of the desktop shell).
inline constexpr std::string_view application_id = "network.tolvek.Node";

// The fixed name of the node key.
inline constexpr std::string_view node_key_name = "node";

class KeyStore {
public:
    virtual ~KeyStore() = default;
    // The stored seed, or none when no key is stored.
    virtual std::expected<std::optional<NodeKeySeed>, KeyStoreError> load() = 0;
    virtual std::expected<void, KeyStoreError> store(const NodeKeySeed& seed) = 0;
    // Deletes the key ("delete").
    virtual std::expected<void, KeyStoreError> remove() = 0;
};

enum class KeyBackendKind : std::uint8_t { File, SecretService };

// "file" or "secret-service".
std::string_view key_backend_name(KeyBackendKind kind) noexcept;

// What a `NodeKeyStore` is built from; `open_node_key_store` fills it from
// the machine, tests fill it themselves.
struct NodeKeyStoreParts {
    std::optional<KeyLocation> location;
    std::optional<std::string> backend_override;  // TOLVEK_NODE_KEY_BACKEND
    SecretEntryBuilder secret_service;
    SecretEntryBuilder keyutils;
    std::function<void(std::string_view)> log;
    bool session_bus = false;
    std::string service_name = std::string(application_id);  // named in the choice's log line
};

class NodeKeyStore final : public KeyStore {
public:
    explicit NodeKeyStore(NodeKeyStoreParts parts);
    NodeKeyStore(const NodeKeyStore&) = delete;
    NodeKeyStore& operator=(const NodeKeyStore&) = delete;
    ~NodeKeyStore() override;

    std::expected<std::optional<NodeKeySeed>, KeyStoreError> load() override;
    std::expected<void, KeyStoreError> store(const NodeKeySeed& seed) override;
    std::expected<void, KeyStoreError> remove() override;

    // The remembered backend, if one was chosen.
    std::optional<KeyBackendKind> chosen_backend() const;
    const std::optional<KeyLocation>& location() const noexcept { return parts_.location; }

private:
    struct Chosen {
        KeyBackendKind kind;
        std::unique_ptr<SecretEntry> entry;  // the open Secret Service entry
    };

    std::expected<void, KeyStoreError> choose();
    std::expected<std::optional<NodeKeySeed>, KeyStoreError> read_backend();
    std::expected<void, KeyStoreError> write_backend(const NodeKeySeed& seed);
    void log(std::string_view line) const;

    NodeKeyStoreParts parts_;
    mutable std::mutex mutex_;
    std::optional<Chosen> chosen_;
};

// Writes "log: {line}" and a line feed to standard error.
void log_to_stderr(std::string_view line);

// The store for `key_name` on this machine: the key folder from the
// environment, the override, and (outside a container) the Secret Service
// and the kernel keyutils.
NodeKeyStore open_node_key_store(std::string_view key_name, const Environment& env = process_environment(),
                                 const SystemFacts& facts = real_system_facts());

// The node's Ed25519 key pair; the seed is zeroed when the pair is released.
class NodeKeyPair {
public:
    // None when the seed does not give a key (the crypto library failed).
    static std::optional<NodeKeyPair> from_seed(const NodeKeySeed& seed);

    const Ed25519PublicKey& public_key() const noexcept { return public_key_; }
    const NodeKeySeed& seed() const noexcept { return seed_; }
    std::optional<Ed25519Signature> sign(std::span<const std::uint8_t> message) const;
    std::optional<Ed25519Signature> sign(std::string_view message) const { return sign(as_bytes(message)); }

private:
    NodeKeyPair(const NodeKeySeed& seed, const Ed25519PublicKey& key) : seed_(seed), public_key_(key) {}
    NodeKeySeed seed_;
    Ed25519PublicKey public_key_{};
};

// Loads the key, or makes, stores and returns a new one when none is stored.
std::expected<NodeKeyPair, KeyStoreError> load_or_create_node_key(KeyStore& store);

// Lowercase hexadecimal SHA-256 of the public key.
std::string key_fingerprint(const Ed25519PublicKey& public_key);

}  // namespace tolvek
