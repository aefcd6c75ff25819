/*
 * Finds the configuration folder from the environment, loads and saves the machine profile, and
 * takes the run lock. A profile's file name comes from the key name, a lock's from the node id.
 * acquire_run_lock opens the lock file, gives the descriptor to a RunLock, takes the flock and
 * only then rewrites the content. The lock lasts while a RunLock owns that descriptor.
 */
#include "profile.hpp"

#include "state_file.hpp"
#include "utf8_text.hpp"

#include <cerrno>
#include <charconv>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvek {

std::optional<std::filesystem::path> config_dir(const Environment& env) {
    // An empty value wins here and gives an empty path, so file names joined to it are relative to
    // the working directory. A value that is not UTF-8 falls through to the next variable.
    if (auto dir = env.get("TOLVEK_NODE_CONFIG_DIR"); dir && is_valid_utf8(*dir)) return std::filesystem::path(*dir);
    if (auto dir = env.get("XDG_CONFIG_HOME"); dir && !dir->empty())
        return std::filesystem::path(*dir) / "tolvek-node";
    if (auto home = env.get("HOME")) return std::filesystem::path(*home) / ".config/tolvek-node";
    return std::nullopt;
}

std::expected<std::filesystem::path, ProfileError> profile_path(std::string_view key_name, const Environment& env) {
    auto dir = config_dir(env);
    if (!dir) return std::unexpected(ProfileError{ProfileError::NoConfigDir{}});
    std::string name = "profile-";
    name += key_name;
    name += ".json";
    return *dir / name;
}

std::string profile_json(const Profile& profile) { return json::to_pretty(profile); }

std::expected<Profile, ProfileError> ProfileFile::load() {
    auto content = read_state_file(path_);
    if (!content) return std::unexpected(profile_file_io_error(path_, content.error()));
    // Two layers: the outer one failed when reading failed, the inner one is empty when there is
    // no file, which is not an error.
    if (!*content) return Profile{};
    auto profile = json::read_document<Profile>(**content);
    if (!profile) return std::unexpected(ProfileError{ProfileError::Damaged{path_, profile.error().text()}});
    return std::move(*profile);
}

std::expected<void, ProfileError> ProfileFile::save(const Profile& profile) {
    if (auto written = write_state_file(path_, profile_json(profile)); !written)
        return std::unexpected(profile_file_io_error(path_, written.error()));
    return {};
}

// ---- run lock -------------------------------------------------------------------

std::filesystem::path run_lock_path(const std::filesystem::path& config_dir, std::string_view node_id) {
    std::string name = "run-";
    // One "_" per character, also for a character of several bytes.
    for (std::size_t i = 0; i < node_id.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(node_id[i]);
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (keep) {
            // Example: "a.b" gives "run-a_b.lock". A two-byte "é" (C3 A9) gives one "_" for C3 and
            // nothing for A9, a continuation byte.
            name += static_cast<char>(c);
        } else if ((c & 0xC0) != 0x80) {
            name += '_';
        }
    }
    name += ".lock";
    return config_dir / name;
}

RunLock& RunLock::operator=(RunLock&& other) noexcept {
    if (this != &other) {
        // The lock held so far goes first; overwriting fd_ would leave its descriptor open and
        // that lock held until the process ends.
        release();
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void RunLock::release() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        // -1 means nothing is held, so the destructor can run after an explicit release without
        // closing a reused descriptor number.
        fd_ = -1;
    }
}

std::expected<RunLock, RunLockError> acquire_run_lock(const std::filesystem::path& config_dir,
                                                      std::string_view node_id) {
    std::filesystem::path path = run_lock_path(config_dir, node_id);
    auto open_error = [&](const std::error_code& error) {
        return RunLockError{RunLockError::Open{path, io_error_text(error)}};
    };
    if (auto made = create_private_dirs(config_dir); !made) return std::unexpected(open_error(made.error()));
    // A link planted at the lock's path is never followed (its target would
    // be truncated), and a FIFO or device there never blocks the start.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0) return std::unexpected(open_error({errno, std::generic_category()}));
    // From here the RunLock owns the descriptor, so every early return below closes it.
    RunLock lock(path, fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::unexpected(open_error({errno, std::generic_category()}));
    if (!S_ISREG(st.st_mode)) return std::unexpected(open_error(not_a_regular_file_error()));
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        // Saved at once, because release calls close, which may overwrite errno.
        int error = errno;
        if (error == EINTR) continue;
        lock.release();
        if (error == EWOULDBLOCK) return std::unexpected(RunLockError{RunLockError::AlreadyRunning{std::string(node_id)}});
        return std::unexpected(open_error({error, std::generic_category()}));
    }
    // The node starts: temporary files that killed writers left in the
    // config folder go.
    (void)sweep_leftover_temp_files(config_dir);
    // The lock is held; the process id is written for the curious. Failures
    // here do not give the lock up.
    if (::ftruncate(fd, 0) == 0) {
        char text[24];
        // One byte is kept back for the newline: process id 4321 is written as "4321" plus a
        // newline, 5 bytes from offset 0.
        auto [end, ec] = std::to_chars(text, text + sizeof text - 1, static_cast<long>(::getpid()));
        (void)ec;
        *end++ = '\n';
        [[maybe_unused]] const ssize_t written = ::pwrite(fd, text, static_cast<std::size_t>(end - text), 0);
    }
    // Moved into the result, which leaves -1 in the local object, so its destructor does not drop
    // the lock.
    return lock;
}

}  // namespace tolvek
