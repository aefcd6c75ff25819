// Throttled downloads from a loopback server under caps of 1, 10 and 100 Mbps.
//
// A local server writes bytes as fast as the socket takes them; the client
// reads them through the process's throttle on the real clock with the real
// sleep. The first second's worth passes unpaced (the bucket starts full), so
// the measured window starts once that allowance is spent, and then runs 5 s.
//
// Counters:
//   rate_over_cap  bytes in the window / (cap × 5 s); the goal is 1 ± 0.05
//   slice_min/max  the same ratio over each 1 s slice of the window
//   max_gap_steps  the longest pause between two reads, in units of one
//                  16 KiB read's worth of time at the cap (a burst-then-stall
//                  pattern shows as a large number; smooth pacing stays near 1)
//   allowance_MB   what passed before the first pause (one second's worth)
//
// Two ways of feeding the throttle: "reader" pulls through ThrottledReader
// (which asks for at most 16 KiB a read); "pacer" receives pieces of up to
// 16 KiB, as libcurl's write callback delivers them by default, and counts
// them with DownloadPacer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bandwidth.hpp"

namespace tolvek {
namespace {

using Clock = std::chrono::steady_clock;

// Serves one connection with an endless stream of bytes until the client goes.
class LoopbackSource {
public:
    LoopbackSource() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        port_ = ntohs(address.sin_port);
        server_ = std::thread([this] { serve(); });
    }
    ~LoopbackSource() {
        server_.join();
        ::close(listener_);
    }

    int connect() const {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
        return fd;
    }

private:
    void serve() {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::vector<char> block(1 << 16, 'x');
        for (;;) {
            ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
        }
        ::close(fd);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread server_;
};

class SocketReader final : public ByteReader {
public:
    explicit SocketReader(int fd) : fd_(fd) {}
    std::expected<std::size_t, std::error_code> read(std::span<std::byte> buffer) override {
        for (;;) {
            ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
        }
    }

private:
    int fd_;
};

struct Measurement {
    double rate_over_cap = 0;
    double slice_min = 0;
    double slice_max = 0;
    double max_gap_steps = 0;
    double allowance_mb = 0;
};

enum class Feed { Reader, Pacer };

Measurement download(std::uint32_t cap_mbps, Feed feed) {
    constexpr auto window = std::chrono::seconds(5);
    const double rate = static_cast<double>(cap_mbps) * static_cast<double>(bytes_per_second_per_mbps);

    auto throttle = std::make_shared<BandwidthThrottle>();
    BandwidthLimits limits;
    limits.download_mbps = cap_mbps;
    throttle->apply(limits);
    install_thread_throttle(throttle);

    LoopbackSource source;
    int fd = source.connect();
    SocketReader socket(fd);

    // Each sleep is seen through the sleep routine: the window opens after the
    // first one, when the initial allowance is spent.
    std::uint64_t received = 0;
    std::uint64_t allowance = 0;
    bool paced = false;
    auto sleep = [&](std::chrono::nanoseconds d) {
        if (!paced) {
            paced = true;
            allowance = received;
        }
        sleep_for_real(d);
    };
    ThrottledReader reader = ThrottledReader::for_this_thread(socket, sleep);
    DownloadPacer pacer = DownloadPacer::for_this_thread(sleep);

    std::vector<std::pair<Clock::time_point, std::uint64_t>> marks;  // after each read, in the window
    std::vector<std::byte> buffer(1 << 16);
    Clock::time_point start{};
    for (;;) {
        std::size_t n = 0;
        if (feed == Feed::Reader) {
            auto got = reader.read(buffer);
            if (!got || *got == 0) break;
            n = *got;
            received += n;
        } else {
            auto got = socket.read(std::span(buffer).first(throttled_read_max));
            if (!got || *got == 0) break;
            n = *got;
            received += n;
            pacer.received(n);
        }
        const auto now = Clock::now();
        if (paced && marks.empty()) {
            start = now;
            marks.emplace_back(now, 0);
            continue;
        }
        if (!marks.empty()) {
            marks.emplace_back(now, marks.back().second + n);
            if (now - start >= window) break;
        }
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    install_thread_throttle(nullptr);

    Measurement m;
    m.allowance_mb = static_cast<double>(allowance) / 1e6;
    if (marks.size() < 2) return m;
    auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    const double elapsed = seconds(marks.back().first - start);
    m.rate_over_cap = static_cast<double>(marks.back().second) / elapsed / rate;

    const double step = static_cast<double>(throttled_read_max) / rate;
    double max_gap = 0;
    for (std::size_t k = 1; k < marks.size(); ++k)
        max_gap = std::max(max_gap, seconds(marks[k].first - marks[k - 1].first));
    m.max_gap_steps = max_gap / step;

    // Bytes per 1 s slice: the count at the first mark past each boundary.
    m.slice_min = 1e300;
    m.slice_max = 0;
    std::uint64_t slice_start_bytes = 0;
    std::size_t k = 0;
    for (int slice = 1; slice <= 5; ++slice) {
        const auto boundary = start + std::chrono::seconds(slice);
        while (k + 1 < marks.size() && marks[k].first < boundary) ++k;
        const double slice_seconds = seconds(marks[k].first - (start + std::chrono::seconds(slice - 1)));
        const double ratio = static_cast<double>(marks[k].second - slice_start_bytes) / slice_seconds / rate;
        m.slice_min = std::min(m.slice_min, ratio);
        m.slice_max = std::max(m.slice_max, ratio);
        slice_start_bytes = marks[k].second;
    }
    return m;
}

void BM_ThrottledLoopbackDownload(benchmark::State& state, Feed feed) {
    const auto cap = static_cast<std::uint32_t>(state.range(0));
    Measurement m;
    for (auto _ : state) m = download(cap, feed);
    state.counters["cap_mbps"] = static_cast<double>(cap);
    state.counters["rate_over_cap"] = m.rate_over_cap;
    state.counters["slice_min"] = m.slice_min;
    state.counters["slice_max"] = m.slice_max;
    state.counters["max_gap_steps"] = m.max_gap_steps;
    state.counters["allowance_MB"] = m.allowance_mb;
    if (m.rate_over_cap < 0.95 || m.rate_over_cap > 1.05) state.SetLabel("OUTSIDE +-5%");
}

BENCHMARK_CAPTURE(BM_ThrottledLoopbackDownload, reader, Feed::Reader)
    ->Arg(1)->Arg(10)->Arg(100)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ThrottledLoopbackDownload, pacer, Feed::Pacer)
    ->Arg(1)->Arg(10)->Arg(100)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tolvek
