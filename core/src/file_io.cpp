#include "file_io.hpp"

#include "utf8_text.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvek {

namespace {

class TextErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "tolvek.text"; }
    std::string message(int) const override { return "stream did not contain valid UTF-8"; }
};

std::error_code last_error() noexcept { return {errno, std::system_category()}; }

// A file descriptor closed when it goes out of scope (errors of that close
// are of no interest: files whose close matters are closed by hand).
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
    // Closes and reports the close's own failure.
    std::error_code close() noexcept {
        int fd = fd_;
        fd_ = -1;
        if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return last_error();
        return {};
    }

private:
    int fd_;
};

std::string temporary_name(const std::filesystem::path& target, std::uint64_t serial) {
    static const long pid = static_cast<long>(::getpid());
    char digits[48];
    std::string name = target.stem().string();
    name += '.';
    auto r = std::to_chars(digits, digits + sizeof digits, pid);
    name.append(digits, r.ptr);
    name += '-';
    r = std::to_chars(digits, digits + sizeof digits, serial);
    name.append(digits, r.ptr);
    name += ".json.tmp";
    return name;
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, std::error_code> sync_folder(const std::filesystem::path& folder) {
    const char* name = folder.empty() ? "." : folder.c_str();
    Fd fd(::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(last_error());
    if (::fsync(fd.get()) != 0) {
        // Some file systems cannot sync a folder; the rename stands there.
        if (errno == EINVAL || errno == ENOTSUP) return {};
        return std::unexpected(last_error());
    }
    return {};
}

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

std::expected<void, std::error_code> create_private_folders(const std::filesystem::path& folder) {
    if (folder.empty()) return {};
    if (::mkdir(folder.c_str(), 0700) == 0) return {};
    int err = errno;
    if (err == EEXIST) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return std::unexpected(std::error_code(EEXIST, std::system_category()));
    }
    if (err != ENOENT) return std::unexpected(std::error_code(err, std::system_category()));
    // A missing ancestor: make it first, then this one.
    std::filesystem::path parent = folder.parent_path();
    if (parent.empty() || parent == folder) return std::unexpected(std::error_code(err, std::system_category()));
    if (auto made = create_private_folders(parent); !made) return made;
    if (::mkdir(folder.c_str(), 0700) == 0) return {};
    if (errno == EEXIST) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return std::unexpected(std::error_code(EEXIST, std::system_category()));
    }
    return std::unexpected(last_error());
}

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                           std::string_view bytes) {
    static std::atomic<std::uint64_t> serial{0};

    const std::filesystem::path folder = path.parent_path();
    if (auto made = create_private_folders(folder); !made) return made;

    // A temporary file of this writer's own: two saves running at once, in
    // this process or another, never write into one file.
    std::filesystem::path temporary;
    int raw = -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = folder / temporary_name(path, serial.fetch_add(1, std::memory_order_relaxed));
        raw = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (raw >= 0 || errno != EEXIST) break;
    }
    if (raw < 0) return std::unexpected(last_error());
    Fd fd(raw);

    auto fail = [&](std::error_code error) -> std::expected<void, std::error_code> {
        fd.reset();
        ::unlink(temporary.c_str());
        return std::unexpected(error);
    };
    if (auto written = write_all(fd.get(), bytes); !written) return fail(written.error());
    if (::fsync(fd.get()) != 0) return fail(last_error());
    if (auto closed = fd.close()) return fail(closed);
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(last_error());
    return sync_folder(folder);
}

}  // namespace tolvek
