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

#include "errors.hpp"
#include "minisign.hpp"

namespace tolvek {

// The largest signature file read.
inline constexpr std::uint64_t signature_text_cap = 4096;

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

// Checks an installer against "{name}.minisig" beside it: the signature
// over the file on disk and its binding to name, version and platform.
std::expected<void, UpdateError> verify_installer(const std::filesystem::path& installer, std::string_view version,
                                                  std::string_view platform, std::string_view pinned_key);

}  // namespace tolvek
