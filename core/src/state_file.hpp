// The node's JSON state files (machine profile, desktop settings, bandwidth
// caps, benchmark result, fraud-proof queue) are replaced atomically: the new
// content goes to a temporary file beside the target, is synced to disk, and
// is renamed over the target; the folder is synced after the rename. A crash
// therefore leaves either the old or the new content, never an empty or mixed
// file.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "unique_fd.hpp"

namespace tolvek {

// Creates the folder and its missing ancestors with mode 0700; folders that
// exist are left as they are.
std::expected<void, std::error_code> create_private_dirs(const std::filesystem::path& dir);

// Closes a folder that exists to other users: sets its mode to exactly 0700
// when it is this user's own. It is opened without following a final
// symbolic link; a link, another user's folder and `spared` (the home
// folder, whose mode is the user's choice) are left as they are, and so is a
// folder that does not exist. Gives whether the mode changed.
std::expected<bool, std::error_code> close_own_folder(const std::filesystem::path& dir,
                                                      const std::optional<std::filesystem::path>& spared = std::nullopt);

// Replaces `path` with `bytes` atomically. The parent folder is created first
// (mode 0700, `create_private_dirs`). Each write uses its own temporary file,
// "{stem}.{pid}-{16 hex digits}.json.tmp" in the same folder, so concurrent
// writers never share one; it is removed again when the write fails. The new
// file gets the default permissions, subject to the umask.
std::expected<void, std::error_code> write_state_file(const std::filesystem::path& path, std::string_view bytes);

// The temporary file name `write_state_file` would use for `path` with this
// pid and random number (exposed for tests).
std::filesystem::path state_file_temp_path(const std::filesystem::path& path, long pid, std::uint64_t random);

// The most a state file may hold when it is read.
inline constexpr std::uint64_t state_file_max_bytes = 4u << 20;

// Reads a whole file; none when it does not exist. The writer never makes a
// state file a symbolic link, a FIFO or a device, so the file is opened
// without following a final symbolic link and without blocking, and must be
// a regular file of at most `max_bytes`: a planted link fails with ELOOP,
// a folder with EISDIR, anything else but a regular file with
// `not_a_regular_file_error()`, a longer
// file with std::errc::file_too_large (also when it grows while read).
std::expected<std::optional<std::string>, std::error_code> read_state_file(const std::filesystem::path& path,
                                                                           std::uint64_t max_bytes = state_file_max_bytes);

// Reads a whole file of the system (under "/etc", "/proc", "/sys",
// "/var/lib/dbus"); none when it does not exist. Unlike a state file, such a
// file is often a symbolic link ("/etc/os-release" to
// "../usr/lib/os-release" on Debian and Ubuntu), so links are followed; the
// rest is as `read_state_file`: never blocking, a regular file of at most
// `max_bytes`, anything else an error (a FIFO or a device with
// `not_a_regular_file_error()`).
std::expected<std::optional<std::string>, std::error_code> read_system_file(const std::filesystem::path& path,
                                                                            std::uint64_t max_bytes = state_file_max_bytes);

// Opens a file for reading the way `read_state_file` does (no final
// symbolic link followed, never blocking) and checks that it is a regular
// file of at most `max_bytes`, with the same errors; a missing file fails
// with std::errc::no_such_file_or_directory. The descriptor is left
// non-blocking, which changes nothing for a regular file.
std::expected<UniqueFd, std::error_code> open_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// The error of a file that is not a regular file ("not a regular file").
std::error_code not_a_regular_file_error() noexcept;

// Whether a process of that id runs (or exists but belongs to another user).
bool process_exists(long pid) noexcept;

// Removes the temporary files that writers of this program left behind in
// `dir` when they were killed: only names of the program's own patterns
// ("{stem}.{pid}-{16 hex digits}.json.tmp" of `write_state_file` and
// ".{name}.tmp-{pid}-{16 hex digits}" of the private key files), only
// regular files (never a link or a folder), and only when no process with
// that pid exists any more (`exists`), never this process's own. Gives how
// many were removed; a folder that cannot be read removes nothing.
std::size_t sweep_leftover_temp_files(const std::filesystem::path& dir,
                                      const std::function<bool(long pid)>& exists = process_exists);

}  // namespace tolvek
