/*
 * Keeps small secret files, above all the 32-byte node key, in a folder that only the running user
 * can enter. The environment picks the folder, and the key file, the backend marker and the
 * temporary files get their names within it. Reading checks the folder, opens the file, checks
 * what was opened and then takes its bytes. Writing fills a temporary file beside the target,
 * syncs it, gives it the final name and syncs the folder, so the name is not given to half-written
 * content. Failures come back as a KeyStoreError, mostly with the path and often the command that
 * cures it.
 */
#include "key_file.hpp"

#include "crypto.hpp"
#include "numbers.hpp"
#include "state_file.hpp"
#include "unique_fd.hpp"
#include "utf8_text.hpp"

#include <cerrno>
#include <charconv>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tolvek {

namespace {

// Gives the digits without a leading zero, as chmod takes them: 0600 is 384 and yields "600". A
// 32-bit value needs at most 11 octal digits, so 16 characters suffice. to_chars writes no
// terminator, so the string is bounded by the returned end.
std::string octal(unsigned value) {
    char digits[16];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value, 8);
    (void)ec;
    return std::string(digits, end);
}

// Treats an empty variable like an unset one, so that key_dir moves on to its next candidate
// instead of building a path from nothing.
std::optional<std::string> non_empty(const Environment& env, const char* name) {
    auto value = env.get(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

KeyStoreError os_error(const std::filesystem::path& path, const std::error_code& error) {
    return key_store_io_error(path, error);
}

}  // namespace

// The first two variables name the folder itself, while the last two name a base to which the
// node's own subfolder is added: XDG_STATE_HOME=/s gives /s/tolvek-node.
std::optional<std::filesystem::path> key_dir(const Environment& env) {
    if (auto dir = non_empty(env, "TOLVEK_NODE_KEY_DIR")) return std::filesystem::path(*dir);
    if (auto dir = non_empty(env, "TOLVEK_NODE_CONFIG_DIR")) return std::filesystem::path(*dir);
    if (auto dir = non_empty(env, "XDG_STATE_HOME")) return std::filesystem::path(*dir) / "tolvek-node";
    if (auto dir = non_empty(env, "HOME")) return std::filesystem::path(*dir) / ".local/state/tolvek-node";
    return std::nullopt;
}

KeyLocation key_file_path(const std::filesystem::path& dir, std::string_view key_name) {
    std::string name = "node-";
    name += key_name;
    name += ".key";
    return {dir, dir / name};
}

// The marker shares the stem of its key file, so keys of different names keep separate markers:
// node-main.key goes with node-main.backend. A stem that is empty or not UTF-8 falls back to
// "node".
std::expected<std::filesystem::path, KeyStoreError> backend_marker_path(const std::optional<KeyLocation>& location) {
    if (!location) return std::unexpected(KeyStoreError{KeyStoreError::Unavailable{std::string(no_key_dir_text)}});
    std::string stem = location->file.stem().native();
    if (stem.empty() || !is_valid_utf8(stem)) stem = "node";
    return location->dir / (stem + ".backend");
}

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef SYS_renameat2
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1u /* RENAME_NOREPLACE */) == 0)
        return {};
    // ENOSYS means the kernel lacks the call and EINVAL that the flag is not supported; just these
    // two go on to the plain rename. Other errors, EEXIST among them, are returned, and
    // write_private_file relies on that to report an existing key.
    if (errno != ENOSYS && errno != EINVAL) return last_error();
#endif
    // The kernel or the file system cannot refuse to replace: a plain rename.
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
}

// The name stays in the target's folder because link and rename work only within one file system.
// For target node-a.key and pid 12 it starts with ".node-a.key.tmp-12-", followed by the random
// number in hex.
std::filesystem::path private_temp_path(const std::filesystem::path& dir, const std::filesystem::path& target,
                                        long pid, std::uint64_t random) {
    std::string name = target.filename().native();
    if (name.empty() || !is_valid_utf8(name)) name = "key";
    std::string temp = ".";
    temp += name;
    temp += ".tmp-";
    temp += decimal(static_cast<std::uint64_t>(pid));
    temp += '-';
    temp += hex_u64(random);
    return dir / temp;
}

KeyStoreError key_store_io_error(const std::filesystem::path& path, const std::error_code& error) {
    return KeyStoreError{KeyStoreError::Os{path_text(path) + ": " + io_error_text(error)}};
}

KeyStoreError key_file_error(const std::filesystem::path& path, std::string message) {
    return KeyStoreError{KeyStoreError::File{path, std::move(message)}};
}

// The caller passes mode and owner from its own stat call, so a file can be judged by its open
// descriptor. The wanted mode appears only in the advice and is not compared.
std::expected<void, KeyStoreError> check_owner_and_mode(const std::filesystem::path& path, mode_t mode, uid_t owner,
                                                        mode_t wanted) {
    uid_t me = ::geteuid();
    if (owner != me) {
        return std::unexpected(key_file_error(path, "owned by uid " + decimal(owner) +
                                                        ", not by the user running the node (uid " + decimal(me) +
                                                        ") \xC2\xB7 fix: chown it to that user"));
    }
    // Any group or other bit refuses the file: 0640 & 077 is 040, while 0600 and the stricter 0400
    // give 0. The message masks with 0777 to drop the file type bits.
    if ((mode & 077) != 0) {
        return std::unexpected(key_file_error(path, "permissions " + octal(mode & 0777) +
                                                        " are too open \xC2\xB7 fix: chmod " + octal(wanted) + " " +
                                                        path_text(path)));
    }
    return {};
}

std::expected<void, KeyStoreError> check_private_dir(const std::filesystem::path& dir) {
    struct stat st{};
    // An empty path is what a bare file name has as its folder, and it stands for the current
    // directory.
    if (::stat(dir.empty() ? "." : dir.c_str(), &st) != 0) return std::unexpected(os_error(dir, last_error()));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(key_file_error(dir, "is not a directory"));
    return check_owner_and_mode(dir, st.st_mode, st.st_uid, 0700);
}

std::expected<std::optional<SecretBytes>, KeyStoreError> read_private_file(const std::filesystem::path& dir,
                                                                           const std::filesystem::path& file,
                                                                           std::size_t limit) {
    struct stat st{};
    // Absence is answered before the folder is judged, so a folder that was never created reads as
    // no file and not as an error.
    if (::lstat(file.c_str(), &st) != 0) return std::optional<SecretBytes>{};
    if (auto ok = check_private_dir(dir); !ok) return std::unexpected(ok.error());

    // With O_NOFOLLOW a symbolic link as the last path component makes the open fail with ELOOP.
    // ENOENT here means the file vanished after the lstat, which again counts as absent.
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<SecretBytes>{};
        if (errno == ELOOP)
            return std::unexpected(
                key_file_error(file, "is a symbolic link \xC2\xB7 fix: replace it with a regular file"));
        return std::unexpected(os_error(file, last_error()));
    }
    UniqueFd guard(fd);
    // Type, owner and mode are taken from the open descriptor, so they belong to the very file
    // whose bytes are read, even if the path is changed meanwhile.
    if (::fstat(fd, &st) != 0) return std::unexpected(os_error(file, last_error()));
    if (!S_ISREG(st.st_mode)) return std::unexpected(key_file_error(file, "is not a regular file"));
    if (auto ok = check_owner_and_mode(file, st.st_mode, st.st_uid, 0600); !ok) return std::unexpected(ok.error());

    // The one extra byte reveals a file that is too long. With limit 32, a file of 500 bytes
    // yields 33, which read_key_file rejects as damaged, without reading the rest.
    SecretBytes buffer(limit + 1);
    std::size_t used = 0;
    // A read may return fewer bytes than asked for or be interrupted by a signal, so it repeats
    // until the end of the file or a full buffer.
    while (used < limit + 1) {
        ssize_t n = ::read(fd, buffer.data() + used, limit + 1 - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(file, last_error()));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    buffer.resize(used);
    return std::optional<SecretBytes>(std::move(buffer));
}

std::expected<std::optional<NodeKeySeed>, KeyStoreError> read_key_file(const KeyLocation& location) {
    auto read = read_private_file(location.dir, location.file, 32);
    if (!read) return std::unexpected(read.error());
    if (!*read) return std::optional<NodeKeySeed>{};
    const SecretBytes& bytes = **read;
    // An empty file arrives here as a present buffer of size 0 and is damaged, not absent. The
    // exact length is also a precondition of the fixed-size span below.
    if (bytes.size() != 32) return std::unexpected(KeyStoreError{KeyStoreError::Damaged{}});
    return std::optional<NodeKeySeed>(NodeKeySeed(std::span<const std::uint8_t, 32>(bytes.data(), 32)));
}

// Syncing a file does not cover its directory entry; this makes a new, renamed or removed name
// survive a crash.
std::expected<void, KeyStoreError> sync_dir(const std::filesystem::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(dir, last_error()));
    UniqueFd guard(fd);
    if (auto error = fsync_fd(fd)) return std::unexpected(os_error(dir, error));
    if (auto error = guard.close()) return std::unexpected(os_error(dir, error));
    return {};
}

std::expected<void, KeyStoreError> write_private_file(const std::filesystem::path& dir,
                                                      const std::filesystem::path& file,
                                                      std::span<const std::uint8_t> bytes, bool replace) {
    // The parent of "/" is "/" itself, so the comparison keeps the root from being treated as a
    // folder with a parent to create.
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto made = create_private_dirs(dir.parent_path()); !made)
            return std::unexpected(os_error(dir.parent_path(), made.error()));
    }
    // An existing folder is accepted here with its mode unchanged; the check that follows refuses
    // it if it is too open or has another owner.
    if (!dir.empty() && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(os_error(dir, last_error()));
    if (auto ok = check_private_dir(dir); !ok) return ok;

    std::filesystem::path temp = private_temp_path(dir, file, static_cast<long>(::getpid()), random_u64());
    // Becomes true only once the exclusive open has succeeded, so the cleanup at the end never
    // removes a file that this call did not create.
    bool created = false;
    auto result = [&]() -> std::expected<void, KeyStoreError> {
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return std::unexpected(os_error(temp, last_error()));
        created = true;
        UniqueFd out(fd);
        // The umask can take bits away from the mode given to open; this sets exactly 0600.
        if (::fchmod(fd, 0600) != 0) return std::unexpected(os_error(temp, last_error()));
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (auto error = write_all(fd, text)) return std::unexpected(os_error(temp, error));
        // The content must reach the disk before the final name exists, or a crash could leave a
        // key file with missing bytes.
        if (auto error = fsync_fd(fd)) return std::unexpected(os_error(temp, error));
        if (auto error = out.close()) return std::unexpected(os_error(temp, error));

        if (replace) {
            // The rename swaps the content in one step, so a reader finds either the old file or
            // the new one. Without replace, link is used because it fails when the name is taken.
            if (::rename(temp.c_str(), file.c_str()) != 0) return std::unexpected(os_error(file, last_error()));
        } else if (::link(temp.c_str(), file.c_str()) != 0) {
            auto exists_text = [&] {
                return KeyStoreError{KeyStoreError::Os{path_text(file) +
                                                       ": a node key already exists, refusing to overwrite it"}};
            };
            if (errno == EEXIST) return std::unexpected(exists_text());
            // Saved first, because the lstat below can overwrite errno. If the target turns out to
            // exist, the link's own error is reported and no rename is tried.
            std::error_code link_error = last_error();
            struct stat st{};
            if (::lstat(file.c_str(), &st) == 0) return std::unexpected(os_error(file, link_error));
            // No hard links here: move the temporary file instead, still never
            // over a key that appeared in the meantime.
            if (auto error = rename_no_replace(temp, file)) {
                if (error == std::errc::file_exists) return std::unexpected(exists_text());
                return std::unexpected(os_error(file, error));
            }
        }
        // An error from here is returned although the file already has its final name, so a failed
        // write does not prove that the file is absent.
        return sync_dir(dir);
    }();
    // After a link this removes the spare name; after a rename nothing is left.
    if (created) ::unlink(temp.c_str());
    return result;
}

std::expected<void, KeyStoreError> remove_private_file(const std::filesystem::path& dir,
                                                       const std::filesystem::path& file) {
    if (::unlink(file.c_str()) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(os_error(file, last_error()));
    }
    // Synced only after a real removal; a file that was already gone returns earlier, without
    // touching the folder.
    return sync_dir(dir);
}

}  // namespace tolvek
