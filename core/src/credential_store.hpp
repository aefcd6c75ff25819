// The credential-store client of the node key store: one entry, named by a
// service and a user, in the desktop Secret Service (default collection, on
// the D-Bus session bus) or in the kernel keyutils (the user keyring). The
// secret is raw bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "secret_bytes.hpp"

namespace tolvek {

struct SecretEntryError {
    enum class Kind : std::uint8_t {
        Unavailable,  // the store cannot be reached or refuses access (locked, prompt dismissed, no bus)
        Other,
    };
    Kind kind = Kind::Other;
    std::string text;
};

class SecretEntry {
public:
    virtual ~SecretEntry() = default;
    // The stored bytes, or none when the entry does not exist.
    virtual std::expected<std::optional<SecretBytes>, SecretEntryError> get() = 0;
    // Replaces what the entry held.
    virtual std::expected<void, SecretEntryError> set(std::span<const std::uint8_t> secret) = 0;
    // An entry that does not exist counts as deleted.
    virtual std::expected<void, SecretEntryError> remove() = 0;
};

using SecretEntryBuilder = std::function<std::expected<std::unique_ptr<SecretEntry>, SecretEntryError>()>;

// The entry in the Secret Service's default collection with the attributes
// service and username. An item in a locked collection is never taken for a
// missing one: the collection is unlocked explicitly (which may prompt the
// user), and an item that stays locked is an `Unavailable` failure.
SecretEntryBuilder secret_service_entry(std::string service, std::string user);

// The "user" key described "{service}:{user}" in the user keyring.
SecretEntryBuilder keyutils_entry(std::string service, std::string user);

// Always fails with `Unavailable` "not used inside a container".
SecretEntryBuilder no_credential_store_in_container();

}  // namespace tolvek
