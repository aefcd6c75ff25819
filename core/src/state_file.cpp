#include "state_file.hpp"

#include "crypto.hpp"
#include "unique_fd.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvek {

namespace {

std::uint64_t temp_random() {
    std::uint64_t value = 0;
    std::uint8_t bytes[8];
    if (random_bytes(bytes)) {
        for (auto b : bytes) value = value << 8 | b;
        return value;
    }
    // The random source failed: a per-process counter mixed with the clock
    // still keeps names apart; O_EXCL catches the rest.
    static std::atomic<std::uint64_t> counter{0};
    auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return now * 0x9E3779B97F4A7C15ull + counter.fetch_add(1);
}

std::error_code write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) return std::make_error_code(std::errc::io_error);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::error_code fsync_fd(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return last_error();
    }
    return {};
}

void sync_folder(const std::filesystem::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    UniqueFd guard(fd);
    (void)fsync_fd(fd);
}

}  // namespace

std::expected<void, std::error_code> create_private_dirs(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    }
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto made = create_private_dirs(dir.parent_path()); !made) return made;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
    return {};
}

std::filesystem::path state_file_temp_path(const std::filesystem::path& path, long pid, std::uint64_t random) {
    std::string name = path.stem().native();
    if (name.empty()) name = "state";
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, pid);
    (void)ec;
    name += '.';
    name.append(digits, end);
    name += '-';
    name += hex_u64(random);
    name += ".json.tmp";
    return path.parent_path() / name;
}

std::expected<void, std::error_code> write_state_file(const std::filesystem::path& path, std::string_view bytes) {
    if (auto made = create_private_dirs(path.parent_path()); !made) return made;

    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = state_file_temp_path(path, static_cast<long>(::getpid()), temp_random());
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return std::unexpected(last_error());
    }
    if (fd < 0) return std::unexpected(std::make_error_code(std::errc::file_exists));

    UniqueFd file(fd);
    std::error_code error = write_all(file.get(), bytes);
    if (!error) error = fsync_fd(file.get());
    std::error_code closed = file.close();
    if (!error) error = closed;
    if (!error && ::rename(temp.c_str(), path.c_str()) != 0) error = last_error();
    if (error) {
        ::unlink(temp.c_str());
        return std::unexpected(error);
    }
    // The new content is in place; syncing the folder makes the rename itself
    // durable. A folder that cannot be synced does not undo the write.
    sync_folder(path.parent_path());
    return {};
}

std::expected<std::optional<std::string>, std::error_code> read_state_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return std::unexpected(last_error());
    }
    UniqueFd file(fd);
    std::string out;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return std::optional<std::string>(std::move(out));
}

}  // namespace tolvek
