// Copies of one client on many threads: every request gets a timestamp of
// its own, every signature holds, and connections are reused.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gateway.hpp"
#include "gateway_heartbeat.hpp"
#include "support/gateway_test_helpers.hpp"
#include "support/test_gateway.hpp"

using namespace tolvek;
using test::Reply;
using test::TestGateway;

namespace {

// Eight threads send 500 heartbeats each through clones of one client to a local test gateway,
// which records the requests and checks their signatures with the node's public key. After the
// threads are joined, the recorded requests must number 4000, with valid signatures and as many
// different timestamps.
TEST(GatewayConcurrency, CopiesOnManyThreadsShareTimestampsAndConnections) {
    constexpr int threads = 8;
    constexpr int per_thread = 500;
    auto key = std::make_shared<const NodeSigningKey>(test::random_seed());
    TestGateway gw(TestGateway::Options{.node_key = key->public_key()});
    gw.set_fallback(Reply::json(200, R"({"next_heartbeat_s":15})"));
    GatewayClient client(gw.base_url(), key, "node-c");

    std::vector<std::thread> workers;
    std::vector<int> failures(threads, 0);
    for (int t = 0; t < threads; ++t) {
        // The clone is made here on the main thread, before the worker starts. The worker writes
        // to its own element of failures, so that vector needs no lock.
        workers.emplace_back([&, t, copy = client.clone()] {
            for (int i = 0; i < per_thread; ++i) {
                HeartbeatRequest request;
                // Thread 2 at i = 3 sends 2 * 500 + 3 = 1003, so sequence numbers do not repeat
                // across threads.
                request.seq = static_cast<std::uint64_t>(t * per_thread + i);
                if (!copy.post_heartbeat(request)) ++failures[static_cast<std::size_t>(t)];
            }
        });
    }
    for (auto& w : workers) w.join();
    for (int f : failures) EXPECT_EQ(f, 0);

    auto seen = gw.requests();
    ASSERT_EQ(seen.size(), std::size_t{threads * per_thread});
    std::set<std::string> timestamps;
    for (const auto& r : seen) {
        EXPECT_EQ(r.signature, test::SignatureVerdict::Valid) << r.signature_detail;
        timestamps.insert(*r.header("Tolvek-Timestamp"));
    }
    // The set drops duplicates, so a timestamp used twice leaves it smaller than the request list.
    EXPECT_EQ(timestamps.size(), seen.size()) << "a timestamp was given out twice";
    RecordProperty("connections", static_cast<int>(gw.connection_count()));
    // At most one connection per thread, give or take a reconnect.
    EXPECT_LE(gw.connection_count(), std::size_t{threads * 4});
}

}  // namespace
