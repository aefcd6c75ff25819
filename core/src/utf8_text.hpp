// Small UTF-8 text helpers: validation, lossy decoding, white-space trimming
// and character-wise cutting, and the display form of paths.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvek {

bool is_valid_utf8(std::string_view bytes) noexcept;

// The bytes as UTF-8 text, every invalid sequence (each maximal invalid
// subpart) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Trims Unicode white space (the White_Space property) at both ends of valid
// UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

// Trims ASCII white space (space, tab, line feed, form feed, carriage return)
// at both ends.
std::string_view trim_ascii_whitespace(std::string_view text) noexcept;

// The first `count` characters (code points) of valid UTF-8 text.
std::string_view utf8_prefix(std::string_view text, std::size_t count) noexcept;

// A path as it is shown in messages (lossy UTF-8 of its bytes).
std::string path_text(const std::filesystem::path& path);

}  // namespace tolvek
