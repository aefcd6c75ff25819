// Reply bodies over loopback: the 1 MiB snapshot fetch (`throttled_get`,
// the path a task's snapshot takes) against curl fetching the same reply
// from the same server, and a large download under a 1000 Mbps cap.
//
// The server sends each reply from memory with its Content-Length and closes
// the connection, so every fetch opens one, for the node and curl alike.
// curl's figure is its own transfer time (`-w %{time_total}`), without the
// start of its process. Goal: the node within 2x of curl.
//
// The capped download reads 250 MB through the process's bucket at
// 1000 Mbps: the first second's worth, and what refills the bucket until it
// is spent, passes unpaced (the bucket starts full); the rate counts what
// came after the first pause over the time since. Goal: rate_over_cap within
// 1 +- 0.05.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bandwidth.hpp"
#include "child_process.hpp"
#include "download.hpp"
#include "loopback_bench.hpp"
#include "snapshot_fetch.hpp"

namespace tolvek {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t capped_body = 250'000'000;

// Answers GET /snapshot with 1 MiB and GET /large with `capped_body` bytes.
class BodyServer {
public:
    BodyServer() : block_(SNAPSHOT_MAX_BYTES, '7'), server_([this](int client, std::string_view head) { answer(client, head); }) {}
    std::string url(const char* path) const { return server_.url(path); }

private:
    void answer(int client, std::string_view head) const {
        const std::uint64_t size = head.starts_with("GET /large ") ? capped_body : block_.size();
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(size) + "\r\nConnection: close\r\n\r\n";
        bool ok = ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL) > 0;
        for (std::uint64_t sent = 0; ok && sent < size;) {
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size - sent, block_.size()));
            ssize_t n = ::send(client, block_.data(), piece, MSG_NOSIGNAL);
            ok = n > 0;
            if (ok) sent += static_cast<std::uint64_t>(n);
        }
    }

    std::string block_;
    bench::LoopbackServer server_;
};

BodyServer& server() {
    static BodyServer s;
    return s;
}

void BM_SnapshotFetchNode(benchmark::State& state) {
    const std::string url = server().url("/snapshot");
    install_thread_throttle(nullptr);
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto body = throttled_get(url, SNAPSHOT_MAX_BYTES);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        if (!body || body->size() != SNAPSHOT_MAX_BYTES) {
            state.SkipWithError("the fetch failed");
            return;
        }
        benchmark::DoNotOptimize(body);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SNAPSHOT_MAX_BYTES));
}

void BM_SnapshotFetchCurl(benchmark::State& state) {
    const std::string url = server().url("/snapshot");
    for (auto _ : state) {
        auto r = run_child("curl", {"-s", "-o", "/dev/null", "-H", "accept: application/json", "-w", "%{time_total}", url},
                           ChildOptions{.in = ChildStream::Null, .out = ChildStream::Capture, .err = ChildStream::Null,
                                        .search_path = true});
        double seconds = 0;
        if (!r || r->signaled || r->status != 0 ||
            std::from_chars(r->out.data(), r->out.data() + r->out.size(), seconds).ec != std::errc{}) {
            state.SkipWithError("curl failed");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SNAPSHOT_MAX_BYTES));
}

void BM_CappedDownload1000Mbps(benchmark::State& state) {
    const std::string url = server().url("/large");
    const double rate = 1000.0 * static_cast<double>(bytes_per_second_per_mbps);
    double rate_over_cap = 0;
    for (auto _ : state) {
        auto throttle = std::make_shared<BandwidthThrottle>();
        const auto applied = Clock::now();
        throttle->apply(BandwidthLimits{.download_mbps = 1000, .upload_mbps = std::nullopt});
        install_thread_throttle(throttle);
        std::optional<Clock::time_point> first_pause;
        auto sleep = [&](std::chrono::nanoseconds d) {
            if (!first_pause) first_pause = Clock::now();
            sleep_for_real(d);
        };
        const auto started = Clock::now();
        auto body = throttled_get(url, capped_body, sleep);
        const auto end = Clock::now();
        install_thread_throttle(nullptr);
        if (!body || body->size() != capped_body) {
            state.SkipWithError(message(body.error()).c_str());
            return;
        }
        if (!first_pause) {
            // Never ahead of the cap: the download itself is slower.
            rate_over_cap = static_cast<double>(capped_body) / std::chrono::duration<double>(end - started).count() / rate;
            continue;
        }
        // At the first pause the bucket is empty: what came before it is
        // the full bucket and what refilled it since the caps were applied;
        // what came after it came at the cap's pace.
        const double before = rate * (1.0 + std::chrono::duration<double>(*first_pause - applied).count());
        const double after = static_cast<double>(capped_body) - before;
        rate_over_cap = after / std::chrono::duration<double>(end - *first_pause).count() / rate;
    }
    state.counters["rate_over_cap"] = rate_over_cap;
    if (rate_over_cap < 0.95 || rate_over_cap > 1.05) state.SetLabel("OUTSIDE +-5%");
}

BENCHMARK(BM_SnapshotFetchNode)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotFetchCurl)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CappedDownload1000Mbps)->Iterations(2)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tolvek

int main(int argc, char** argv) {
    tolvek::bench::Recorder recorder;
    if (!tolvek::bench::run_benchmarks(argc, argv, recorder)) return 1;
    const double node = recorder.find("BM_SnapshotFetchNode");
    const double curl = recorder.find("BM_SnapshotFetchCurl");
    if (node > 0 && curl > 0)
        std::printf("\n1 MiB snapshot fetch: node %.3f ms, curl %.3f ms: %.2fx curl's time (goal <= 2x)%s\n", node, curl,
                    node / curl, node / curl <= 2.0 ? "" : "  (above goal)");
    return 0;
}
