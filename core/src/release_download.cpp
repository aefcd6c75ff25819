/*
 * Downloads a release's signature and installer and puts both into the updates folder under their
 * final names. download_release drives it all: it judges the record and the signature text first,
 * then lets the transfer fill a partial while a MinisignStream takes in the same bytes, and
 * renames only after the last comparison. The smaller functions name, recognise, open and age out
 * the temporary files. A TempFileGuard ties each temporary file to a scope, so an early return
 * removes it unless keep() was called.
 */
#include "release_download.hpp"

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crypto.hpp"
#include "gateway.hpp"
#include "minisign.hpp"
#include "release_signature.hpp"
#include "unique_fd.hpp"
#include "utf8_text.hpp"
#include "versions.hpp"

namespace tolvek {

namespace fs = std::filesystem;

namespace {

// The return expressions below read errno before the destructors of local guards unlink or close,
// which could overwrite it.
std::error_code errno_code() { return std::error_code(errno, std::generic_category()); }

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Removes a file when dropped unless told to keep it.
class TempFileGuard {
public:
    explicit TempFileGuard(fs::path path) : path_(std::move(path)) {}
    // The result of unlink is ignored, so a file that is already gone does no harm here.
    ~TempFileGuard() {
        if (!keep_) ::unlink(path_.c_str());
    }
    // A copy would unlink the path even after keep() was called on the other object. Declaring
    // these two also rules out moves.
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    void keep() { keep_ = true; }

private:
    fs::path path_;
    bool keep_ = false;
};

// The result is a view into `url`, which must outlive it. "tool.bin?x=1#y" gives "tool.bin".
std::string_view cut_query(std::string_view url) {
    std::size_t cut = url.find_first_of("?#");
    return cut == std::string_view::npos ? url : url.substr(0, cut);
}

}  // namespace

UpdateError write_failed_from_io(const std::error_code& error) {
    return UpdateError{UpdateError::WriteFailed{io_error_text(error)}};
}

UpdateError unreachable_from_http(const http::TransportError& error) {
    return UpdateError{UpdateError::Unreachable{error.text}};
}

std::optional<std::string> release_file_name(std::string_view download_url) {
    std::string_view base = cut_query(download_url);
    // Without a slash the whole text counts as the name; with a slash at the end the name is empty
    // and is refused below.
    std::size_t slash = base.rfind('/');
    std::string_view name = slash == std::string_view::npos ? base : base.substr(slash + 1);
    if (name.empty() || name == ".." || name.front() == '.') return std::nullopt;
    // The permitted characters contain no separator, so the name stays a single component when it
    // is joined to the updates folder. A percent-encoded name is refused because "%" is not among
    // them.
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '-' || c == '+';
        if (!ok) return std::nullopt;
    }
    return std::string(name);
}

// The digest must already be in lower case: the same release then gives the same name on each
// attempt, which is how an earlier partial is found again.
std::string partial_name(std::string_view file, std::string_view lower_sha256) {
    return "." + std::string(file) + "." + std::string(lower_sha256.substr(0, 16)) + ".part";
}

bool is_partial_of(std::string_view name, std::string_view file) {
    if (!name.starts_with('.')) return false;
    name.remove_prefix(1);
    if (!name.starts_with(file)) return false;
    name.remove_prefix(file.size());
    // What remains must be "." (1), the digits (16) and ".part" (5), 22 characters in all. For
    // file "a.bin", ".a.bin.0123456789abcdef.part" fits, while
    // ".a.bin.minisig.0123456789abcdef.part" leaves 30 and does not.
    if (name.size() != 1 + 16 + 5 || name.front() != '.' || !name.ends_with(".part")) return false;
    for (char c : name.substr(1, 16))
        if (!hex_digit(c)) return false;
    return true;
}

std::expected<std::pair<fs::path, int>, UpdateError> create_temp_part(const fs::path& folder, std::string_view name) {
    fs::path path = folder / ("." + std::string(name) + "." + hex_u64(random_u64()) + ".part");
    // O_EXCL makes a name that already exists an error instead of reusing that file. There is no
    // second try with another number.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected(UpdateError{UpdateError::WriteFailed{path_text(path) + ": " + io_error_text(errno_code())}});
    // The caller takes over both the descriptor and the duty to remove the file.
    return std::pair{path, fd};
}

std::expected<OpenPartial, UpdateError> open_partial(const fs::path& folder, std::string_view name, std::uint64_t cap) {
    fs::path path = folder / std::string(name);
    // There is no O_EXCL here, since reopening the file of an earlier attempt is the point.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The message is built before this runs, so closing the descriptor cannot change the errno it
    // reports.
    auto failed = [&](std::string text) {
        if (fd >= 0) ::close(fd);
        return std::unexpected(UpdateError{UpdateError::WriteFailed{std::move(text)}});
    };
    auto system_failure = [&]() { return failed(path_text(path) + ": " + io_error_text(errno_code())); };
    if (fd < 0) return system_failure();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return system_failure();
    if (!S_ISREG(st.st_mode)) return failed(path_text(path) + " is not a regular file");
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // A partial above the cap cannot be the beginning of an acceptable installer, so the transfer
    // starts again from zero. With a cap of 1000, a size of 1000 is kept and 1001 is emptied.
    if (size > cap) {
        while (::ftruncate(fd, 0) != 0)
            if (errno != EINTR) return system_failure();
        size = 0;
    }
    // The descriptor's offset is still 0 even when `size` is not.
    return OpenPartial{path, fd, size};
}

void remove_stale_partials(const fs::path& folder, std::string_view file, const std::optional<std::string>& keep,
                           std::chrono::system_clock::time_point now) {
    DIR* listing = ::opendir(folder.c_str());
    // A folder that cannot be listed is left as it is; the clean-up is not needed for the download
    // to go on.
    if (!listing) return;
    std::string signature = std::string(file) + ".minisig";
    while (dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (!is_valid_utf8(name)) continue;
        // The signature's temporary files need their own test, because the extra ".minisig" makes
        // them too long for the installer's pattern.
        if (!is_partial_of(name, file) && !is_partial_of(name, signature)) continue;
        if (keep && name == *keep) continue;
        fs::path path = folder / std::string(name);
        struct stat st {};
        // lstat gives the age of a symbolic link itself, matching unlink, which removes the link
        // and not its target.
        if (::lstat(path.c_str(), &st) != 0) continue;
        auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                           std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        // A file dated in the future or exactly 3600 s old stays; at 3601 s it goes. A partial
        // that another run wrote to within the hour is therefore left alone.
        if (now > modified && now - modified > std::chrono::seconds(3600)) ::unlink(path.c_str());
    }
    ::closedir(listing);
}

std::expected<fs::path, UpdateError> download_release(const ReleaseInfo& release, const fs::path& updates_dir,
                                                      std::string_view release_key, std::string_view running_version,
                                                      std::string_view channel, const DownloadLimits& limits,
                                                      const DownloadProgress& progress) {
    auto fail = [](UpdateError e) { return std::unexpected(std::move(e)); };
    // 1-5: nothing is fetched for a release that cannot be taken.
    if (!is_newer_version(release.latest, running_version))
        return fail(UpdateError{UpdateError::NotNewer{release.latest, std::string(running_version)}});
    // A value here is the text of the refusal; none means the URL may be used.
    if (auto refused = check_gateway_url(release.download_url)) return fail(UpdateError{UpdateError::Other{*refused}});
    auto file = release_file_name(release.download_url);
    if (!file) return fail(UpdateError{UpdateError::Unreadable{"download_url has no file name"}});
    std::string digest = release.sha256;
    // The comparison with the computed digest is exact, and the partial's name is cut from this
    // text, so upper-case digits are folded first.
    for (char& c : digest)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool hex = digest.size() == 64;
    for (char c : digest) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!hex) return fail(UpdateError{UpdateError::Unreadable{"sha256 is not 64 hex characters"}});
    auto key = parse_minisign_public_key(release_key);
    if (!key) return fail(UpdateError{UpdateError::PinnedKeyInvalid{}});

    // 6-8: the signature, its binding and its key.
    std::string signature_url = std::string(cut_query(release.download_url)) + ".minisig";
    std::string signature_text;
    {
        http::Request request;
        request.url = signature_url;
        auto reply = release_agent().send(request);
        if (!reply) return fail(unreachable_from_http(reply.error()));
        if (reply->status() >= 400)
            return fail(UpdateError{UpdateError::Unreachable{http_status_error_text(*reply, signature_url)}});
        auto body = read_text_capped(*reply, signature_text_cap);
        if (!body) return fail(std::move(body.error()));
        signature_text = std::move(*body);
    }
    if (!is_valid_utf8(signature_text)) return fail(UpdateError{UpdateError::SignatureUnreadable{}});
    auto signature = decode_minisign_signature(signature_text);
    if (!signature) return fail(UpdateError{UpdateError::SignatureUnreadable{}});
    // `channel` is what the comment's "platform" field must equal.
    if (auto bound = check_signature_platform(signature->trusted_comment, *file, release.latest, channel); !bound)
        return fail(std::move(bound.error()));
    if (auto k = check_signature_key(*key, *signature); !k) return fail(std::move(k.error()));
    MinisignStream stream(*key, *signature);

    // 9-13: the folder and the partial.
    if (auto folder = open_updates_dir(updates_dir); !folder) return fail(write_failed_from_io(folder.error()));
    // The record can only lower the limit: with a limit of 500 and a recorded size of 200 the cap
    // is 200, and a recorded size of 900 leaves it at 500.
    std::uint64_t cap = release.size_bytes ? std::min(limits.max_bytes, *release.size_bytes) : limits.max_bytes;
    std::string part = partial_name(*file, digest);
    // `part` is passed as the one to keep, so this release's own partial can be resumed however
    // old it is.
    remove_stale_partials(updates_dir, *file, part);
    auto partial = open_partial(updates_dir, part, cap);
    if (!partial) return fail(std::move(partial.error()));
    UniqueFd fd(partial->fd);
    // From here each return removes the partial unless keep() ran first.
    TempFileGuard guard(partial->path);

    // 14: the transfer.
    DownloadLimits capped = limits;
    capped.max_bytes = cap;
    auto sha = download_resumable(
        release.download_url, fd.get(), partial->size, capped, release.size_bytes,
        [&](std::span<const std::uint8_t> bytes) { stream.update(bytes); }, progress);
    if (!sha) {
        // Bytes that arrived before the connection failed may still be good, and the next run with
        // the same digest looks for them under the same name.
        if (std::holds_alternative<UpdateError::Unreachable>(sha.error().value)) guard.keep();
        return fail(std::move(sha.error()));
    }

    // 15-16: size, digest and signature.
    struct stat st {};
    // Stays true when the record gives no size. A failing fstat counts as a wrong size, and both
    // are reported as a checksum mismatch.
    bool size_ok = true;
    if (release.size_bytes)
        size_ok = ::fstat(fd.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == *release.size_bytes;
    fd.reset();
    if (!size_ok || *sha != digest) return fail(UpdateError{UpdateError::ChecksumMismatch{}});
    if (!stream.finish()) return fail(UpdateError{UpdateError::SignatureMismatch{}});

    // 17: the installer under its own name.
    fs::path installer = updates_dir / *file;
    if (::rename(partial->path.c_str(), installer.c_str()) != 0) return fail(write_failed_from_io(errno_code()));
    // The partial's old name no longer exists after the rename, so the guard has nothing left to
    // remove.
    guard.keep();

    // 18: the signature beside it, exactly as downloaded.
    auto temp = create_temp_part(updates_dir, *file + ".minisig");
    if (!temp) return fail(std::move(temp.error()));
    {
        UniqueFd out(temp->second);
        TempFileGuard temp_guard(temp->first);
        if (auto e = write_all(out.get(), signature_text)) return fail(write_failed_from_io(e));
        // The data is flushed before the rename, so the final name is not given to contents that
        // are still unwritten.
        if (::fsync(out.get()) != 0) return fail(write_failed_from_io(errno_code()));
        // Closing explicitly brings out an error that a destructor could not return.
        if (auto e = out.close()) return fail(write_failed_from_io(e));
        fs::path final_signature = updates_dir / (*file + ".minisig");
        // rename replaces an older signature in one step, so a reader finds either the old text or
        // the complete new one.
        if (::rename(temp->first.c_str(), final_signature.c_str()) != 0) return fail(write_failed_from_io(errno_code()));
        temp_guard.keep();
    }
    return installer;
}

}  // namespace tolvek
