/*
 * Builds deferred constructors for entries that read, write and delete one secret, held either by
 * the desktop Secret Service or in the kernel's user keyring. An entry keeps only the strings that
 * identify the secret, so its operations can be called in any order and each looks the secret up
 * afresh. On the Secret Service side an operation opens a connection, searches by attributes,
 * unlocks an item where needed and then acts on it. On the kernel side a key is addressed by its
 * description. Both report a missing secret as an empty result rather than an error, and sort
 * failures into Unavailable and Other.
 */
#include "credential_store.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <keyutils.h>
#include <libsecret/secret.h>

namespace tolvek {

namespace {

// ---- Secret Service --------------------------------------------------------

const SecretSchema* node_key_schema() {
    // Items are matched by their service and username attributes alone, so
    // that entries written by other tools (secret-tool) are found as well.
    static const SecretSchema schema = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

constexpr const char* locked_text = "the keyring holding the entry is locked and could not be unlocked";

// Consumes the error: it is freed here, so callers must not touch it afterwards. A null error is
// accepted and gets a fixed text.
SecretEntryError from_gerror(GError* error) {
    SecretEntryError out;
    out.kind = SecretEntryError::Kind::Unavailable;
    if (!error) {
        out.text = "the Secret Service failed without a reason";
        return out;
    }
    // Only these three libsecret codes become Other. The rest, D-Bus failures included, keep
    // Unavailable.
    if (error->domain == SECRET_ERROR &&
        (error->code == SECRET_ERROR_PROTOCOL || error->code == SECRET_ERROR_INVALID_FILE_FORMAT ||
         error->code == SECRET_ERROR_ALREADY_EXISTS))
        out.kind = SecretEntryError::Kind::Other;
    // Removes the D-Bus error name from the text, so "GDBus.Error:org.example.Failed: no reply"
    // becomes "no reply".
    if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
    out.text = error->message ? error->message : "unknown failure";
    g_error_free(error);
    return out;
}

// For a lock reported without a GError to convert, or after the caller has freed that error
// itself.
SecretEntryError locked_error() { return {SecretEntryError::Kind::Unavailable, locked_text}; }

// Gives back one reference, so a GPtr must be handed a reference it owns, not a borrowed one.
struct GObjectDeleter {
    void operator()(gpointer object) const noexcept { if (object) g_object_unref(object); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectDeleter>;

// Owns the list nodes and one reference to each item. Item pointers taken from the list are valid
// only while it lives, and a copy would release everything twice. A null list is simply empty.
struct ItemList {
    GList* items = nullptr;
    ItemList() = default;
    ItemList(const ItemList&) = delete;
    ItemList& operator=(const ItemList&) = delete;
    ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// The table has no free functions and stores the callers' character pointers as they are. Both
// strings must therefore outlive this object and stay unmodified while it is in use.
struct Attributes {
    GHashTable* table;
    Attributes(const std::string& service, const std::string& user)
        : table(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
        g_hash_table_insert(table, const_cast<char*>("username"), const_cast<char*>(user.c_str()));
    }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    ~Attributes() { g_hash_table_unref(table); }
};

class SecretServiceEntry final : public SecretEntry {
public:
    SecretServiceEntry(std::string service, std::string user) : service_(std::move(service)), user_(std::move(user)) {}

    // An empty optional means that no item matched; an item that exists but cannot be read is an
    // error instead.
    std::expected<std::optional<SecretBytes>, SecretEntryError> get() override {
        auto service = open();
        if (!service) return std::unexpected(service.error());
        ItemList found;
        if (auto searched = search(service->get(), found); !searched) return std::unexpected(searched.error());
        if (!found.items) return std::optional<SecretBytes>{};

        // Prefer an item that is readable already.
        SecretItem* item = nullptr;
        // With a locked item first and an unlocked one second, the second is chosen and no unlock
        // is requested.
        for (GList* l = found.items; l; l = l->next) {
            if (!secret_item_get_locked(SECRET_ITEM(l->data))) {
                item = SECRET_ITEM(l->data);
                break;
            }
        }
        if (!item) {
            // Reached only when every match is locked; just the first is unlocked, so there is at
            // most one unlock request.
            item = SECRET_ITEM(found.items->data);
            if (auto unlocked = unlock(service->get(), item); !unlocked) return std::unexpected(unlocked.error());
        }
        GError* error = nullptr;
        // The search returns items without their secrets, so the secret is fetched here. The item
        // can have been locked again since the check above, hence the separate case for the locked
        // code.
        if (!secret_item_load_secret_sync(item, nullptr, &error)) {
            if (error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
                g_error_free(error);
                return std::unexpected(locked_error());
            }
            return std::unexpected(from_gerror(error));
        }
        // Returns a reference that must be released, or null when the item holds no loaded secret.
        SecretValue* value = secret_item_get_secret(item);
        if (!value) return std::unexpected(locked_error());
        gsize length = 0;
        const gchar* data = secret_value_get(value, &length);
        // The data pointer belongs to the value, so the bytes are built before the value is
        // released.
        SecretBytes bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), length));
        secret_value_unref(value);
        return std::optional<SecretBytes>(std::move(bytes));
    }

    // Updates the first match if there is one, otherwise creates a new item in the default
    // collection.
    std::expected<void, SecretEntryError> set(std::span<const std::uint8_t> secret) override {
        auto service = open();
        if (!service) return std::unexpected(service.error());
        ItemList found;
        if (auto searched = search(service->get(), found); !searched) return std::unexpected(searched.error());
        SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                              static_cast<gssize>(secret.size()), "application/octet-stream");
        // Releases the value on each of the return paths below, the early error returns included.
        struct ValueGuard {
            SecretValue* v;
            ~ValueGuard() { secret_value_unref(v); }
        } guard{value};

        GError* error = nullptr;
        if (found.items) {
            // Replace the secret of the existing item where it is.
            SecretItem* item = SECRET_ITEM(found.items->data);
            if (secret_item_get_locked(item)) {
                if (auto unlocked = unlock(service->get(), item); !unlocked) return std::unexpected(unlocked.error());
            }
            if (!secret_item_set_secret_sync(item, value, nullptr, &error)) {
                if (error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
                    g_error_free(error);
                    return std::unexpected(locked_error());
                }
                return std::unexpected(from_gerror(error));
            }
            return {};
        }
        Attributes attributes(service_, user_);
        // Text for people browsing the keyring; for user "node-1" it reads "Tolvek Node key
        // (node-1)". The search goes by the attributes and ignores it.
        std::string label = "Tolvek Node key (" + user_ + ")";
        // The call can fail without setting an error, which is reported as a locked keyring.
        if (!secret_service_store_sync(service->get(), node_key_schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                       label.c_str(), value, nullptr, &error))
            return std::unexpected(error ? from_gerror(error) : locked_error());
        return {};
    }

    // Deletes every match, since one left behind would be found by the next search. The first
    // failure ends the loop and items deleted before it stay deleted; calling again continues with
    // what is left. No match counts as success.
    std::expected<void, SecretEntryError> remove() override {
        auto service = open();
        if (!service) return std::unexpected(service.error());
        ItemList found;
        if (auto searched = search(service->get(), found); !searched) return std::unexpected(searched.error());
        for (GList* l = found.items; l; l = l->next) {
            SecretItem* item = SECRET_ITEM(l->data);
            if (secret_item_get_locked(item)) {
                if (auto unlocked = unlock(service->get(), item); !unlocked) return std::unexpected(unlocked.error());
            }
            GError* error = nullptr;
            if (!secret_item_delete_sync(item, nullptr, &error)) {
                if (error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
                    g_error_free(error);
                    return std::unexpected(locked_error());
                }
                return std::unexpected(from_gerror(error));
            }
        }
        return {};
    }

private:
    // A connection of its own for each operation, so that nothing outlives
    // the call and a changed session bus is picked up.
    std::expected<GPtr<SecretService>, SecretEntryError> open() {
        GError* error = nullptr;
        SecretService* service =
            secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        if (!service) return std::unexpected(from_gerror(error));
        return GPtr<SecretService>(service);
    }

    // Every matching item, locked ones included; nothing is unlocked here.
    std::expected<void, SecretEntryError> search(SecretService* service, ItemList& out) {
        // Must stay alive until the search returns, because the table borrows its strings from
        // this entry.
        Attributes attributes(service_, user_);
        GError* error = nullptr;
        // Overwrites the pointer without freeing an earlier list, so the caller passes a fresh
        // ItemList.
        out.items = secret_service_search_sync(service, node_key_schema(), attributes.table, SECRET_SEARCH_ALL, nullptr,
                                               &error);
        if (error) return std::unexpected(from_gerror(error));
        return {};
    }

    // Asks the Secret Service to unlock the item (it may prompt the user). An
    // item that stays locked is unavailable.
    std::expected<void, SecretEntryError> unlock(SecretService* service, SecretItem* item) {
        // A one-node list on the stack that borrows the item; it must not be freed with the GList
        // functions.
        GList objects{};
        objects.data = item;
        GList* unlocked = nullptr;
        GError* error = nullptr;
        gint count = secret_service_unlock_sync(service, &objects, nullptr, &unlocked, &error);
        // Freed before the checks, so that neither error return leaks it.
        g_list_free_full(unlocked, g_object_unref);
        if (error) {
            SecretEntryError failure = from_gerror(error);
            // Overrides the mapping of from_gerror: even a protocol error, otherwise Other, counts
            // as Unavailable when it prevents unlocking.
            failure.kind = SecretEntryError::Kind::Unavailable;
            return std::unexpected(failure);
        }
        // No error but nothing unlocked, as when the user dismisses the prompt.
        if (count <= 0) return std::unexpected(locked_error());
        return {};
    }

    std::string service_;
    std::string user_;
};

// ---- kernel keyutils --------------------------------------------------------

SecretEntryError keyutils_error(int error) {
    SecretEntryError out;
    out.kind = (error == ENOSYS || error == EPERM || error == EACCES || error == EOPNOTSUPP)
                   ? SecretEntryError::Kind::Unavailable
                   : SecretEntryError::Kind::Other;
    out.text = "kernel keyutils: " + std::error_code(error, std::generic_category()).message();
    return out;
}

class KeyutilsEntry final : public SecretEntry {
public:
    // Service "app" and user "node" give the description "app:node". Writing and searching both
    // use this string, so changing its form would orphan existing keys.
    KeyutilsEntry(const std::string& service, const std::string& user) : description_(service + ":" + user) {}

    std::expected<std::optional<SecretBytes>, SecretEntryError> get() override {
        auto id = find();
        if (!id) return std::unexpected(id.error());
        if (*id == 0) return std::optional<SecretBytes>{};
        void* buffer = nullptr;
        long length = keyctl_read_alloc(*id, &buffer);
        if (length < 0) {
            // Saved at once, before another call can change errno. The key may have expired or
            // been removed since find(), which reads as no entry.
            int error = errno;
            if (error == ENOKEY || error == EKEYREVOKED || error == EKEYEXPIRED) return std::optional<SecretBytes>{};
            return std::unexpected(keyutils_error(error));
        }
        SecretBytes bytes(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(buffer),
                                                        static_cast<std::size_t>(length)));
        // The buffer was allocated by the library and holds the plain secret, so it is wiped
        // before it goes back to the heap.
        secure_zero(buffer, static_cast<std::size_t>(length));
        std::free(buffer);
        return std::optional<SecretBytes>(std::move(bytes));
    }

    std::expected<void, SecretEntryError> set(std::span<const std::uint8_t> secret) override {
        // Needs no lookup first: for a "user" key with the same description already in the
        // keyring, the kernel updates the payload in place.
        if (add_key("user", description_.c_str(), secret.data(), secret.size(), KEY_SPEC_USER_KEYRING) < 0)
            return std::unexpected(keyutils_error(errno));
        return {};
    }

    std::expected<void, SecretEntryError> remove() override {
        auto id = find();
        if (!id) return std::unexpected(id.error());
        if (*id == 0) return {};
        // Invalidation takes the key out of use at once. Where the kernel does not support it, the
        // key is unlinked from the user keyring instead, and a failure there replaces the first
        // error code.
        if (keyctl_invalidate(*id) == 0) return {};
        int error = errno;
        if (error == ENOKEY) return {};
        if (error == EOPNOTSUPP || error == ENOSYS) {
            if (keyctl_unlink(*id, KEY_SPEC_USER_KEYRING) == 0) return {};
            error = errno;
        }
        return std::unexpected(keyutils_error(error));
    }

private:
    // The key's serial, or 0 when there is none.
    std::expected<key_serial_t, SecretEntryError> find() {
        // The final 0 names no destination keyring, so the found key is not linked anywhere else.
        // Serials of real keys are positive, which leaves 0 free to mean none.
        long id = keyctl_search(KEY_SPEC_USER_KEYRING, "user", description_.c_str(), 0);
        if (id >= 0) return static_cast<key_serial_t>(id);
        int error = errno;
        if (error == ENOKEY || error == EKEYREVOKED || error == EKEYEXPIRED) return 0;
        return std::unexpected(keyutils_error(error));
    }

    std::string description_;
};

}  // namespace

// Calling the builder contacts nothing; an unreachable service shows up only at the entry's first
// operation. The captured strings are copied into each entry, so the builder can be called
// repeatedly.
SecretEntryBuilder secret_service_entry(std::string service, std::string user) {
    return [service = std::move(service), user = std::move(user)]()
               -> std::expected<std::unique_ptr<SecretEntry>, SecretEntryError> {
        return std::make_unique<SecretServiceEntry>(service, user);
    };
}

SecretEntryBuilder keyutils_entry(std::string service, std::string user) {
    return [service = std::move(service), user = std::move(user)]()
               -> std::expected<std::unique_ptr<SecretEntry>, SecretEntryError> {
        return std::make_unique<KeyutilsEntry>(service, user);
    };
}

// A builder that fails on every call, with the same kind as an unreachable store, so no entry is
// ever created.
SecretEntryBuilder no_credential_store_in_container() {
    return []() -> std::expected<std::unique_ptr<SecretEntry>, SecretEntryError> {
        return std::unexpected(SecretEntryError{SecretEntryError::Kind::Unavailable, "not used inside a container"});
    };
}

}  // namespace tolvek
