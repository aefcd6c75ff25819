/*
 * Decides whether an installer's minisign signature fits the pinned key, the file's bytes and the
 * expected name, version and platform. The key and signature text are parsed and compared first,
 * then read_chunks feeds the file to a MinisignStream, and finish() gives the verdict after the
 * last byte. verify_installer joins the steps for a file on disk: it loads the signature beside
 * it, opens the installer and passes both to read_installer. That function can also copy the bytes
 * while it hashes them.
 */
#include "release_signature.hpp"

#include <cerrno>
#include <functional>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "crypto.hpp"
#include "file_io.hpp"
#include "state_file.hpp"
#include "unique_fd.hpp"
#include "utf8_text.hpp"

namespace tolvek {

namespace fs = std::filesystem;

namespace {

// Names the expected value and not the one found, as in "version is not 1.4.0".
UpdateError not_bound(std::string_view what, std::string_view expected) {
    return UpdateError{UpdateError::NotBound{std::string(what) + " is not " + std::string(expected)}};
}

UpdateError write_failed(const std::error_code& error) { return UpdateError{UpdateError::WriteFailed{io_error_text(error)}}; }

// Whether exactly one field has the key and its value equals `expected`.
bool bound(std::string_view comment, std::string_view key, std::string_view expected) {
    int count = 0;
    // Holds the outcome of the last matching field, so it means something only when `count` is 1.
    // "file:a" followed by "file:b" is refused for either name.
    bool equal = false;
    for (;;) {
        std::size_t tab = comment.find('\t');
        // Without a further tab the length is npos, which takes the rest of the comment as the
        // last field.
        std::string_view field = comment.substr(0, tab);
        // Only the first colon separates: "version:1:2" has the key "version" and the value "1:2".
        // A field without a colon is skipped.
        std::size_t colon = field.find(':');
        if (colon != std::string_view::npos && field.substr(0, colon) == key) {
            ++count;
            equal = field.substr(colon + 1) == expected;
        }
        if (tab == std::string_view::npos) break;
        comment.remove_prefix(tab + 1);
    }
    return count == 1 && equal;
}

}  // namespace

// Stops at the first field that does not fit, so a wrong file name is reported even if the version
// is wrong too.
std::expected<void, UpdateError> check_signature_binding(std::string_view comment, std::string_view file,
                                                         std::string_view version) {
    if (!bound(comment, "file", file)) return std::unexpected(not_bound("file", file));
    if (!bound(comment, "version", version)) return std::unexpected(not_bound("version", version));
    return {};
}

std::expected<void, UpdateError> check_signature_platform(std::string_view comment, std::string_view file,
                                                          std::string_view version, std::string_view platform) {
    if (auto b = check_signature_binding(comment, file, version); !b) return b;
    if (!bound(comment, "platform", platform)) return std::unexpected(not_bound("platform", platform));
    return {};
}

std::expected<void, UpdateError> check_signature_key(const MinisignPublicKey& key, const MinisignSignature& signature) {
    // A matching key id proves nothing by itself, since it is only a label in the signature. The
    // proof comes from the stream's finish(), which the callers here run once the bytes are read.
    if (signature.key_id != key.key_id || !signature.prehashed)
        return std::unexpected(UpdateError{UpdateError::SignatureMismatch{}});
    return {};
}

namespace {

// The open file's bytes from its offset to its end, chunk by chunk.
std::error_code read_chunks(int fd, std::uint64_t max_bytes, const std::function<std::error_code(std::span<const std::uint8_t>)>& take) {
    // The one buffer is reused for each read, so `take` must be done with its span when it
    // returns.
    std::vector<std::uint8_t> buffer(64 * 1024, 0);
    std::uint64_t total = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // An interrupted read has consumed nothing and is simply repeated.
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) return {};
        total += static_cast<std::uint64_t>(n);
        // The limit is tested before the chunk is passed on, so `take` never receives more than
        // `max_bytes`. With a limit of 100000 and full reads, the first 65536 bytes pass, and the
        // second chunk brings the total to 131072 and fails. A file of exactly the limit passes.
        if (total > max_bytes) return std::make_error_code(std::errc::file_too_large);
        if (auto e = take(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)))) return e;
    }
}

}  // namespace

// Does not look at what the trusted comment says; it is returned so that the caller can check the
// binding. There is no size limit either.
std::expected<std::string, UpdateError> verify_signature_file(std::string_view pinned_key, const fs::path& file,
                                                              std::string_view signature_text) {
    auto key = parse_minisign_public_key(pinned_key);
    if (!key) return std::unexpected(UpdateError{UpdateError::PinnedKeyInvalid{}});
    auto signature = decode_minisign_signature(signature_text);
    if (!signature) return std::unexpected(UpdateError{UpdateError::SignatureUnreadable{}});
    if (auto k = check_signature_key(*key, *signature); !k) return std::unexpected(k.error());

    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(write_failed(last_error()));
    MinisignStream stream(*key, *signature);
    auto read = read_chunks(fd.get(), UINT64_MAX, [&](std::span<const std::uint8_t> bytes) {
        stream.update(bytes);
        return std::error_code{};
    });
    if (read) return std::unexpected(write_failed(read));
    if (!stream.finish()) return std::unexpected(UpdateError{UpdateError::SignatureMismatch{}});
    return std::move(signature->trusted_comment);
}

std::expected<std::string, UpdateError> read_installer_signature(const fs::path& installer) {
    fs::path path = installer;
    // += extends the last component without a separator, so "tool.bin" becomes "tool.bin.minisig"
    // and keeps its own extension.
    path += ".minisig";
    auto text = read_state_file(path, signature_text_cap);
    if (!text) {
        // An oversized file is treated as a signature that does not decode; the other read errors
        // keep the system's text.
        if (text.error() == std::errc::file_too_large) return std::unexpected(UpdateError{UpdateError::SignatureUnreadable{}});
        return std::unexpected(write_failed(text.error()));
    }
    // A missing file arrives as success with an empty optional, so the system's error for it is
    // made here.
    if (!*text) return std::unexpected(write_failed(std::make_error_code(std::errc::no_such_file_or_directory)));
    if (!is_valid_utf8(**text)) return std::unexpected(write_failed(invalid_utf8_error()));
    return std::move(**text);
}

std::expected<std::string, InstallerReadError> read_installer(int fd, std::string_view file_name,
                                                              const InstallerCheck* check,
                                                              std::string_view signature_text, int copy_to,
                                                              std::uint64_t max_bytes) {
    // These three stay empty without a check; the bytes are then only hashed and, if asked for,
    // copied.
    std::optional<MinisignPublicKey> key;
    std::optional<MinisignSignature> signature;
    std::optional<MinisignStream> stream;
    if (check) {
        key = parse_minisign_public_key(check->pinned_key);
        if (!key) return std::unexpected(UpdateError{UpdateError::PinnedKeyInvalid{}});
        signature = decode_minisign_signature(signature_text);
        if (!signature) return std::unexpected(UpdateError{UpdateError::SignatureUnreadable{}});
        if (auto k = check_signature_key(*key, *signature); !k) return std::unexpected(k.error());
        stream.emplace(*key, *signature);
    }
    Sha256 digest;
    auto read = read_chunks(fd, max_bytes, [&](std::span<const std::uint8_t> bytes) {
        digest.update(bytes);
        if (stream) stream->update(bytes);
        // A negative descriptor means no copy is wanted.
        if (copy_to < 0) return std::error_code{};
        // A failed write ends the reading and comes back as an ordinary error code, which the
        // caller cannot tell from a failed read.
        return write_all(copy_to, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    });
    // Whatever was copied before a failure stays in `copy_to`. Since the signature is decided only
    // after the last byte, the copy must not be used until this function has succeeded.
    if (read) return std::unexpected(read);
    if (check) {
        // The comment's fields are compared only after the signature over the bytes has verified.
        if (!stream->finish()) return std::unexpected(UpdateError{UpdateError::SignatureMismatch{}});
        if (auto bound = check_signature_platform(signature->trusted_comment, file_name, check->version, check->platform);
            !bound)
            return std::unexpected(std::move(bound.error()));
    }
    return to_hex(digest.finish());
}

std::expected<void, UpdateError> verify_installer(const fs::path& installer, std::string_view version,
                                                  std::string_view platform, std::string_view pinned_key,
                                                  std::uint64_t max_bytes) {
    fs::path name = installer.filename();
    // A path that ends in a slash has an empty file name. The name must be usable text because it
    // is compared with the comment's "file" field.
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name.native()))
        return std::unexpected(UpdateError{UpdateError::Unreadable{"installer has no file name"}});
    auto text = read_installer_signature(installer);
    if (!text) return std::unexpected(std::move(text.error()));
    auto file = open_regular_file(installer, max_bytes);
    if (!file) return std::unexpected(write_failed(file.error()));
    InstallerCheck check{std::string(version), std::string(platform), std::string(pinned_key)};
    // The limit applies again during the reading, so a file that grows after it was opened is
    // still stopped. The -1 asks for no copy, and the digest returned is not used.
    auto read = read_installer(file->get(), name.native(), &check, *text, -1, max_bytes);
    if (read) return {};
    // A plain system error is wrapped as WriteFailed; the variant's only other alternative is
    // already an UpdateError and is passed on.
    if (auto* io = std::get_if<std::error_code>(&read.error())) return std::unexpected(write_failed(*io));
    return std::unexpected(std::get<UpdateError>(std::move(read.error())));
}

}  // namespace tolvek
