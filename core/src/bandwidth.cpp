/*
 * Holds traffic to the user's bandwidth caps, which are checked, stored as JSON and turned into
 * one token bucket per capped direction. Each take first refills its bucket by the time since the
 * last one, then compares the balance with the bytes and derives any wait from the missing tokens.
 * Received bytes are counted after the fact and the readers sleep off the debt, while an upload
 * asks beforehand and may be told to come back later. Caps and buckets share one lock, which is
 * released before any sleep. A thread must be bound before its readers are made, since they copy
 * the binding when constructed.
 */
#include "bandwidth.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "file_io.hpp"
#include "state_file.hpp"

namespace tolvek {

// ---- caps and their file ---------------------------------------------------------

std::expected<void, BandwidthError> check_bandwidth_caps(const BandwidthLimits& limits) {
    // An absent cap passes but 0 does not, so "no limit" can only be said by leaving the cap out.
    for (const auto& cap : {limits.download_mbps, limits.upload_mbps}) {
        if (cap && (*cap < min_cap_mbps || *cap > max_cap_mbps))
            return std::unexpected(BandwidthError{BandwidthError::CapOutOfRange{std::to_string(*cap)}});
    }
    return {};
}

std::string bandwidth_limits_text(const BandwidthLimits& limits) { return json::to_pretty(limits); }

std::expected<void, BandwidthError> save_bandwidth_limits(const std::filesystem::path& path,
                                                          const BandwidthLimits& limits) {
    if (auto checked = check_bandwidth_caps(limits); !checked) return checked;
    if (auto written = write_state_file(path, bandwidth_limits_text(limits)); !written)
        return std::unexpected(BandwidthError{settings_file_io_error(path, written.error())});
    return {};
}

std::expected<BandwidthLimits, BandwidthError> read_bandwidth_limits(const std::filesystem::path& path) {
    auto text = read_text_file(path);
    if (!text) {
        if (text.error() == std::errc::no_such_file_or_directory) return BandwidthLimits{};
        return std::unexpected(BandwidthError{settings_file_io_error(path, text.error())});
    }
    auto limits = json::read_document<BandwidthLimits>(*text);
    if (!limits) return std::unexpected(BandwidthError{BandwidthError::Damaged{path, limits.error().text()}});
    // A file can parse well and still hold a cap such as 20000. The range error is wrapped in
    // `Damaged` so that it keeps the path.
    if (auto checked = check_bandwidth_caps(*limits); !checked)
        return std::unexpected(BandwidthError{BandwidthError::Damaged{path, message(checked.error())}});
    return *limits;
}

// ---- the throttle ----------------------------------------------------------------

MonotonicInstant steady_now() { return std::chrono::steady_clock::now(); }

void sleep_for_real(std::chrono::nanoseconds duration) {
    if (duration > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(duration);
}

namespace {

// Seconds between two instants with the nanosecond part; 0 when `now` lies
// before `last`.
double seconds_since(MonotonicInstant last, MonotonicInstant now) {
    // Without this, a clock reading older than `last` would give a negative time and take tokens
    // out of the bucket.
    if (now <= last) return 0.0;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count();
    // Whole seconds and the rest are converted apart, since a nanosecond count above 2^53 (about
    // 104 days) may not fit a double exactly. 2'500'000'000 ns becomes 2 + 0.5.
    auto whole = ns / 1'000'000'000;
    auto part = ns % 1'000'000'000;
    return static_cast<double>(whole) + static_cast<double>(part) / 1e9;
}

// A non-negative number of seconds as a duration, rounded to the nearest
// nanosecond; waits beyond the duration's range are held at its maximum.
std::chrono::nanoseconds to_duration(double seconds) {
    // The negated test also turns NaN into no wait; `seconds <= 0.0` would let it through to the
    // integer cast.
    if (!(seconds > 0.0)) return std::chrono::nanoseconds::zero();
    constexpr auto max = std::chrono::nanoseconds::max();
    // The bound is 9223372036 whole seconds. Anything below it leaves room in 64 bits for the
    // multiplication and the rounded part.
    if (seconds >= static_cast<double>(max.count() / 1'000'000'000)) return max;
    double whole = std::floor(seconds);
    double part = seconds - whole;
    // 1.25 s gives 1'000'000'000 + 250'000'000. A part that rounds up to a full 1'000'000'000
    // carries into the next second.
    auto ns = static_cast<std::int64_t>(whole) * 1'000'000'000 + std::llround(part * 1e9);
    return std::chrono::nanoseconds(ns);
}

TokenBucket full_bucket(std::uint32_t cap_mbps, MonotonicInstant now) {
    // A cap of 8 gives 1'000'000 bytes per second. `apply` takes its caps unchecked, so the floor
    // of 1 keeps the later divisions by `rate` defined even for a cap of 0.
    std::uint64_t rate = std::max<std::uint64_t>(std::uint64_t{cap_mbps} * bytes_per_second_per_mbps, 1);
    TokenBucket bucket;
    bucket.rate = static_cast<double>(rate);
    bucket.capacity = bucket.rate;
    bucket.tokens = bucket.rate;
    bucket.last = now;
    return bucket;
}

void refill(TokenBucket& bucket, MonotonicInstant now) {
    double elapsed = seconds_since(bucket.last, now);
    // `last` only moves forward: setting it back to an earlier reading would credit the same
    // stretch of time twice.
    bucket.last = std::max(bucket.last, now);
    // At 125000 bytes per second, a balance of -25000 becomes 37500 after half a second. The upper
    // bound keeps an idle stretch from saving up more than one second's worth.
    bucket.tokens = std::min(bucket.tokens + elapsed * bucket.rate, bucket.capacity);
}

}  // namespace

// The clock is called with `mutex_` held, so it must not call back into this throttle.
BandwidthThrottle::BandwidthThrottle(MonotonicClock clock) : clock_(std::move(clock)) {}

const ThrottleHandle& BandwidthThrottle::process() {
    // A static local is initialised once even when several threads get here first together.
    static const ThrottleHandle instance = std::make_shared<BandwidthThrottle>();
    return instance;
}

void BandwidthThrottle::apply(const BandwidthLimits& limits) {
    std::lock_guard lock(mutex_);
    const MonotonicInstant now = clock_();
    caps_ = limits;
    // Dropping the old buckets also forgets their debt, so a transfer that was being held back
    // starts afresh with a full second's worth.
    download_.reset();
    upload_.reset();
    if (limits.download_mbps) download_ = full_bucket(*limits.download_mbps, now);
    if (limits.upload_mbps) upload_ = full_bucket(*limits.upload_mbps, now);
}

BandwidthLimits BandwidthThrottle::caps() const {
    std::lock_guard lock(mutex_);
    return caps_;
}

std::chrono::nanoseconds BandwidthThrottle::take_download(std::uint64_t n) {
    std::lock_guard lock(mutex_);
    if (!download_) return std::chrono::nanoseconds::zero();
    TokenBucket& bucket = *download_;
    refill(bucket, clock_());
    // The bytes have arrived already: they are always counted, and a debt is
    // carried into the next take.
    bucket.tokens -= static_cast<double>(n);
    // With a full bucket at 1 Mbps, 131072 bytes leave 125000 - 131072 = -6072 tokens and a wait
    // of about 0.049 s. The balance stays negative here; the refill in the next take credits the
    // time slept.
    if (bucket.tokens >= 0.0) return std::chrono::nanoseconds::zero();
    return to_duration(-bucket.tokens / bucket.rate);
}

std::optional<std::chrono::nanoseconds> BandwidthThrottle::take_upload(std::uint64_t n) {
    std::lock_guard lock(mutex_);
    // None means go ahead here, where `take_download` says the same with a zero duration.
    if (!upload_) return std::nullopt;
    TokenBucket& bucket = *upload_;
    refill(bucket, clock_());
    // An upload larger than one second's worth goes once the bucket is full
    // and leaves it in debt; a smaller one waits for its own size.
    const double need = std::min(bucket.capacity, static_cast<double>(n));
    // At 1 Mbps with 100000 tokens, an upload of 200000 bytes needs 125000 and is told to wait 0.2
    // s. Once the bucket is full it goes and leaves -75000. Asking for its whole size would hold
    // it back forever, as the balance cannot rise above the capacity.
    if (bucket.tokens >= need) {
        bucket.tokens -= static_cast<double>(n);
        return std::nullopt;
    }
    // Nothing is reserved for the caller, so another upload may take the tokens during the wait.
    return to_duration((need - bucket.tokens) / bucket.rate);
}

// The copy shows the balance as of `last`; time passed since then is not yet credited.
std::optional<TokenBucket> BandwidthThrottle::download_bucket() const {
    std::lock_guard lock(mutex_);
    return download_;
}

std::optional<TokenBucket> BandwidthThrottle::upload_bucket() const {
    std::lock_guard lock(mutex_);
    return upload_;
}

void apply_bandwidth_limits(BandwidthThrottle& throttle, const BandwidthLimits& limits) { throttle.apply(limits); }

std::chrono::nanoseconds take_download_tokens(BandwidthThrottle& throttle, std::uint64_t n) {
    return throttle.take_download(n);
}

std::optional<std::chrono::nanoseconds> take_upload_tokens(BandwidthThrottle& throttle, std::uint64_t n) {
    return throttle.take_upload(n);
}

BandwidthLimits current_bandwidth_limits() { return BandwidthThrottle::process()->caps(); }

BandwidthLimits current_bandwidth_limits(const BandwidthThrottle& throttle) { return throttle.caps(); }

std::expected<BandwidthLimits, std::string> load_bandwidth_limits(
    const std::optional<std::filesystem::path>& config_folder) {
    return load_bandwidth_limits(config_folder, *BandwidthThrottle::process());
}

std::expected<BandwidthLimits, std::string> load_bandwidth_limits(
    const std::optional<std::filesystem::path>& config_folder, BandwidthThrottle& throttle) {
    if (!config_folder) return std::unexpected(message(ProfileError{ProfileError::NoConfigDir{}}));
    auto limits = read_bandwidth_limits(*config_folder / bandwidth_file_name);
    if (!limits) return std::unexpected(message(limits.error()));
    // A missing file reads as no caps, so loading then lifts any caps in force.
    throttle.apply(*limits);
    return *limits;
}

std::expected<void, std::string> set_bandwidth_limits(const std::filesystem::path& path,
                                                      const BandwidthLimits& limits) {
    return set_bandwidth_limits(path, limits, *BandwidthThrottle::process());
}

std::expected<void, std::string> set_bandwidth_limits(const std::filesystem::path& path,
                                                      const BandwidthLimits& limits,
                                                      BandwidthThrottle& throttle) {
    // Caps that cannot be stored are never put in force.
    if (auto saved = save_bandwidth_limits(path, limits); !saved) return std::unexpected(message(saved.error()));
    throttle.apply(limits);
    return {};
}

// ---- thread binding ----------------------------------------------------------------

namespace {
// Each thread starts with an empty handle; one started from a bound thread does not inherit the
// binding.
thread_local ThrottleHandle bound_throttle;
}

void install_thread_throttle(ThrottleHandle throttle) { bound_throttle = std::move(throttle); }

ThrottleHandle thread_throttle() { return bound_throttle; }

// ---- throttled reading -------------------------------------------------------------

namespace {

class ReadErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "tolvek.read"; }
    std::string message(int) const override { return "failed to fill whole buffer"; }
};

}  // namespace

std::error_code unexpected_eof_error() noexcept {
    // Error categories compare by address, so one static object is needed for two of these codes
    // to be equal. The value is nonzero because a code of 0 tests as no error.
    static const ReadErrorCategory category;
    return {1, category};
}

// `inner` is kept as a bare pointer, so the source must outlive the reader.
ThrottledReader::ThrottledReader(ByteReader& inner, SleepRoutine sleep, ThrottleHandle throttle) noexcept
    : inner_(&inner), sleep_(std::move(sleep)), throttle_(std::move(throttle)) {}

ThrottledReader ThrottledReader::for_this_thread(ByteReader& inner, SleepRoutine sleep) {
    // The handle is copied now: binding the thread to another throttle later does not change this
    // reader.
    return ThrottledReader(inner, std::move(sleep), thread_throttle());
}

std::expected<std::size_t, std::error_code> ThrottledReader::read(std::span<std::byte> buffer) {
    if (!throttle_) return inner_->read(buffer);
    // A larger buffer is cut to `throttled_read_max`, so a short read says nothing about the end
    // of the source.
    auto got = inner_->read(buffer.first(std::min(buffer.size(), throttled_read_max)));
    if (!got || *got == 0) return got;
    // The lock is released before the sleep: other transfers go on meanwhile.
    const auto wait = throttle_->take_download(*got);
    if (wait > std::chrono::nanoseconds::zero()) sleep_(wait);
    return got;
}

std::expected<void, std::error_code> ThrottledReader::read_exact(std::span<std::byte> buffer) {
    while (!buffer.empty()) {
        auto got = read(buffer);
        if (!got) {
            // An interrupted read is tried again with the same remaining span. Any other error
            // ends the call, with the earlier pieces already in the caller's buffer.
            if (got.error() == std::errc::interrupted) continue;
            return std::unexpected(got.error());
        }
        if (*got == 0) return std::unexpected(unexpected_eof_error());
        buffer = buffer.subspan(*got);
    }
    return {};
}

std::expected<std::size_t, std::error_code> ThrottledReader::read_to_end(std::string& out, std::uint64_t limit) {
    // Bytes are read into `out`'s spare room, never through a buffer of
    // their own: a caller that reserved room for the whole body (its
    // declared length and one byte) copies nothing and grows nothing.
    // Each read is offered at least 64 KiB (or what is left of the limit).
    constexpr std::size_t least_room = 65536;
    std::size_t appended = 0;
    // Reaching the limit ends the loop without asking whether the source has more.
    while (appended < limit) {
        const std::uint64_t left = limit - appended;
        // With 100000 bytes in a capacity of 131072, the spare 31072 are too few and room for
        // another 131072 is reserved, if the limit leaves that much. Growing by at least the
        // present capacity keeps repeated copying in proportion to the body's size.
        if (out.capacity() - out.size() < std::min<std::uint64_t>(left, least_room)) {
            const std::size_t grow = std::max(out.capacity(), least_room);
            out.reserve(out.size() + static_cast<std::size_t>(std::min<std::uint64_t>(left, grow)));
        }
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, out.capacity() - out.size()));
        const std::size_t before = out.size();
        std::expected<std::size_t, std::error_code> got = 0;
        // The returned length decides what stays: after a failure it is `before`, so the earlier
        // bytes survive and the unused room is cut off. `want` fits the spare capacity, so nothing
        // is reallocated here. The standard does not let this callback throw, which binds the
        // inner reader and the sleep routine too.
        out.resize_and_overwrite(before + want, [&](char* data, std::size_t) {
            got = read(std::span(reinterpret_cast<std::byte*>(data) + before, want));
            return before + (got ? *got : 0);
        });
        if (!got) {
            if (got.error() == std::errc::interrupted) continue;
            return std::unexpected(got.error());
        }
        if (*got == 0) break;
        appended += *got;
    }
    return appended;
}

DownloadPacer::DownloadPacer(SleepRoutine sleep, ThrottleHandle throttle) noexcept
    : sleep_(std::move(sleep)), throttle_(std::move(throttle)) {}

DownloadPacer DownloadPacer::for_this_thread(SleepRoutine sleep) {
    return DownloadPacer(std::move(sleep), thread_throttle());
}

void DownloadPacer::received(std::size_t n) {
    if (!throttle_) return;
    // A piece of 40000 bytes is counted as 16384, 16384 and 7232, which gives several short sleeps
    // in place of one long one.
    while (n > 0) {
        const std::size_t step = std::min(n, throttled_read_max);
        const auto wait = throttle_->take_download(step);
        if (wait > std::chrono::nanoseconds::zero()) sleep_(wait);
        n -= step;
    }
}

}  // namespace tolvek
