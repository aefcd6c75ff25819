/*
 * Builds a strict text reader on top of the state-file reader: a missing file becomes an ordinary
 * error code, and the bytes are moved out to the caller only once they pass the UTF-8 check.
 */
#include "file_io.hpp"

#include "state_file.hpp"
#include "utf8_text.hpp"


namespace tolvek {

namespace {

class TextErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "tolvek.text"; }
    std::string message(int) const override { return "stream did not contain valid UTF-8"; }
};

}  // namespace

std::error_code invalid_utf8_error() noexcept {
    static const TextErrorCategory category;
    return {1, category};
}

std::expected<std::string, std::error_code> read_text_file(const std::filesystem::path& path) {
    auto bytes = read_state_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    // The outer expected carries a read failure; the empty inner optional means there was no file.
    if (!*bytes) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    if (!is_valid_utf8(**bytes)) return std::unexpected(invalid_utf8_error());
    return std::move(**bytes);
}

}  // namespace tolvek
