// Small file primitives of the settings files: reading a whole file as UTF-8
// text, creating private folders, and replacing a file atomically.
#pragma once

#include "utf8_text.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tolvek {

// The error of a file whose bytes are not valid UTF-8 ("stream did not
// contain valid UTF-8").
std::error_code invalid_utf8_error() noexcept;


// Reads a whole file as UTF-8 text. A missing file gives
// std::errc::no_such_file_or_directory; bytes that are not UTF-8 give
// `invalid_utf8_error()`.
std::expected<std::string, std::error_code> read_text_file(const std::filesystem::path& path);

// Creates `folder` and every missing ancestor with mode 0700 (before the
// umask). Folders that exist are left as they are. An empty path is the
// working directory and needs nothing.
std::expected<void, std::error_code> create_private_folders(const std::filesystem::path& folder);

// Replaces `path` with `bytes` so that a reader sees either the old or the
// new content, never a mix, also across a crash: the bytes go into a
// temporary file of its own beside the target (named after the target's stem
// and ending in ".json.tmp", unique within the machine), which is synced,
// renamed over the target, and then the folder is synced. The parent folder
// is created first with mode 0700. On failure the temporary file is removed
// and the target is left as it was. The new file gets the default
// permissions (0666 before the umask).
std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                           std::string_view bytes);

}  // namespace tolvek
