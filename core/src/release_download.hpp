// Fetches one release installer into the updates folder and accepts it only
// when its size and SHA-256 match the release record and its minisign
// signature verifies against the pinned release key and names this file,
// version and platform.
//
// Order: the newer rule, the URL policy, the file name (the last segment of
// `download_url` without query and fragment: letters, digits, "._-+", not
// starting with "."), the digest's form, the pinned key, then the signature
// ("{url}.minisig", at most 4096 bytes), its binding and its key, all
// before the installer is requested. The installer then streams into a
// partial file ".{file}.{first 16 digits of sha256}.part" (mode 0600),
// resuming a partial left by an earlier attempt; its digests are computed
// as the bytes arrive. Only after size, SHA-256 and signature agree is the
// partial renamed to the file name and the signature written beside it as
// "{file}.minisig".
//
// What happens to the partial on failure: an Unreachable failure while the
// installer downloads keeps it for the next attempt; every other failure
// after it was opened removes it. Partials of the same file name older than
// an hour (other digests, or the signature's temporary files) are removed
// when a download starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "errors.hpp"
#include "release_info.hpp"
#include "resumable_transfer.hpp"
#include "updater.hpp"

namespace tolvek {

std::expected<std::filesystem::path, UpdateError> download_release(const ReleaseInfo& release,
                                                                   const std::filesystem::path& updates_dir,
                                                                   std::string_view release_key,
                                                                   std::string_view running_version,
                                                                   std::string_view channel,
                                                                   const DownloadLimits& limits,
                                                                   const DownloadProgress& progress);

// The installer's file name in a download URL, or none when it has none
// that may be used.
std::optional<std::string> release_file_name(std::string_view download_url);

// ".{file}.{first 16 characters of the digest}.part"
std::string partial_name(std::string_view file, std::string_view lower_sha256);

// "." + file + "." + 16 hex digits (either case) + ".part", nothing more.
bool is_partial_of(std::string_view name, std::string_view file);

// A new temporary file ".{name}.{16 random hex digits}.part" in the folder,
// write-only, mode 0600, never through a symbolic link.
std::expected<std::pair<std::filesystem::path, int>, UpdateError> create_temp_part(const std::filesystem::path& folder,
                                                                                   std::string_view name);

struct OpenPartial {
    std::filesystem::path path;
    int fd = -1;  // the caller closes it
    std::uint64_t size = 0;
};
// Opens (creating) the partial for reading and writing without following
// a symbolic link; one larger than the cap is emptied.
std::expected<OpenPartial, UpdateError> open_partial(const std::filesystem::path& folder, std::string_view name,
                                                     std::uint64_t cap);

// Removes partials of `file` (and of "{file}.minisig") last modified more
// than 3600 s before `now`, except `keep`. Never fails.
void remove_stale_partials(const std::filesystem::path& folder, std::string_view file,
                           const std::optional<std::string>& keep,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

UpdateError write_failed_from_io(const std::error_code& error);
UpdateError unreachable_from_http(const http::TransportError& error);

}  // namespace tolvek
