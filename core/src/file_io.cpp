#include "file_io.hpp"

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

std::error_code last_error() noexcept { return {errno, std::system_category()}; }

// A file descriptor closed when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

}  // namespace

std::error_code invalid_utf8_error() noexcept {
    static const TextErrorCategory category;
    return {1, category};
}

std::expected<std::string, std::error_code> read_text_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(last_error());
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (!is_valid_utf8(text)) return std::unexpected(invalid_utf8_error());
    return text;
}

}  // namespace tolvek
