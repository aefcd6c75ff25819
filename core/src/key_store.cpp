/*
 * Decides whether the node's key seed lives in a private file or in the desktop Secret Service,
 * then reads, writes, migrates and deletes it there. The operations load, store and remove take
 * the mutex and run choose() first; read_backend and write_backend rely on that, as they use
 * chosen_ without checking it and do not lock. A marker file in the key folder carries a Secret
 * Service choice over to later starts, so it is written before the key and deleted after it. On
 * top of this, load_or_create_node_key turns a stored or fresh seed into a key pair.
 */
#include "key_store.hpp"

#include "state_file.hpp"
#include "utf8_text.hpp"

#include <cstdio>

#include <sys/stat.h>

namespace tolvek {

namespace {

constexpr std::string_view backend_variable = "TOLVEK_NODE_KEY_BACKEND";

KeyStoreError unavailable(std::string text) { return KeyStoreError{KeyStoreError::Unavailable{std::move(text)}}; }

KeyStoreError no_key_dir() { return unavailable(std::string(no_key_dir_text)); }

// Keeps the difference between a Secret Service that is not available and one that failed in
// another way; any kind but Unavailable becomes an Os error.
KeyStoreError secret_service_error(const SecretEntryError& error) {
    std::string text = "Secret Service: " + error.text;
    if (error.kind == SecretEntryError::Kind::Unavailable) return unavailable(std::move(text));
    return KeyStoreError{KeyStoreError::Os{std::move(text)}};
}

// Used when the override or the marker names the Secret Service but it cannot be opened. Falling
// back to the file there would find no key, and load_or_create_node_key would then make a new one,
// giving the node another identity. So the user is told to decide instead.
KeyStoreError secret_service_advice(const SecretEntryError& error) {
    return unavailable("Secret Service: " + error.text +
                       " \xC2\xB7 unlock your desktop keyring, or set " + std::string(backend_variable) +
                       "=file only if this machine never stored its key there");
}

// Whether the marker's content names the Secret Service.
bool marker_says_secret_service(const SecretBytes& content) {
    // Trimming lets a marker that ends in a line feed still match.
    return trim_ascii_whitespace(content.text()) == "secret-service";
}

}  // namespace

std::string_view key_backend_name(KeyBackendKind kind) noexcept {
    return kind == KeyBackendKind::File ? "file" : "secret-service";
}

void log_to_stderr(std::string_view line) {
    std::string text = "log: ";
    text += line;
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

NodeKeyStore::NodeKeyStore(NodeKeyStoreParts parts) : parts_(std::move(parts)) {}

NodeKeyStore::~NodeKeyStore() = default;

void NodeKeyStore::log(std::string_view line) const {
    // The log function may be left empty in the parts, and calling an empty std::function would
    // throw.
    if (parts_.log) parts_.log(line);
}

std::optional<KeyBackendKind> NodeKeyStore::chosen_backend() const {
    // Reports without choosing: before the first successful choose() the answer is none. The lock
    // is needed because another thread may be setting chosen_ just then.
    std::lock_guard lock(mutex_);
    if (!chosen_) return std::nullopt;
    return chosen_->kind;
}

// Settles the backend in falling priority: the override, a key file already present, the marker,
// and last a probe of the Secret Service. The caller must hold the mutex. A failure leaves chosen_
// empty, so the next operation goes through the whole choice again.
std::expected<void, KeyStoreError> NodeKeyStore::choose() {
    if (chosen_) return {};
    const std::string variable(backend_variable);
    std::optional<Chosen> pick;
    std::string reason;

    auto try_secret_service = [&]() -> std::expected<std::unique_ptr<SecretEntry>, SecretEntryError> {
        // An empty builder is reported like an unreachable service, so the callers below need to
        // handle just one kind of failure.
        if (!parts_.secret_service)
            return std::unexpected(SecretEntryError{SecretEntryError::Kind::Unavailable, "no Secret Service client"});
        return parts_.secret_service();
    };

    if (parts_.backend_override) {
        const std::string& value = *parts_.backend_override;
        if (value == "file") {
            pick = Chosen{KeyBackendKind::File, nullptr};
            reason = variable + "=file";
        } else if (value == "secret-service") {
            // A forced Secret Service is opened but not probed with get(), and a failure to open
            // it is returned rather than answered with the file backend.
            auto entry = try_secret_service();
            if (!entry) return std::unexpected(secret_service_advice(entry.error()));
            pick = Chosen{KeyBackendKind::SecretService, std::move(*entry)};
            reason = variable + "=secret-service";
        } else {
            return std::unexpected(
                KeyStoreError{KeyStoreError::Os{variable + "=" + value + " is not one of: file, secret-service"}});
        }
    } else {
        if (parts_.location) {
            struct stat st{};
            // An existing key file wins over the marker and the probe, so a desktop keyring that
            // appears later does not hide the key already in use. lstat does not follow links, so
            // a symbolic link at that path counts as present even when its target is gone.
            if (::lstat(parts_.location->file.c_str(), &st) == 0) {
                pick = Chosen{KeyBackendKind::File, nullptr};
                reason = "key file present";
            } else {
                auto marker = backend_marker_path(parts_.location);
                if (!marker) return std::unexpected(marker.error());
                auto content = read_private_file(parts_.location->dir, *marker, 64);
                if (!content) return std::unexpected(content.error());
                // A missing marker, or one with other content, leaves pick empty and the choice
                // goes on to the probe below. An unreadable marker has already ended in an error,
                // since guessing could lead away from the stored key.
                if (*content && marker_says_secret_service(**content)) {
                    auto entry = try_secret_service();
                    if (!entry) return std::unexpected(secret_service_advice(entry.error()));
                    pick = Chosen{KeyBackendKind::SecretService, std::move(*entry)};
                    reason = "key stored in Secret Service";
                }
            }
        }
        if (!pick) {
            // Without a session bus the Secret Service client is not even built. From here on a
            // failure selects the file backend instead of ending in an error, because neither a
            // key file nor a marker points to an existing key.
            if (!parts_.session_bus) {
                pick = Chosen{KeyBackendKind::File, nullptr};
                reason = "no D-Bus session";
            } else if (auto entry = try_secret_service(); !entry) {
                pick = Chosen{KeyBackendKind::File, nullptr};
                reason = "Secret Service not usable: " + entry.error().text;
            } else if (auto probe = (*entry)->get(); !probe) {
                pick = Chosen{KeyBackendKind::File, nullptr};
                reason = "Secret Service not usable: " + probe.error().text;
            } else {
                // The probe asks whether get() works, not whether it found a key: an empty result
                // also counts as reachable, which is the normal case on a first start.
                pick = Chosen{KeyBackendKind::SecretService, std::move(*entry)};
                reason = "Secret Service reachable";
            }
        }
    }

    std::string where;
    if (pick->kind == KeyBackendKind::File) {
        // Checked before chosen_ is set, so a file backend without a key folder is never
        // remembered.
        if (!parts_.location) return std::unexpected(no_key_dir());
        where = path_text(parts_.location->file);
    } else {
        where = "service " + parts_.service_name;
    }
    log("node key store: " + std::string(key_backend_name(pick->kind)) + " (" + where + "; " + reason + ")");
    chosen_ = std::move(pick);
    return {};
}

// Has three outcomes: an error, an empty optional when nothing is stored, and the seed. Callers
// must keep the first two apart, because an empty result permits a migration or a new key and an
// error does not.
std::expected<std::optional<NodeKeySeed>, KeyStoreError> NodeKeyStore::read_backend() {
    if (chosen_->kind == KeyBackendKind::File) {
        if (!parts_.location) return std::unexpected(no_key_dir());
        return read_key_file(*parts_.location);
    }
    auto got = chosen_->entry->get();
    if (!got) return std::unexpected(secret_service_error(got.error()));
    if (!*got) return std::optional<NodeKeySeed>{};
    const SecretBytes& bytes = **got;
    // The fixed-size span below needs exactly 32 bytes. An entry of 31 or 33 bytes is reported as
    // Damaged, not as absent, so it is not replaced by a new key.
    if (bytes.size() != 32) return std::unexpected(KeyStoreError{KeyStoreError::Damaged{}});
    return std::optional<NodeKeySeed>(NodeKeySeed(std::span<const std::uint8_t, 32>(bytes.data(), 32)));
}

std::expected<void, KeyStoreError> NodeKeyStore::write_backend(const NodeKeySeed& seed) {
    if (chosen_->kind == KeyBackendKind::File) {
        if (!parts_.location) return std::unexpected(no_key_dir());
        return write_private_file(parts_.location->dir, parts_.location->file, seed.view(), false);
    }
    // The marker goes first: a key in the Secret Service must never be left
    // without the marker that sends the next start there. A marker written
    // here is taken back when the Secret Service refuses the key.
    std::optional<std::filesystem::path> marker;
    bool marker_was_there = false;
    if (parts_.location) {
        auto path = backend_marker_path(parts_.location);
        if (!path) return std::unexpected(path.error());
        auto content = read_private_file(parts_.location->dir, *path, 64);
        if (!content) return std::unexpected(content.error());
        // Remembers whether an earlier start had already put the marker there, because such a
        // marker may belong to a key that is still stored.
        marker_was_there = *content && marker_says_secret_service(**content);
        std::string_view text = backend_marker_content;
        if (auto written = write_private_file(parts_.location->dir, *path, as_bytes(text), true); !written)
            return written;
        marker = *path;
    }
    if (auto set = chosen_->entry->set(seed.view()); !set) {
        // If the marker stayed after a first key was refused, the next start would insist on the
        // Secret Service though it holds nothing. The result of the removal is ignored so that the
        // error from set() is the one returned.
        if (marker && !marker_was_there) (void)remove_private_file(parts_.location->dir, *marker);
        return std::unexpected(secret_service_error(set.error()));
    }
    return {};
}

std::expected<std::optional<NodeKeySeed>, KeyStoreError> NodeKeyStore::load() {
    std::lock_guard lock(mutex_);
    if (auto chosen = choose(); !chosen) return std::unexpected(chosen.error());
    // Copies of the key seed that killed writers left in the key folder go
    // first, so that none outlives the key.
    if (parts_.location) (void)sweep_leftover_temp_files(parts_.location->dir);
    auto stored = read_backend();
    // Returns both an error and a found seed; only a successful read that found nothing goes on to
    // the migration.
    if (!stored || *stored) return stored;

    // Nothing stored: look for a copy in the kernel keyutils.
    if (!parts_.keyutils) return std::optional<NodeKeySeed>{};
    auto entry = parts_.keyutils();
    if (!entry) return std::optional<NodeKeySeed>{};
    auto copy = (*entry)->get();
    if (!copy || !*copy) return std::optional<NodeKeySeed>{};
    if ((*copy)->size() != 32) {
        log("node key in kernel keyutils is damaged, not moved");
        return std::optional<NodeKeySeed>{};
    }
    NodeKeySeed seed(std::span<const std::uint8_t, 32>((*copy)->data(), 32));
    if (auto written = write_backend(seed); !written) return std::unexpected(written.error());
    // The move runs as write, read back, compare, and only then remove. Until the comparison
    // succeeds the keyutils copy stays, so a failed or altered write cannot lose the sole copy of
    // the key.
    auto back = read_backend();
    if (!back) return std::unexpected(back.error());
    std::string name(key_backend_name(chosen_->kind));
    if (!*back || !(**back == seed)) {
        return std::unexpected(KeyStoreError{KeyStoreError::Os{
            "moving the node key to " + name + " did not read back the same key; the kernel keyutils copy is kept"}});
    }
    // A failed removal is just logged, since the key is already in its new place. Later loads find
    // it there and do not look in keyutils again.
    if (auto removed = (*entry)->remove(); !removed)
        log("node key moved, but the old kernel keyutils copy could not be removed");
    log("node key moved from kernel keyutils to " + name);
    return std::optional<NodeKeySeed>(seed);
}

std::expected<void, KeyStoreError> NodeKeyStore::store(const NodeKeySeed& seed) {
    std::lock_guard lock(mutex_);
    if (auto chosen = choose(); !chosen) return chosen;
    return write_backend(seed);
}

std::expected<void, KeyStoreError> NodeKeyStore::remove() {
    std::lock_guard lock(mutex_);
    if (auto chosen = choose(); !chosen) return chosen;
    if (chosen_->kind == KeyBackendKind::SecretService) {
        // The key goes before its marker: if the Secret Service refuses the deletion, the marker
        // remains and the next start still looks where the key is.
        if (auto removed = chosen_->entry->remove(); !removed)
            return std::unexpected(secret_service_error(removed.error()));
        if (parts_.location) {
            auto marker = backend_marker_path(parts_.location);
            if (!marker) return std::unexpected(marker.error());
            if (auto removed = remove_private_file(parts_.location->dir, *marker); !removed) return removed;
        }
    } else {
        if (!parts_.location) return std::unexpected(no_key_dir());
        if (auto removed = remove_private_file(parts_.location->dir, parts_.location->file); !removed) return removed;
    }
    // An old keyutils copy has to go too, or the next load() would find the backend empty and move
    // that copy back in, reviving the deleted key. This is a best effort and its failure is not
    // reported.
    if (parts_.keyutils) {
        if (auto entry = parts_.keyutils()) (void)(*entry)->remove();
    }
    if (parts_.location) (void)sweep_leftover_temp_files(parts_.location->dir);
    return {};
}

NodeKeyStore open_node_key_store(std::string_view key_name, const Environment& env, const SystemFacts& facts) {
    NodeKeyStoreParts parts;
    bool container = in_container(facts);
    if (auto dir = key_dir(env)) parts.location = key_file_path(*dir, key_name);
    // An empty value or one that is not UTF-8 counts as unset; any other text is passed on, and
    // choose() refuses it unless it is one of the two names.
    if (auto value = env.get(std::string(backend_variable)); value && !value->empty() && is_valid_utf8(*value))
        parts.backend_override = *value;
    if (container) {
        parts.secret_service = no_credential_store_in_container();
        parts.keyutils = no_credential_store_in_container();
        parts.session_bus = false;
    } else {
        parts.secret_service = secret_service_entry(std::string(application_id), std::string(key_name));
        parts.keyutils = keyutils_entry(std::string(application_id), std::string(key_name));
        auto address = env.get("DBUS_SESSION_BUS_ADDRESS");
        auto runtime = env.get("XDG_RUNTIME_DIR");
        // Either sign of a session bus is enough: a non-empty address, or an existing "bus" entry
        // in the runtime folder, so /run/user/1000 is checked as /run/user/1000/bus.
        parts.session_bus = (address && !address->empty()) ||
                            (runtime && !runtime->empty() && facts.exists((std::filesystem::path(*runtime) / "bus").native()));
    }
    parts.log = log_to_stderr;
    // The store holds a mutex and can be neither copied nor moved; this works because the returned
    // temporary is built directly in the caller's object.
    return NodeKeyStore(std::move(parts));
}

std::optional<NodeKeyPair> NodeKeyPair::from_seed(const NodeKeySeed& seed) {
    auto key = ed25519_public_key(seed.bytes());
    if (!key) return std::nullopt;
    return NodeKeyPair(seed, *key);
}

std::optional<Ed25519Signature> NodeKeyPair::sign(std::span<const std::uint8_t> message) const {
    return ed25519_sign(seed_.bytes(), message);
}

std::expected<NodeKeyPair, KeyStoreError> load_or_create_node_key(KeyStore& store) {
    auto loaded = store.load();
    // A load error ends here and must not lead to a new key, which store() could write over one
    // that is merely unreadable at the moment.
    if (!loaded) return std::unexpected(loaded.error());
    NodeKeySeed seed;
    if (*loaded) {
        seed = **loaded;
    } else {
        if (!random_bytes(seed.bytes()))
            return std::unexpected(KeyStoreError{KeyStoreError::Os{"the system random source failed"}});
        // The new seed is stored before the pair is handed out, so no caller gets to use a key
        // that would be lost at the next start.
        if (auto stored = store.store(seed); !stored) return std::unexpected(stored.error());
    }
    auto pair = NodeKeyPair::from_seed(seed);
    if (!pair) return std::unexpected(KeyStoreError{KeyStoreError::Os{"cannot derive the node key pair"}});
    return std::move(*pair);
}

std::string key_fingerprint(const Ed25519PublicKey& public_key) { return to_hex(sha256(public_key)); }

}  // namespace tolvek
