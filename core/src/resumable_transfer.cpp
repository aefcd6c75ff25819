/*
 * Runs the transfer as a loop that goes round again only when a range request is answered with
 * 416. A round sends the request, settles the byte position `start` from the answer, brings the
 * file and the digest ring to that position, then receives, hashes and writes the body. `start` is
 * either the resume offset or 0, and the expected total, the re-read of old bytes, the seek and
 * the first progress report all follow from it.
 */
#include "resumable_transfer.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

#include <sys/stat.h>
#include <unistd.h>

#include "digest_ring.hpp"
#include "gateway.hpp"
#include "unique_fd.hpp"

namespace tolvek {

namespace {

// Has to be called straight after the failing call, before anything else can overwrite errno.
std::error_code errno_code() { return std::error_code(errno, std::generic_category()); }

UpdateError unreachable(std::string text) { return UpdateError{UpdateError::Unreachable{std::move(text)}}; }

// Retries when a signal interrupts the call. Truncating does not move the file position, so the
// caller still has to seek to 0 before writing.
std::error_code truncate_to_zero(int fd) {
    while (::ftruncate(fd, 0) != 0) {
        if (errno != EINTR) return errno_code();
    }
    return {};
}

// The start of a Content-Range "bytes {start}-…": none for any other form.
std::optional<std::uint64_t> content_range_start(const std::string* header) {
    if (!header) return std::nullopt;
    std::string_view text = *header;
    // Spelled out by character code, so the result does not depend on the locale: the space and
    // the codes from tab to carriage return.
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    constexpr std::string_view prefix = "bytes ";
    if (!text.starts_with(prefix)) return std::nullopt;
    text.remove_prefix(prefix.size());
    std::size_t dash = text.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    return parse_header_u64(text.substr(0, dash));
}

// With a duration of 600 s and an io_timeout of 30 s, the client's own cutoff is 635 s, so the
// loop's check normally fires first.
http::Client transfer_agent(const DownloadLimits& limits) {
    // No overall limit of libcurl's own below the download's duration: the
    // loop measures that itself; this one only catches a transfer the loop
    // never gets to look at.
    auto options = gateway_agent_options(limits.max_duration + limits.io_timeout + std::chrono::seconds(5));
    options.connect_timeout = limits.connect_timeout;
    options.idle_timeout = limits.io_timeout;
    return http::Client(std::move(options));
}

}  // namespace

UpdateError map_write_error(const std::error_code& error) {
    // The comparison matches codes made by `errno_code` because the generic category maps ENOSPC
    // to this condition.
    if (error == std::errc::no_space_on_device) return UpdateError{UpdateError::NoDiskSpace{}};
    return UpdateError{UpdateError::WriteFailed{io_error_text(error)}};
}

std::string http_status_error_text(const http::Response& reply, std::string_view requested_url) {
    std::string text = reply.url() + ": status code " + std::to_string(reply.status());
    auto requested = url::parse(requested_url);
    // Compared in parsed form, so a mere difference in spelling between the requested URL and the
    // final one is not reported as a redirect. A URL that does not parse is compared as given.
    std::string requested_href = requested ? requested->href() : std::string(requested_url);
    if (!reply.url().empty() && reply.url() != requested_href) text += " (redirected from " + std::string(requested_url) + ")";
    return text;
}

std::expected<std::string, UpdateError> download_resumable(std::string_view url, int fd, std::uint64_t offset,
                                                           const DownloadLimits& limits,
                                                           std::optional<std::uint64_t> size_bytes,
                                                           const ByteSink& sink, const DownloadProgress& progress) {
    const std::uint64_t cap = limits.max_bytes;
    for (;;) {
        // 1-2: the request, with a range when there is something to continue.
        auto agent = transfer_agent(limits);
        // Taken anew in each round, so a restart after 416 gets the full duration again.
        auto began = std::chrono::steady_clock::now();
        http::Request request;
        request.url = std::string(url);
        // Byte ranges count the file's own bytes: no content coding on the way.
        request.headers.push_back({"accept-encoding", "identity"});
        if (offset > 0) request.headers.push_back({"range", "bytes=" + std::to_string(offset) + "-"});
        auto reply = agent.send(request);
        if (!reply) return std::unexpected(unreachable(reply.error().text));

        // 3-4: what the server answered.
        std::uint16_t status = reply->status();
        if (status >= 400) {
            if (offset > 0 && status == 416) {
                // The next round sends no range, so a second 416 is returned as an error and the
                // loop cannot go round forever. The old bytes are dropped further down, where
                // `start` is 0.
                offset = 0;  // start over on the same file
                continue;
            }
            return std::unexpected(unreachable(http_status_error_text(*reply, url)));
        }
        std::uint64_t start = 0;
        // A 200 to a range request means the whole file is coming: `start` stays 0 and the partial
        // is emptied below. A 206 without a range request falls through to the error.
        if (status == 206 && offset > 0) {
            // A missing or unreadable header yields none, which differs from any offset and so
            // counts as a mismatch.
            if (content_range_start(reply->header("content-range")) != offset) {
                // Emptied so that a later attempt does not resume from the same bytes.
                if (auto e = truncate_to_zero(fd)) return std::unexpected(map_write_error(e));
                return std::unexpected(unreachable("unexpected Content-Range"));
            }
            start = offset;
        } else if (status != 200) {
            return std::unexpected(unreachable("unexpected HTTP " + std::to_string(status)));
        }

        // 5: the expected size.
        std::optional<std::uint64_t> total = size_bytes;
        // For a 206 the length covers only the remaining part, so `start` is added: 1000 bytes
        // held and 500 declared make a total of 1500. A sum that would overflow is held at the
        // maximum. Without a readable length, `size_bytes` serves as the total shown in progress
        // reports.
        if (const std::string* length = reply->header("content-length")) {
            if (auto declared = parse_header_u64(*length)) {
                std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - start;
                total = *declared > room ? std::numeric_limits<std::uint64_t>::max() : start + *declared;
                if (*total > cap) return std::unexpected(UpdateError{UpdateError::TooLarge{cap}});
            }
        }
        // Needed when no length was declared. It also keeps `cap - start` below from wrapping
        // under zero.
        if (start > cap) return std::unexpected(UpdateError{UpdateError::TooLarge{cap}});

        // 6-7: the digest over the bytes already there, or an empty file.
        DigestRing digests(sink);
        // The digest covers the file from byte 0, so the bytes kept from earlier must pass through
        // the ring before new ones do.
        if (start > 0) {
            if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(map_write_error(errno_code()));
            std::uint64_t left = start;
            while (left > 0) {
                const auto buffer = digests.next();
                // The minimum is taken in 64 bits before narrowing, so a large remainder is not
                // cut off where size_t is smaller.
                std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
                ssize_t n = ::read(fd, buffer.data(), want);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return std::unexpected(UpdateError{UpdateError::WriteFailed{io_error_text(errno_code())}});
                }
                // End of file before `start` bytes were read: the digest could not match the
                // position the server continues from.
                if (n == 0)
                    return std::unexpected(UpdateError{UpdateError::WriteFailed{"partial download is shorter than expected"}});
                digests.submit(static_cast<std::size_t>(n));
                left -= static_cast<std::uint64_t>(n);
            }
            if (::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) return std::unexpected(map_write_error(errno_code()));
        } else {
            struct stat st {};
            // A file that is already empty is left alone; if its size cannot be read, it is
            // truncated anyway.
            if (::fstat(fd, &st) != 0 || st.st_size != 0)
                if (auto e = truncate_to_zero(fd)) return std::unexpected(map_write_error(e));
            if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(map_write_error(errno_code()));
        }

        // 8-9: the body.
        if (progress) progress(start, total);
        // One byte more than may be accepted, so an oversized body can show itself: with a cap of
        // 100 and 40 bytes held, the hint is 61.
        reply->limit_hint(cap - start + 1);
        std::uint64_t done = start;
        for (;;) {
            // Checked before each read, so a server that keeps trickling bytes, and thus never
            // trips the idle timeout, is still stopped.
            auto elapsed = std::chrono::steady_clock::now() - began;
            if (elapsed > limits.max_duration)
                return std::unexpected(unreachable(
                    "download took longer than " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.max_duration).count()) + " s"));
            const auto buffer = digests.next();
            auto n = reply->read(buffer);
            if (!n) {
                if (reply->ended_short()) break;  // closed cleanly before its length: the digest decides
                return std::unexpected(unreachable(n.error()));
            }
            if (*n == 0) break;
            done += *n;
            // Tested before the chunk is hashed or written: with a cap of 100 and 90 bytes done, a
            // chunk of 20 makes 110 and is refused, leaving 90 in the file.
            if (done > cap) return std::unexpected(UpdateError{UpdateError::TooLarge{cap}});
            // The digests run while the bytes are written.
            digests.submit(*n);
            // The digest threads may still be reading this buffer, so from here on it may only be
            // read.
            const std::string_view bytes(reinterpret_cast<const char*>(buffer.data()), *n);
            if (auto e = write_all(fd, bytes)) return std::unexpected(map_write_error(e));
            if (progress) progress(done, total);
        }

        // 10: on disk.
        if (::fsync(fd) != 0) return std::unexpected(map_write_error(errno_code()));
        return digests.finish();
    }
}

}  // namespace tolvek
