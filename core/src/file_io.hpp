// Reading the settings files: a whole file as UTF-8 text. (They are
// written with `write_state_file`, state_file.hpp.)
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "utf8_text.hpp"

namespace tolvek {

// The error of a file whose bytes are not valid UTF-8 ("stream did not
// contain valid UTF-8").
std::error_code invalid_utf8_error() noexcept;

// Reads a whole file as UTF-8 text, as `read_state_file` reads it (no final
// symbolic link followed, never blocking, a regular file of at most
// `state_file_max_bytes`). A missing file gives
// std::errc::no_such_file_or_directory; bytes that are not UTF-8 give
// `invalid_utf8_error()`.
std::expected<std::string, std::error_code> read_text_file(const std::filesystem::path& path);

}  // namespace tolvek
