// The node's JSON state files (machine profile, desktop settings, bandwidth
// caps, benchmark result, fraud-proof queue) are replaced atomically: the new
// content goes to a temporary file beside the target, is synced to disk, and
// is renamed over the target; the folder is synced after the rename. A crash
// therefore leaves either the old or the new content, never an empty or mixed
// file.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tolvek {

// Creates the folder and its missing ancestors with mode 0700; folders that
// exist are left as they are.
std::expected<void, std::error_code> create_private_dirs(const std::filesystem::path& dir);

// Replaces `path` with `bytes` atomically. The parent folder is created first
// (mode 0700, `create_private_dirs`). Each write uses its own temporary file,
// "{stem}.{pid}-{16 hex digits}.json.tmp" in the same folder, so concurrent
// writers never share one; it is removed again when the write fails. The new
// file gets the default permissions, subject to the umask.
std::expected<void, std::error_code> write_state_file(const std::filesystem::path& path, std::string_view bytes);

// The temporary file name `write_state_file` would use for `path` with this
// pid and random number (exposed for tests).
std::filesystem::path state_file_temp_path(const std::filesystem::path& path, long pid, std::uint64_t random);

// Reads a whole file; none when it does not exist.
std::expected<std::optional<std::string>, std::error_code> read_state_file(const std::filesystem::path& path);

}  // namespace tolvek
