// The file side of the node key store: where the key folder is, the names of
// the key file and the backend marker, and how such small private files are
// read, created and removed.
//
// The key folder has mode 0700 and each private file 0600, both owned by the
// user the node runs as; symbolic links are refused; a file is created
// through a temporary file, fsync and a hard link, so that an existing key is
// never replaced; and the folder is synced after every change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

#include "environment.hpp"
#include "errors.hpp"
#include "secret_bytes.hpp"

namespace tolvek {

// The key folder and the key file in it.
struct KeyLocation {
    std::filesystem::path dir;
    std::filesystem::path file;
};

// `TOLVEK_NODE_KEY_DIR`, else `TOLVEK_NODE_CONFIG_DIR`, else
// "$XDG_STATE_HOME/tolvek-node", else "$HOME/.local/state/tolvek-node"; each
// variable counts only when set and not empty.
std::optional<std::filesystem::path> key_dir(const Environment& env = process_environment());

// "node-{name}.key" in the folder.
KeyLocation key_file_path(const std::filesystem::path& dir, std::string_view key_name);

// The text of the missing key folder.
inline constexpr std::string_view no_key_dir_text =
    "no directory for the node key file (set HOME or TOLVEK_NODE_KEY_DIR)";

// "{stem}.backend" beside the key file, or `Unavailable` without a location.
std::expected<std::filesystem::path, KeyStoreError> backend_marker_path(const std::optional<KeyLocation>& location);

// The content the marker is written with.
inline constexpr std::string_view backend_marker_content = "secret-service\n";

// The temporary file name used to create `target` (exposed for tests).
std::filesystem::path private_temp_path(const std::filesystem::path& dir, const std::filesystem::path& target,
                                        long pid, std::uint64_t random);

// Renames without replacing an existing target (EEXIST), where the kernel and
// the file system support it; elsewhere a plain rename.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

KeyStoreError key_store_io_error(const std::filesystem::path& path, const std::error_code& error);
KeyStoreError key_file_error(const std::filesystem::path& path, std::string message);

// Ownership and permission rule of private files and the key folder.
std::expected<void, KeyStoreError> check_owner_and_mode(const std::filesystem::path& path, mode_t mode, uid_t owner,
                                                        mode_t wanted);
std::expected<void, KeyStoreError> check_private_dir(const std::filesystem::path& dir);

// None when the file is absent; otherwise at most `limit` + 1 bytes.
std::expected<std::optional<SecretBytes>, KeyStoreError> read_private_file(const std::filesystem::path& dir,
                                                                           const std::filesystem::path& file,
                                                                           std::size_t limit);

// None, the 32-byte seed, `Damaged`, or a read error.
std::expected<std::optional<NodeKeySeed>, KeyStoreError> read_key_file(const KeyLocation& location);

// Creates the file through a temporary file. With `replace` false an existing
// file is never replaced ("a node key already exists").
std::expected<void, KeyStoreError> write_private_file(const std::filesystem::path& dir,
                                                      const std::filesystem::path& file,
                                                      std::span<const std::uint8_t> bytes, bool replace);

// Removes the file; a file that is not there counts as removed.
std::expected<void, KeyStoreError> remove_private_file(const std::filesystem::path& dir,
                                                       const std::filesystem::path& file);

std::expected<void, KeyStoreError> sync_dir(const std::filesystem::path& dir);

}  // namespace tolvek
