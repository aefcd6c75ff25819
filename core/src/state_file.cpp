/*
 * Replaces, reads and tidies small files on disk. A write runs from folder creation through a
 * uniquely named temporary file to a rename; the sweep later recognises such names by parsing
 * them, so the name builder and the name parser must change together. The reading functions share
 * one opening routine, which judges the file through its descriptor, and differ in whether a final
 * link is followed.
 */
#include "state_file.hpp"

#include "crypto.hpp"
#include "unique_fd.hpp"

#include <cerrno>
#include <charconv>
#include <cstdint>

#include <climits>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvek {

namespace {

class FileErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "tolvek.file"; }
    std::string message(int) const override { return "not a regular file"; }
};

// An empty folder stands for the current one, since a bare file name has an empty parent path.
// Failures are dropped because the caller has already renamed its file.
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
    // The root is its own parent path; the comparison ends the recursion there.
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto made = create_private_dirs(dir.parent_path()); !made) return made;
    }
    // EEXIST is accepted because another process may create the folder after the stat above.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
    return {};
}

std::expected<bool, std::error_code> close_own_folder(const std::filesystem::path& dir,
                                                      const std::optional<std::filesystem::path>& spared) {
    // The checks and the mode change use this one descriptor, so they concern the same folder even
    // if the path is renamed meanwhile.
    UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return false;
        return std::unexpected(last_error());
    }
    struct stat st{};
    if (::fstat(folder.get(), &st) != 0) return std::unexpected(last_error());
    // The mask keeps the set-id and sticky bits, so 02700 still counts as different from 0700.
    if (st.st_uid != ::geteuid() || (st.st_mode & 07777) == 0700) return false;
    struct stat home{};
    // Device and inode decide, so the spared folder is recognised under another spelling or
    // through a link.
    if (spared && ::stat(spared->c_str(), &home) == 0 && home.st_dev == st.st_dev && home.st_ino == st.st_ino)
        return false;
    if (::fchmod(folder.get(), 0700) != 0) return std::unexpected(last_error());
    return true;
}

// For "d/profile.json", pid 42 and random 255 this gives "d/profile.42-00000000000000ff.json.tmp".
// Staying in the target's folder lets the rename replace the target in one step.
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
    // O_EXCL refuses a name already taken; only then is a new random name tried, up to 16 times.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = state_file_temp_path(path, static_cast<long>(::getpid()), random_u64());
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return std::unexpected(last_error());
    }
    if (fd < 0) return std::unexpected(std::make_error_code(std::errc::file_exists));

    UniqueFd file(fd);
    // The data is synced before the rename, or a crash could leave the final name with missing
    // content. The first error is the one reported, and a failed close also stops the rename.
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

// Error codes compare categories by address, so all calls must share this one static object. The
// value is 1 because 0 would read as success.
std::error_code not_a_regular_file_error() noexcept {
    static const FileErrorCategory category;
    return {1, category};
}

namespace {

std::expected<UniqueFd, std::error_code> open_regular(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                      int link_flag) {
    // O_NONBLOCK keeps the open from waiting for a FIFO's writer, and O_NOCTTY keeps a terminal
    // from becoming the controlling one.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | link_flag | O_NONBLOCK | O_NOCTTY));
    if (!file.valid()) return std::unexpected(last_error());
    struct stat st{};
    if (::fstat(file.get(), &st) != 0) return std::unexpected(last_error());
    if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_regular_file_error());
    // Files under /proc often report size 0 and pass here; the reading loop counts the real bytes.
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
        return std::unexpected(std::make_error_code(std::errc::file_too_large));
    return file;
}

std::expected<std::optional<std::string>, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                                             std::uint64_t max_bytes, int link_flag) {
    auto opened = open_regular(path, max_bytes, link_flag);
    if (!opened) {
        if (opened.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
        return std::unexpected(opened.error());
    }
    UniqueFd file = std::move(*opened);
    std::string out;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) break;
        // Tested before appending, so the result never exceeds the limit: with a limit of 10 and 8
        // bytes held, 2 more pass and 3 fail.
        if (out.size() + static_cast<std::size_t>(n) > max_bytes)
            return std::unexpected(std::make_error_code(std::errc::file_too_large));
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return std::optional<std::string>(std::move(out));
}

}  // namespace

std::expected<UniqueFd, std::error_code> open_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    return open_regular(path, max_bytes, O_NOFOLLOW);
}

std::expected<std::optional<std::string>, std::error_code> read_state_file(const std::filesystem::path& path,
                                                                           std::uint64_t max_bytes) {
    return read_regular_file(path, max_bytes, O_NOFOLLOW);
}

std::expected<std::optional<std::string>, std::error_code> read_system_file(const std::filesystem::path& path,
                                                                            std::uint64_t max_bytes) {
    return read_regular_file(path, max_bytes, 0);
}

bool process_exists(long pid) noexcept {
    // To kill, 0 and negative numbers mean process groups, and a value above INT_MAX would not fit
    // pid_t. Signal 0 only tests; EPERM means the process exists under another user.
    if (pid <= 0 || pid > INT_MAX) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

namespace {

bool hex16(std::string_view s) {
    if (s.size() != 16) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// "{pid}-{16 hex digits}": the pid, or none.
std::optional<long> pid_and_suffix(std::string_view s) {
    auto dash = s.find('-');
    // Ten digits suffice for 2147483647, the largest pid process_exists accepts on the usual
    // 32-bit int. In "42-00000000000000ff" the dash is at 2 and 16 digits follow.
    if (dash == std::string_view::npos || dash == 0 || dash > 10 || !hex16(s.substr(dash + 1))) return std::nullopt;
    long pid = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + dash, pid);
    if (ec != std::errc{} || end != s.data() + dash || s[0] == '0') return std::nullopt;
    return pid;
}

// The writer's pid when `name` is one of this program's temporary names.
std::optional<long> temp_file_pid(std::string_view name) {
    constexpr std::string_view state_suffix = ".json.tmp";
    if (name.ends_with(state_suffix)) {
        std::string_view rest = name.substr(0, name.size() - state_suffix.size());
        // The last dot is used because the stem may hold dots itself: in "a.b.42-00000000000000ff"
        // the pid starts after the second one.
        auto dot = rest.rfind('.');
        if (dot == std::string_view::npos || dot == 0) return std::nullopt;
        return pid_and_suffix(rest.substr(dot + 1));
    }
    constexpr std::string_view private_mark = ".tmp-";
    if (name.starts_with('.')) {
        auto mark = name.rfind(private_mark);
        if (mark == std::string_view::npos || mark < 2) return std::nullopt;
        return pid_and_suffix(name.substr(mark + private_mark.size()));
    }
    return std::nullopt;
}

}  // namespace

std::size_t sweep_leftover_temp_files(const std::filesystem::path& dir, const std::function<bool(long pid)>& exists) {
    int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) return 0;
    // On success the listing owns dir_fd and closedir closes it; on failure it must be closed
    // here.
    DIR* listing = ::fdopendir(dir_fd);
    if (!listing) {
        ::close(dir_fd);
        return 0;
    }
    const long me = static_cast<long>(::getpid());
    std::size_t removed = 0;
    while (dirent* entry = ::readdir(listing)) {
        auto pid = temp_file_pid(entry->d_name);
        // If the pid has since been given to another process, the file stays until a later sweep.
        if (!pid || *pid == me || exists(*pid)) continue;
        struct stat st{};
        // Looked up relative to the open folder without following links, so a link with a matching
        // name is left alone.
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlinkat(dir_fd, entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(listing);
    return removed;
}

}  // namespace tolvek
