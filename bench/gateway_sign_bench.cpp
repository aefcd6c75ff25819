// The cost of signing one gateway request: the canonical text (SHA-256 of
// the body) and the Ed25519 signature, for bodies of 100 B, 16 KiB and 1 MiB;
// and of taking a request timestamp.
#include <benchmark/benchmark.h>

#include <string>

#include "gateway.hpp"

namespace {

tolvek::Ed25519Seed seed() {
    tolvek::Ed25519Seed s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 3 + 1);
    return s;
}

void BM_SignRequest(benchmark::State& state) {
    tolvek::NodeSigningKey key(seed());
    std::string body(static_cast<std::size_t>(state.range(0)), 'x');
    tolvek::u128 timestamp = 1'700'000'000'000;
    for (auto _ : state) {
        auto signature = tolvek::sign_request(key, "POST", "/v1/node-gateway/tasks/t-42/result",
                                              tolvek::as_bytes(body), ++timestamp);
        benchmark::DoNotOptimize(signature);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SignRequest)->Arg(100)->Arg(16 * 1024)->Arg(1024 * 1024);

void BM_NextRequestTimestamp(benchmark::State& state) {
    tolvek::NodeSigningKey key(seed());
    for (auto _ : state) benchmark::DoNotOptimize(tolvek::next_request_timestamp(key));
}
BENCHMARK(BM_NextRequestTimestamp);

}  // namespace
