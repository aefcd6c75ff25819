// Bandwidth caps and the process-wide throttle.
//
// The user may cap the node's download and upload bandwidth in whole Mbps.
// The caps live in "bandwidth.json" in the configuration folder and are
// enforced by one `BandwidthThrottle` per process: a token bucket per capped
// direction, under one lock, shared through reference-counted handles.
//
// Only two kinds of traffic are capped: downloads read through a
// `ThrottledReader` (or paced with `DownloadPacer`) on a thread bound with
// `install_thread_throttle` (the agent binds its task worker only), and task
// result uploads, which ask `take_upload_tokens` before they are sent.
//
// Time enters through an injected monotonic clock and sleep routine, so the
// arithmetic can be walked exactly on a fake clock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "errors.hpp"
#include "json.hpp"

namespace tolvek {

// ---- caps and their file ---------------------------------------------------------

// The caps in Mbps; none is no cap. A present cap is valid in 1..=10000.
struct BandwidthLimits {
    std::optional<std::uint32_t> download_mbps;
    std::optional<std::uint32_t> upload_mbps;

    bool operator==(const BandwidthLimits&) const = default;
};

template <>
struct json::record<BandwidthLimits> {
    static constexpr std::string_view name = "BandwidthLimits";
    static constexpr bool refuse_unknown = true;
    static constexpr auto members = std::to_array<json::Member<BandwidthLimits>>({
        json::field<&BandwidthLimits::download_mbps>("download_mbps", json::Presence::Default,
                                                     json::NoneAs::Omitted),
        json::field<&BandwidthLimits::upload_mbps>("upload_mbps", json::Presence::Default,
                                                   json::NoneAs::Omitted),
    });
};

// The caps file in the configuration folder.
inline constexpr std::string_view bandwidth_file_name = "bandwidth.json";

// Bytes per second of one Mbps.
inline constexpr std::uint64_t bytes_per_second_per_mbps = 125000;

// Each present cap, the download cap first, must lie in 1..=10000; the first
// one outside gives `CapOutOfRange` with its value.
std::expected<void, BandwidthError> check_bandwidth_caps(const BandwidthLimits& limits);

// The file's text: pretty JSON, only the caps that are set, "{}" for none.
std::string bandwidth_limits_text(const BandwidthLimits& limits);

// Checks the caps (nothing is written when they are out of range), then
// replaces the file atomically. `Io` names `path`.
std::expected<void, BandwidthError> save_bandwidth_limits(const std::filesystem::path& path,
                                                          const BandwidthLimits& limits);

// Reads the caps file. A missing file is no caps. An unreadable file is `Io`;
// content that is not a valid `BandwidthLimits` (an unknown member included)
// or a cap out of range is `Damaged`.
std::expected<BandwidthLimits, BandwidthError> read_bandwidth_limits(const std::filesystem::path& path);

// ---- the throttle ----------------------------------------------------------------

using MonotonicInstant = std::chrono::steady_clock::time_point;
// The monotonic clock the buckets refill by.
using MonotonicClock = std::function<MonotonicInstant()>;
// Suspends the calling thread for a duration.
using SleepRoutine = std::function<void(std::chrono::nanoseconds)>;

// The real monotonic clock and the real sleep.
MonotonicInstant steady_now();
void sleep_for_real(std::chrono::nanoseconds duration);

// One direction's budget. Tokens are bytes; they may go negative (a debt
// carried into the next take).
struct TokenBucket {
    double rate = 1;       // bytes per second: cap × 125000, at least 1
    double capacity = 1;   // one second's worth
    double tokens = 1;
    MonotonicInstant last{};
};

class BandwidthThrottle;
using ThrottleHandle = std::shared_ptr<BandwidthThrottle>;

class BandwidthThrottle {
public:
    // A throttle with no caps on the given clock. The program uses the one
    // process-wide instance (`process()`); tests make their own.
    explicit BandwidthThrottle(MonotonicClock clock = steady_now);

    BandwidthThrottle(const BandwidthThrottle&) = delete;
    BandwidthThrottle& operator=(const BandwidthThrottle&) = delete;

    // The one process-wide throttle on the real clock, created on first use
    // with no caps.
    static const ThrottleHandle& process();

    // Puts the caps in force; every capped direction's bucket starts full
    // (also when the caps did not change). A direction without a cap has no
    // bucket.
    void apply(const BandwidthLimits& limits);
    // The caps in force (both none until caps are first applied).
    BandwidthLimits caps() const;

    // Counts n received bytes against the download bucket and gives how long
    // the caller must sleep to pay off the debt (zero: no wait, also when
    // downloads are not capped).
    std::chrono::nanoseconds take_download(std::uint64_t n);
    // Asks to send n bytes: none means send now (the bytes are taken, the
    // balance may go below zero); a duration means ask again after it
    // (nothing is taken).
    std::optional<std::chrono::nanoseconds> take_upload(std::uint64_t n);

    // The buckets as they stand (for diagnostics and tests).
    std::optional<TokenBucket> download_bucket() const;
    std::optional<TokenBucket> upload_bucket() const;

private:
    MonotonicClock clock_;
    mutable std::mutex mutex_;
    BandwidthLimits caps_;
    std::optional<TokenBucket> download_;
    std::optional<TokenBucket> upload_;
};

void apply_bandwidth_limits(BandwidthThrottle& throttle, const BandwidthLimits& limits);
std::chrono::nanoseconds take_download_tokens(BandwidthThrottle& throttle, std::uint64_t n);
std::optional<std::chrono::nanoseconds> take_upload_tokens(BandwidthThrottle& throttle, std::uint64_t n);

// The caps in force in the process-wide throttle (or the given one).
BandwidthLimits current_bandwidth_limits();
BandwidthLimits current_bandwidth_limits(const BandwidthThrottle& throttle);

// Reads "bandwidth.json" in the configuration folder and puts the caps in
// force. `config_folder` is `config_dir()`; none gives the message of
// `ProfileError::NoConfigDir`. On any failure the message text is returned
// and the caps in force stay as they were.
std::expected<BandwidthLimits, std::string> load_bandwidth_limits(
    const std::optional<std::filesystem::path>& config_folder);
std::expected<BandwidthLimits, std::string> load_bandwidth_limits(
    const std::optional<std::filesystem::path>& config_folder, BandwidthThrottle& throttle);

// Saves the caps to `path` ("bandwidth.json" in the configuration folder) and
// only then puts them in force; on failure gives the message text and leaves
// the caps in force untouched.
std::expected<void, std::string> set_bandwidth_limits(const std::filesystem::path& path,
                                                      const BandwidthLimits& limits);
std::expected<void, std::string> set_bandwidth_limits(const std::filesystem::path& path,
                                                      const BandwidthLimits& limits,
                                                      BandwidthThrottle& throttle);

// ---- thread binding ----------------------------------------------------------------

// Binds the throttle to the calling thread for the rest of its life,
// releasing any handle bound before (an empty handle unbinds). Downloads read
// on this thread afterwards are held to the download cap.
void install_thread_throttle(ThrottleHandle throttle);
// The calling thread's binding; empty when the thread was never bound.
ThrottleHandle thread_throttle();

// ---- throttled reading -------------------------------------------------------------

// The most bytes one throttled read takes, so one sleep pays off at most this
// much debt (about 0.13 s at 1 Mbps).
inline constexpr std::size_t throttled_read_max = 16384;

// A source of bytes read in pieces (a response body, a socket, a buffer).
class ByteReader {
public:
    virtual ~ByteReader() = default;
    // Reads up to buffer.size() bytes; 0 at the end.
    virtual std::expected<std::size_t, std::error_code> read(std::span<std::byte> buffer) = 0;
};

// A reader whose every byte passes through the download bucket of its
// throttle and sleeps off any debt (without holding the throttle's lock).
// Without a throttle it passes reads straight through.
class ThrottledReader final : public ByteReader {
public:
    ThrottledReader(ByteReader& inner, SleepRoutine sleep, ThrottleHandle throttle) noexcept;

    // A reader holding the calling thread's binding (none when unbound).
    static ThrottledReader for_this_thread(ByteReader& inner, SleepRoutine sleep = sleep_for_real);

    const ThrottleHandle& throttle() const noexcept { return throttle_; }

    std::expected<std::size_t, std::error_code> read(std::span<std::byte> buffer) override;

    // Fills the buffer whole; a source that ends first gives
    // `unexpected_eof_error()`.
    std::expected<void, std::error_code> read_exact(std::span<std::byte> buffer);
    // Reads to the end, appending to `out`, but takes at most `limit` bytes
    // (a caller that must refuse a longer source asks for one byte more than
    // it accepts); gives the count appended.
    std::expected<std::size_t, std::error_code> read_to_end(std::string& out, std::uint64_t limit);

private:
    ByteReader* inner_;
    SleepRoutine sleep_;
    ThrottleHandle throttle_;
};

// The error of `read_exact` when the source ends early ("failed to fill whole
// buffer").
std::error_code unexpected_eof_error() noexcept;

// The same pacing for bodies that arrive pushed (an HTTP client's write
// callback): each received piece is counted in steps of at most
// `throttled_read_max` bytes, each step sleeping off its debt. Without a
// throttle it does nothing.
class DownloadPacer {
public:
    DownloadPacer(SleepRoutine sleep, ThrottleHandle throttle) noexcept;
    // A pacer holding the calling thread's binding (none when unbound).
    static DownloadPacer for_this_thread(SleepRoutine sleep = sleep_for_real);

    const ThrottleHandle& throttle() const noexcept { return throttle_; }
    void received(std::size_t n);

private:
    SleepRoutine sleep_;
    ThrottleHandle throttle_;
};

}  // namespace tolvek
