// Reading a lease grant of about 1 MiB (many tickets with nested params):
// the node's one-pass record reader next to nlohmann::json parsing the same
// bytes into a tree.
#include <benchmark/benchmark.h>

#include <string>

#include "json.hpp"
#include "tickets.hpp"

namespace {

struct Grant {
    std::vector<tolvek::TaskTicket> tickets;
    std::vector<tolvek::VerificationTicket> verifications;
    std::vector<tolvek::LivenessChallenge> liveness;
};

}  // namespace

template <> struct tolvek::json::record<Grant> {
    static constexpr std::string_view name = "Grant";
    static constexpr auto members = std::to_array<Member<Grant>>({
        field<&Grant::tickets>("tickets", Presence::Default),
        field<&Grant::verifications>("verifications", Presence::Default),
        field<&Grant::liveness>("liveness", Presence::Default),
    });
};

namespace {

std::string make_grant() {
    std::string doc = R"({"server_time":"2026-12-17T03:18:28Z","unused":{"a":[1,2,3]},"tickets":[)";
    for (int i = 0; doc.size() < (1u << 20); ++i) {
        if (i) doc += ',';
        std::string n = std::to_string(i);
        doc += R"({"lease_id":"lease-)" + n + R"(","task_id":"task-)" + n +
               R"(","task":"T-CORE@1","package":{"name":"t-core","version":"1.0.0","sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},)"
               R"("input":{"url":"https://snapshots.example/s/)" + n +
               R"(.json","snapshot_hash":"2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae"},)"
               R"("params":{"symbol":"BTC-USD","interval":"1h","windows":[5,13,21,55],"thresholds":{"rsi_low":30.5,"rsi_high":70.25,"flags":[true,false,null]}},)"
               R"("deadline":"2026-12-17T03:28:28Z","check":"exact_hash","jobtime_unit_s":60})";
    }
    doc += R"(],"verifications":[],"liveness":[]})";
    return doc;
}

const std::string& grant() {
    static const std::string doc = make_grant();
    return doc;
}

void BM_RecordReader(benchmark::State& state) {
    const std::string& doc = grant();
    for (auto _ : state) {
        auto g = tolvek::json::read_document<Grant>(doc);
        if (!g) state.SkipWithError(g.error().text().c_str());
        benchmark::DoNotOptimize(g);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_RecordReader)->Unit(benchmark::kMillisecond);

void BM_NlohmannTree(benchmark::State& state) {
    const std::string& doc = grant();
    for (auto _ : state) {
        auto j = nlohmann::json::parse(doc);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_NlohmannTree)->Unit(benchmark::kMillisecond);

}  // namespace
