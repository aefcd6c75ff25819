#include "file_io.hpp"

#include "unique_fd.hpp"
#include "utf8_text.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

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
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(last_error(std::system_category()));
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error(std::system_category()));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (!is_valid_utf8(text)) return std::unexpected(invalid_utf8_error());
    return text;
}

}  // namespace tolvek
