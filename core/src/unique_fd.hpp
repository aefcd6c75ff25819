#pragma once

#include <cerrno>
#include <system_error>
#include <utility>

#include <unistd.h>

namespace tolvek {

// errno of the call that just failed, as an error code in the given category.
inline std::error_code last_error(const std::error_category& category = std::generic_category()) noexcept {
    return {errno, category};
}

// A file descriptor closed when it goes out of scope.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }

    // Closes without looking at the result.
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Closes and reports the close's failure (an interrupted close has
    // still released the descriptor on Linux, so EINTR is not a failure).
    std::error_code close() noexcept {
        int fd = fd_;
        fd_ = -1;
        if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return last_error();
        return {};
    }

private:
    int fd_ = -1;
};

}  // namespace tolvek
