// The release signature rules: every installer the node takes carries a
// minisign signature made with the pinned release key, of the prehashed
// kind, whose trusted comment binds it to that installer file, release
// version and platform (channel).
//
// The trusted comment is split at TAB characters into fields; a field with
// ":" has the key before its first ":" and the value after it, nothing
// trimmed, keys compared case-sensitively. Exactly one "file", one
// "version" and one "platform" field must hold the expected values.
//
// Errors: BadReleaseKey (PinnedKeyInvalid) for a key that does not parse,
// SignatureUnreadable for a text that does not decode, SignatureMismatch for
// another key id, the legacy kind or a signature that does not verify,
// NotBound for a comment that does not bind, WriteFailed for files that
// cannot be read, Unreadable for an installer path without a file name.
// No check changes any file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "errors.hpp"
#include "minisign.hpp"

namespace tolvek {

// The largest signature file read.
inline constexpr std::uint64_t signature_text_cap = 4096;

// The largest installer accepted (512 MiB).
inline constexpr std::uint64_t installer_max_bytes = 536870912;

std::expected<void, UpdateError> check_signature_binding(std::string_view trusted_comment, std::string_view file,
                                                         std::string_view version);
std::expected<void, UpdateError> check_signature_platform(std::string_view trusted_comment, std::string_view file,
                                                          std::string_view version, std::string_view platform);

// The key check: same key id as the pinned key, prehashed kind.
std::expected<void, UpdateError> check_signature_key(const MinisignPublicKey& key, const MinisignSignature& signature);

// Checks the signature over the file's bytes (read in chunks of 64 KiB);
// gives the trusted comment.
std::expected<std::string, UpdateError> verify_signature_file(std::string_view pinned_key,
                                                              const std::filesystem::path& file,
                                                              std::string_view signature_text);

// What an installer must be signed for: the pinned key, and the version and
// platform its signature binds it to.
struct InstallerCheck {
    std::string version;
    std::string platform;
    std::string pinned_key;
};

// Reads "{name}.minisig" beside the installer: never through a final
// symbolic link, never blocking, a regular file of at most
// `signature_text_cap` bytes of UTF-8; WriteFailed with the system's text
// otherwise (a missing file: "No such file or directory").
std::expected<std::string, UpdateError> read_installer_signature(const std::filesystem::path& installer);

// What reading an installer through its descriptor failed on: the file
// (the system's error) or its signature.
using InstallerReadError = std::variant<std::error_code, UpdateError>;

// Reads the open installer from its current offset to its end in chunks
// of 64 KiB. Every chunk goes, in order, to SHA-256, to the signature check
// (with a check) and to `copy_to` (when it is a descriptor), so whatever is
// copied is exactly what was hashed and checked. With a check, the
// signature text is checked before the first read, and after the last the
// signature over the bytes and its binding to `file_name`, version and
// platform. More than `max_bytes` fails with std::errc::file_too_large.
// Gives the lower-case hex SHA-256 of the bytes read.
std::expected<std::string, InstallerReadError> read_installer(int fd, std::string_view file_name,
                                                              const InstallerCheck* check,
                                                              std::string_view signature_text, int copy_to,
                                                              std::uint64_t max_bytes);

// Checks an installer against "{name}.minisig" beside it: the signature
// over the file on disk and its binding to name, version and platform. The
// installer is opened like the signature (no final link, never blocking,
// a regular file of at most `max_bytes`); WriteFailed when it cannot be.
std::expected<void, UpdateError> verify_installer(const std::filesystem::path& installer, std::string_view version,
                                                  std::string_view platform, std::string_view pinned_key,
                                                  std::uint64_t max_bytes = installer_max_bytes);

}  // namespace tolvek
