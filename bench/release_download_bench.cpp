// Fetching a 256 MiB release over loopback with both of its digests
// (SHA-256 for the release record, BLAKE2b-512 for the signature), against
// the same work done by the system's tools: "curl -o" alone, and "curl -o"
// followed by "sha256sum" and "b2sum" of the file.
//
// A small server on 127.0.0.1 sends the file with sendfile, so the server
// costs the same for every contender. Goals: the node's fetch with digests
// at least as fast as curl plus the two digest tools, and at least 0.8× the
// rate of curl alone (the digests run on threads of their own while the
// bytes are received and written). The ratios are printed at the end.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "child_process.hpp"
#include "loopback_bench.hpp"
#include "crypto.hpp"
#include "minisign.hpp"
#include "resumable_transfer.hpp"
#include "unique_fd.hpp"

namespace tolvek {
namespace {

constexpr std::uint64_t release_size = 256ull << 20;

std::string scratch_folder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolvek-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
}

// Serves one file to every GET, one connection at a time, until stopped.
class FileServer {
public:
    explicit FileServer(std::string file)
        : file_(std::move(file)), server_([this](int client, std::string_view) { send_file(client); }) {}
    std::string url() const { return server_.url("/tolvek-node_9.9.9_amd64.deb"); }

private:
    void send_file(int client) const {
        int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        ::fstat(fd, &st);
        std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(st.st_size) + "\r\nConnection: close\r\n\r\n";
        if (write_all(client, reply)) {
            ::close(fd);
            return;
        }
        off_t offset = 0;
        while (offset < st.st_size)
            if (::sendfile(client, fd, &offset, static_cast<std::size_t>(st.st_size - offset)) <= 0) break;
        ::close(fd);
    }

    std::string file_;
    bench::LoopbackServer server_;
};

struct Setup {
    std::string folder = scratch_folder();
    std::string release = folder + "/release.deb";
    std::string out = folder + "/out.deb";
    FileServer* server = nullptr;
    Setup() {
        int fd = ::open(release.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::vector<std::uint8_t> chunk(1 << 20);
        std::uint32_t x = 1;
        for (std::uint64_t written = 0; written < release_size; written += chunk.size()) {
            for (auto& b : chunk) b = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
            const auto error =
                write_all(fd, std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
            if (error) {
                std::fprintf(stderr, "release_download_bench: cannot write the release file: %s\n",
                             error.message().c_str());
                std::exit(1);
            }
        }
        ::close(fd);
        server = new FileServer(release);
    }
    ~Setup() {
        delete server;
        ::unlink(release.c_str());
        ::unlink(out.c_str());
        ::rmdir(folder.c_str());
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void run_tool(benchmark::State& state, const std::string& program, const std::vector<std::string>& args) {
    auto r = run_child(program, args,
                       ChildOptions{.in = ChildStream::Null, .out = ChildStream::Null, .err = ChildStream::Null,
                                    .search_path = true});
    if (!r || r->signaled || r->status != 0) state.SkipWithError((program + " failed").c_str());
}

void BM_NodeFetchWithDigests(benchmark::State& state) {
    Setup& s = setup();
    // A key and a signature only to drive the signature's digest; finishing
    // it (two Ed25519 checks) is not what is measured.
    MinisignPublicKey key;
    MinisignSignature signature;
    signature.prehashed = true;
    DownloadLimits limits;
    for (auto _ : state) {
        int fd = ::open(s.out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        MinisignStream stream(key, signature);
        auto sha = download_resumable(
            s.server->url(), fd, 0, limits, release_size, [&](std::span<const std::uint8_t> b) { stream.update(b); },
            nullptr);
        ::close(fd);
        if (!sha) state.SkipWithError(message(sha.error()).c_str());
        benchmark::DoNotOptimize(stream.finish());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * release_size));
}

void BM_CurlThenSha256sumAndB2sum(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        run_tool(state, "curl", {"-s", "-o", s.out, s.server->url()});
        run_tool(state, "sha256sum", {s.out});
        run_tool(state, "b2sum", {s.out});
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * release_size));
}

void BM_CurlOnly(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) run_tool(state, "curl", {"-s", "-o", s.out, s.server->url()});
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * release_size));
}

BENCHMARK(BM_NodeFetchWithDigests)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_CurlThenSha256sumAndB2sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_CurlOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace
}  // namespace tolvek

int main(int argc, char** argv) {
    tolvek::bench::Recorder recorder;
    if (!tolvek::bench::run_benchmarks(argc, argv, recorder)) return 1;
    const double node = recorder.find("BM_NodeFetchWithDigests");
    const double tools = recorder.find("BM_CurlThenSha256sumAndB2sum");
    const double curl = recorder.find("BM_CurlOnly");
    if (node > 0 && curl > 0)
        std::printf("\nnode with both digests: %.2fx the rate of curl -o (goal >= 0.8)%s\n", curl / node,
                    curl / node >= 0.8 ? "" : "  (below goal)");
    if (node > 0 && tools > 0)
        std::printf("node with both digests: %.2fx the rate of curl + sha256sum + b2sum (goal >= 1)\n", tools / node);
    return 0;
}
