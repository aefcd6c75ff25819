#include "release_signature.hpp"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "file_io.hpp"
#include "unique_fd.hpp"
#include "utf8_text.hpp"

namespace tolvek {

namespace fs = std::filesystem;

namespace {

UpdateError not_bound(std::string_view what, std::string_view expected) {
    return UpdateError{UpdateError::NotBound{std::string(what) + " is not " + std::string(expected)}};
}

UpdateError write_failed(const std::error_code& error) { return UpdateError{UpdateError::WriteFailed{io_error_text(error)}}; }

// Whether exactly one field has the key and its value equals `expected`.
bool bound(std::string_view comment, std::string_view key, std::string_view expected) {
    int count = 0;
    bool equal = false;
    for (;;) {
        std::size_t tab = comment.find('\t');
        std::string_view field = comment.substr(0, tab);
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
    if (signature.key_id != key.key_id || !signature.prehashed)
        return std::unexpected(UpdateError{UpdateError::SignatureMismatch{}});
    return {};
}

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
    std::vector<std::uint8_t> buffer(64 * 1024, 0);
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(write_failed(last_error()));
        }
        if (n == 0) break;
        stream.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    }
    if (!stream.finish()) return std::unexpected(UpdateError{UpdateError::SignatureMismatch{}});
    return std::move(signature->trusted_comment);
}

std::expected<void, UpdateError> verify_installer(const fs::path& installer, std::string_view version,
                                                  std::string_view platform, std::string_view pinned_key) {
    fs::path name = installer.filename();
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name.native()))
        return std::unexpected(UpdateError{UpdateError::Unreadable{"installer has no file name"}});
    fs::path signature_path = installer.parent_path() / (name.native() + ".minisig");

    UniqueFd fd(::open(signature_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(write_failed(last_error()));
    std::string text(signature_text_cap, '\0');
    std::size_t have = 0;
    while (have < text.size()) {
        ssize_t n = ::read(fd.get(), text.data() + have, text.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(write_failed(last_error()));
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    text.resize(have);
    if (!is_valid_utf8(text)) return std::unexpected(write_failed(invalid_utf8_error()));

    auto comment = verify_signature_file(pinned_key, installer, text);
    if (!comment) return std::unexpected(std::move(comment.error()));
    return check_signature_platform(*comment, name.native(), version, platform);
}

}  // namespace tolvek
