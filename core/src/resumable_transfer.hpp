// Moves one installer from its URL into an open partial file, continuing
// the bytes already there with a range request when the server honours it
// and starting again from byte 0 when it does not.
//
// Every byte of the file, the earlier ones re-read from disk once and the
// new ones as they arrive, goes in file order to the SHA-256 (returned as
// 64 lowercase hex digits) and to the byte sink (the signature check's
// digest), in the same pass that writes it: the two digests run on threads
// of their own over the buffers the bytes were received into, while the
// calling thread receives and writes the next ones (digest_ring.hpp). The
// sink is called on its thread, never two calls at once, and never after the
// function returns.
//
// Limits: the connect timeout, the longest silence while reading or writing
// (io_timeout), the whole download's duration (max_duration, counted from
// the request; a monotonic clock) and the cap on the file's size.
//
// Failures, and what they leave in the file:
//   Unreachable  no reply, an error status (416 to a range request excepted:
//                that starts over without a range), another status than 200
//                or 206, a 206 to a request without range ("unexpected HTTP
//                {}"), a 206 whose Content-Range does not start at the offset
//                ("unexpected Content-Range": the file is emptied), a broken
//                body, the duration exceeded: the file holds what was written
//   TooLarge     Content-Length or body past the cap: the crossing chunk is
//                never written
//   WriteFailed  a partial shorter than its offset, or a file error
//   DiskFull     no space left on the device
// A body that ends cleanly before its Content-Length ends the transfer
// without error; the caller's size and digest check rejects the file.
// Redirects are followed only where the URL policy allows, hop by hop.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "digest_ring.hpp"
#include "errors.hpp"
#include "updater.hpp"

namespace tolvek {

using DownloadProgress = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;

// DiskFull for "no space left on the device", else WriteFailed with the text.
UpdateError map_write_error(const std::error_code& error);

// The failure text of a reply with an error status: "{url}: status code
// {status}", and " (redirected from {requested})" after redirects.
std::string http_status_error_text(const http::Response& reply, std::string_view requested_url);

// `limits.max_bytes` is the cap. `fd` is open for reading and writing and
// holds `offset` bytes; it stays open.
std::expected<std::string, UpdateError> download_resumable(std::string_view url, int fd, std::uint64_t offset,
                                                           const DownloadLimits& limits,
                                                           std::optional<std::uint64_t> size_bytes,
                                                           const ByteSink& sink, const DownloadProgress& progress);

}  // namespace tolvek
