// The network probe: its reply record, the interval table, the probe over
// IPv4 and IPv6 against loopback test gateways (127.0.0.1, [::1], and a
// "localhost" that answers on both), the family resolver, and the schedule
// with its thread, which ends by itself and never holds up the process's
// end.
#include "net_probe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/gateway_test_helpers.hpp"
#include "support/test_gateway.hpp"
#include "thread_name.hpp"

using namespace tolvek;
using namespace std::chrono_literals;
using test::Reply;
using test::SignatureVerdict;
using test::TestGateway;

namespace {

const std::string probe_path = "/v1/node-gateway/net-probe";

// Both members are written as plain numbers, so cases that need a null, a missing or an
// out-of-range member spell out their JSON by hand.
Reply answer(std::uint64_t next_probe_s, int family) {
    return Reply::json(200, R"({"ip_family":)" + std::to_string(family) + R"(,"next_probe_s":)" +
                                std::to_string(next_probe_s) + "}");
}

// The gateway and the client must come from the same Node: the gateway checks signatures with the
// public half of the key that the client signs with. A second Node has another random seed, and
// its requests would not verify here.
struct Node {
    // Shared with the clients rather than held by value. The thread test further down reads the
    // use count of this pointer to learn when a probe thread has dropped its copy of the client.
    std::shared_ptr<const NodeSigningKey> key = std::make_shared<const NodeSigningKey>(test::random_seed());
    TestGateway::Options options(TestGateway::Family family) const {
        return TestGateway::Options{.family = family, .node_key = key->public_key()};
    }
    GatewayClient client(const std::string& base_url) const { return GatewayClient(base_url, key, "node-1"); }
};

// "localhost" answering on 127.0.0.1 and on [::1] at one port: a test
// gateway for each family, and a name lookup that gives both addresses.
struct DualStackGateway {
    std::unique_ptr<TestGateway> ipv4;
    std::unique_ptr<TestGateway> ipv6;

    // The IPv6 gateway gets its port first and the IPv4 one is then asked for the same number;
    // equal ports are the sign of success. On a retry the new gateway is built before the
    // assignment destroys the old one, so the port that just failed is still taken and a different
    // one comes up.
    explicit DualStackGateway(const Node& node) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            ipv6 = std::make_unique<TestGateway>(node.options(TestGateway::Family::Ipv6));
            auto options = node.options(TestGateway::Family::Ipv4);
            options.port = ipv6->port();
            ipv4 = std::make_unique<TestGateway>(options);
            if (ipv4->port() == ipv6->port()) return;
        }
        // A fatal assertion cannot be used in a constructor, so this only records the failure.
        // Both pointers are set by then, and the test goes on with gateways on different ports.
        ADD_FAILURE() << "no port free on both 127.0.0.1 and ::1";
    }
    std::string base_url() const { return "http://localhost:" + std::to_string(ipv6->port()); }
    // Both addresses are returned whatever family is being probed; narrowing them to one is left
    // to the code under test. Any other host is an error, so a probe that asked for the wrong name
    // would fail instead of reaching a gateway.
    static http::Resolver lookup() {
        return [](std::string_view host, std::uint16_t) -> std::expected<std::vector<std::string>, std::string> {
            if (host != "localhost") return std::unexpected("unknown host " + std::string(host));
            return std::vector<std::string>{"127.0.0.1", "::1"};
        };
    }
};

// Waits (without a deadline that a slow machine could miss) until the
// condition holds; gives up after a minute.
template <class Condition>
bool eventually(Condition condition) {
    // The sleeps add up to at least 60 s, and to more on a loaded machine, since each may last
    // longer than asked.
    for (int i = 0; i < 60'000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(1ms);
    }
    // One more look after the last sleep, for a condition that came true during it.
    return condition();
}

// Only the status differs between the errors made here, so the interval cases that use them can
// depend on nothing else in the reply.
GatewayError http_error(std::uint16_t status) { return GatewayError{GatewayError::Http{std::nullopt, "", "", status}}; }
GatewayError transport_error() { return GatewayError{GatewayError::Unreachable{"connection refused"}}; }

// ---- the reply ---------------------------------------------------------------------------------------

TEST(NetProbeAckRecord, ReadsByTheRecordRules) {
    struct Case {
        std::string text;
        std::optional<std::uint8_t> ip_family;
        std::uint64_t next_probe_s;
    };
    // In the object form `ip_family` may be absent or null and unknown members are skipped,
    // however deeply nested. In the array form the position decides: `[4,120]` is family 4 and 120
    // s. The last case is the largest 64-bit value, which must be read exactly; bringing it into
    // range is the job of the interval function, not of the reader.
    const std::vector<Case> read = {
        {R"({"ip_family":6,"next_probe_s":900})", 6, 900},
        {R"({"next_probe_s":120})", std::nullopt, 120},
        {R"({"next_probe_s":0,"ip_family":null,"note":{"x":[1]}})", std::nullopt, 0},
        {R"([4,120])", 4, 120},
        {R"([null,18446744073709551615])", std::nullopt, 18446744073709551615ull},
    };
    for (const auto& c : read) {
        auto ack = json::read_document<NetProbeAck>(c.text);
        ASSERT_TRUE(ack.has_value()) << c.text << ": " << ack.error().text();
        EXPECT_EQ(ack->ip_family, c.ip_family) << c.text;
        EXPECT_EQ(ack->next_probe_s, c.next_probe_s) << c.text;
    }
    // The 1 in "invalid length 1" is not the array's size, as `[120]` and `[]` both give it; it
    // fits the index of the required second element. A family of 300 is refused because it does
    // not fit in 8 bits, and that makes the whole reply unreadable instead of just leaving the
    // family out.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"([120])", "invalid length 1, expected struct NetProbeAck with 2 elements"},
        {R"([])", "invalid length 1, expected struct NetProbeAck with 2 elements"},
        {R"({"ip_family":4})", "missing field `next_probe_s`"},
        {R"({"ip_family":300,"next_probe_s":120})", "invalid value"},
        {R"({"next_probe_s":-1})", "invalid value"},
        {R"({"next_probe_s":1.5})", "invalid type"},
        {R"({"next_probe_s":1,"next_probe_s":2})", "duplicate field `next_probe_s`"},
        {R"([4,120,1])", ""},
    };
    for (const auto& [text, start] : refused) {
        auto ack = json::read_document<NetProbeAck>(text);
        ASSERT_FALSE(ack.has_value()) << text;
        // Only the start of the message is compared, so a case can say "invalid value" without the
        // details that follow it.
        EXPECT_TRUE(ack.error().message.starts_with(start)) << text << ": " << ack.error().text();
    }
}

// ---- the interval ---------------------------------------------------------------------------------------

TEST(NextProbeInterval, FollowsTheTable) {
    using Outcome = std::expected<NetProbeAck, GatewayError>;
    // The answers carry no family, so the outcome can only depend on which of the two arguments
    // holds them.
    auto ok = [](std::uint64_t s) { return Outcome(NetProbeAck{std::nullopt, s}); };
    auto fail = [](GatewayError e) { return Outcome(std::unexpected(std::move(e))); };
    const GatewayError unreadable{GatewayError::Unreadable{"unreadable JSON: missing field `next_probe_s`"}};
    struct Case {
        const char* what;
        Outcome ipv4;
        Outcome ipv6;
        std::uint64_t interval;
    };
    // An IPv6 answer is used if there is one, else the IPv4 answer, and the chosen value is held
    // between 60 and 3600. So 1 over IPv4 with 3600 over IPv6 gives 3600, and 0 over IPv4 gives 60
    // even though IPv6 got a 404. Without an answer, one 404 on either side is enough for 3600;
    // every other pair of failures here gives 600.
    const std::vector<Case> cases = {
        {"0 is raised to 60", fail(transport_error()), ok(0), 60},
        {"100000 is cut to 3600", fail(transport_error()), ok(100000), 3600},
        {"61 stays", fail(transport_error()), ok(61), 61},
        {"3600 stays", ok(1), ok(3600), 3600},
        {"IPv6 wins over IPv4", ok(120), ok(900), 900},
        {"IPv4 alone", ok(120), fail(transport_error()), 120},
        {"IPv4 alone, 0", ok(0), fail(http_error(404)), 60},
        {"IPv4 alone, huge", ok(18446744073709551615ull), fail(unreadable), 3600},
        {"both 404", fail(http_error(404)), fail(http_error(404)), 3600},
        {"404 and transport", fail(http_error(404)), fail(transport_error()), 3600},
        {"transport and 404", fail(transport_error()), fail(http_error(404)), 3600},
        {"404 and unreadable", fail(unreadable), fail(http_error(404)), 3600},
        {"both transport", fail(transport_error()), fail(transport_error()), 600},
        {"both unreadable", fail(unreadable), fail(unreadable), 600},
        {"other refusals", fail(http_error(500)), fail(http_error(410)), 600},
    };
    for (const auto& c : cases) EXPECT_EQ(next_probe_interval(c.ipv4, c.ipv6), c.interval) << c.what;
}

// ---- the probe against loopback gateways -------------------------------------------------------------------

TEST(NetProbeRequest, IsASignedEmptyObjectOnAnAgentOfItsOwn) {
    Node node;
    TestGateway gw(node.options(TestGateway::Family::Ipv4));
    gw.queue("POST", probe_path, answer(120, 4));
    // The base URL is given with a slash at its end, yet the target checked below must come out
    // without a doubled one.
    GatewayClient client = node.client(gw.base_url() + "/");

    auto ack = client.post_net_probe(AddressFamily::Ipv4, 8s);
    ASSERT_TRUE(ack.has_value()) << message(ack.error());
    EXPECT_EQ(ack->ip_family, std::uint8_t{4});
    EXPECT_EQ(ack->next_probe_s, 120u);

    auto seen = gw.requests();
    // Fatal, because `seen[0]` on an empty vector would be undefined behaviour.
    ASSERT_EQ(seen.size(), 1u);
    const auto& r = seen[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, probe_path);
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(r.signature, SignatureVerdict::Valid) << r.signature_detail;
    EXPECT_EQ(*r.header("Tolvek-Node-Id"), "node-1");
    EXPECT_EQ(*r.header("content-type"), "application/json");
    EXPECT_EQ(*r.header("accept"), "application/json");
    EXPECT_EQ(*r.header("user-agent"), "tolvek-node/2.1.0");

    // The client's own requests and the probe's take increasing timestamps
    // from one map.
    gw.queue("POST", probe_path, answer(120, 4));
    ASSERT_TRUE(client.post_net_probe(AddressFamily::Ipv4, 8s).has_value());
    seen = gw.requests();
    ASSERT_EQ(seen.size(), 2u);
    // Compared as numbers, since text order breaks when the digit count changes. The comparison is
    // strict: two requests sent within the same clock tick must still carry different timestamps.
    EXPECT_LT(std::stoull(*seen[0].header("Tolvek-Timestamp")), std::stoull(*seen[1].header("Tolvek-Timestamp")));
}

TEST(NetProbeRun, AGatewayOnlyOn127AnswersOverIpv4Only) {
    Node node;
    TestGateway gw(node.options(TestGateway::Family::Ipv4));
    gw.set_fallback(answer(0, 4));
    GatewayClient client = node.client(gw.base_url());

    // The IPv6 probe fails in name resolution, before anything is sent.
    auto over_ipv6 = client.post_net_probe(AddressFamily::Ipv6, 8s);
    ASSERT_FALSE(over_ipv6.has_value());
    const auto* unreachable = std::get_if<GatewayError::Unreachable>(&over_ipv6.error().value);
    ASSERT_NE(unreachable, nullptr) << message(over_ipv6.error());
    EXPECT_NE(unreachable->detail.find("no IPv6 address"), std::string::npos) << unreachable->detail;
    // Zero shows that the failure came before any connection was used, and it makes the count
    // after the full run below meaningful.
    EXPECT_EQ(gw.request_count(), 0u);

    // 0 over IPv4, nothing over IPv6: 60 s.
    EXPECT_EQ(run_net_probe(client), 60u);
    // The run tries both families, but only the IPv4 half finds an address, so exactly one request
    // arrives.
    EXPECT_EQ(gw.request_count(), 1u);
}

TEST(NetProbeRun, AGatewayOnlyOnIpv6LoopbackAnswersOverIpv6Only) {
    Node node;
    TestGateway gw(node.options(TestGateway::Family::Ipv6));
    gw.set_fallback(answer(100000, 6));
    GatewayClient client = node.client(gw.base_url());

    auto over_ipv4 = client.post_net_probe(AddressFamily::Ipv4, 8s);
    ASSERT_FALSE(over_ipv4.has_value());
    EXPECT_NE(message(over_ipv4.error()).find("no IPv4 address"), std::string::npos) << message(over_ipv4.error());

    // The 100000 s from the gateway is cut to 3600. The IPv4 half stops at name resolution both
    // here and in the call above, so the single request counted next is the IPv6 one.
    EXPECT_EQ(run_net_probe(client), 3600u);
    EXPECT_EQ(gw.request_count(), 1u);
}

TEST(NetProbeRun, BothFamiliesOfOneHost) {
    Node node;
    struct Case {
        const char* what;
        std::optional<Reply> ipv4;  // none: that family's gateway is stopped
        std::optional<Reply> ipv6;
        std::uint64_t interval;
    };
    // The replies pass through the real HTTP and JSON path here, unlike in the table test. An
    // unreadable IPv6 reply counts as no answer: with family 300 its 900 s is dropped and the 120
    // s from IPv4 stands. In the array case IPv6 wins with 7200, which is then cut to 3600.
    const std::vector<Case> cases = {
        {"both answered: IPv6 counts", answer(120, 4), answer(900, 6), 900},
        {"IPv4 answered, IPv6 refused", answer(120, 4), Reply::problem(500, "E-X", "x"), 120},
        {"IPv4 answered, IPv6 without next_probe_s", answer(61, 4), Reply::json(200, R"({"ip_family":6})"), 61},
        {"IPv6 with ip_family 300", answer(120, 4), Reply::json(200, R"({"ip_family":300,"next_probe_s":900})"), 120},
        {"array form", Reply::json(200, "[4,120]"), Reply::json(200, "[6,7200]"), 3600},
        {"neither has next_probe_s", Reply::json(200, "{}"), Reply::json(200, "[]"), 600},
        {"both 404", Reply::problem(404, "E-NOT-FOUND", "no"), Reply::problem(404, "", ""), 3600},
        {"404 and no answer", Reply::problem(404, "", ""), std::nullopt, 3600},
        {"no answer and 404", std::nullopt, Reply::problem(404, "", ""), 3600},
        {"no answer on either", std::nullopt, std::nullopt, 600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh gateways for each case, so the request counts below start at zero and a stopped
        // gateway does not carry over.
        DualStackGateway gw(node);
        if (c.ipv4) gw.ipv4->queue("POST", probe_path, *c.ipv4);
        else gw.ipv4->stop();
        if (c.ipv6) gw.ipv6->queue("POST", probe_path, *c.ipv6);
        else gw.ipv6->stop();
        GatewayClient client = node.client(gw.base_url());

        // The lookup is passed in so that "localhost" has both addresses on any machine; the
        // system's own lookup might know only one of them.
        EXPECT_EQ(run_net_probe(client, {.timeout = 8s, .lookup = DualStackGateway::lookup()}), c.interval);
        // One request on each family that listens, and each one signed.
        for (const auto* family : {gw.ipv4.get(), gw.ipv6.get()}) {
            auto seen = family->requests();
            for (const auto& r : seen) EXPECT_EQ(r.signature, SignatureVerdict::Valid) << r.signature_detail;
        }
        // Exactly one request where a gateway listens: a good answer on one family does not cancel
        // the probe on the other, and a refusal or a 404 is not retried.
        EXPECT_EQ(gw.ipv4->request_count(), c.ipv4 ? 1u : 0u);
        EXPECT_EQ(gw.ipv6->request_count(), c.ipv6 ? 1u : 0u);
    }
}

TEST(FamilyResolver, KeepsOneFamilyInTheLookupsOrder) {
    auto lookup = [](std::string_view host, std::uint16_t) -> std::expected<std::vector<std::string>, std::string> {
        if (host == "down") return std::unexpected(std::string("lookup failed: temporary failure"));
        if (host == "v4") return std::vector<std::string>{"10.0.0.2", "10.0.0.1"};
        return std::vector<std::string>{"::2", "10.0.0.1", "fe80::1", "10.0.0.3"};
    };
    // Addresses of the other family are dropped from between the wanted ones, and those that
    // remain keep their order.
    EXPECT_EQ(FamilyResolver(AddressFamily::Ipv4, lookup)("mixed", 443),
              (std::vector<std::string>{"10.0.0.1", "10.0.0.3"}));
    EXPECT_EQ(FamilyResolver(AddressFamily::Ipv6, lookup)("mixed", 443), (std::vector<std::string>{"::2", "fe80::1"}));
    // A lookup that succeeds without an address of the wanted family becomes an error, so the
    // caller does not get an empty list. A lookup that itself fails keeps its own message, as the
    // next check shows.
    EXPECT_EQ(FamilyResolver(AddressFamily::Ipv6, lookup)("v4", 443).error(), "no IPv6 address");
    EXPECT_EQ(FamilyResolver(AddressFamily::Ipv4, lookup)("down", 443).error(), "lookup failed: temporary failure");

    // The system's lookup.
    auto loopback = FamilyResolver(AddressFamily::Ipv4)("localhost", 80);
    ASSERT_TRUE(loopback.has_value()) << loopback.error();
    // Looks for membership instead of an exact list, since a machine may map "localhost" to
    // further IPv4 addresses.
    EXPECT_NE(std::find(loopback->begin(), loopback->end(), "127.0.0.1"), loopback->end());
    EXPECT_EQ(FamilyResolver(AddressFamily::Ipv6)("127.0.0.1", 80).error(), "no IPv6 address");
    EXPECT_EQ(FamilyResolver(AddressFamily::Ipv4)("::1", 80).error(), "no IPv4 address");
    EXPECT_EQ(FamilyResolver(AddressFamily::Ipv6)("::1", 80), (std::vector<std::string>{"::1"}));
}

// ---- the schedule ------------------------------------------------------------------------------------------------

// A probe body that the test lets finish, one run at a time.
struct ControlledRuns {
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    // A count, not a flag, so a release given before its run begins is not lost. Run n goes on
    // once at least n releases were made: with two started and one released, the first may finish
    // and the second still waits.
    int released = 0;
    std::vector<std::string> thread_names;
    std::uint64_t result = 120;

    NetProbeRunner runner() {
        return [this](const GatewayClient& client) {
            std::unique_lock lock(mutex);
            thread_names.push_back(current_thread_kernel_name() + " " + client.node_id());
            // The number is taken under the lock, so each run waits for its own release and no two
            // share one.
            int mine = ++started;
            changed.notify_all();
            // Waiting gives up the mutex, which is what lets `release_one` and `started_count` get
            // in while a run is held.
            changed.wait(lock, [&] { return released >= mine; });
            return result;
        };
    }
    void release_one() {
        std::lock_guard lock(mutex);
        ++released;
        changed.notify_all();
    }
    int started_count() {
        std::lock_guard lock(mutex);
        return started;
    }
};

TEST(NetProbeSchedule, StartsWhenDueAndOnlyWhenNoneRuns) {
    Node node;
    GatewayClient client = node.client("http://127.0.0.1:1");
    ControlledRuns runs;
    // An invented time. The schedule only sees the times handed to `tick`, so the test covers many
    // minutes without sleeping; the base just keeps them clear of the clock's zero.
    const auto t0 = NetProbe::Clock::time_point{} + 1000s;
    // Only the probe body is replaced, so the thread is a real one. Nothing is sent to the
    // client's address, as the body reads just the node id.
    NetProbe probe(t0, {.run = runs.runner()});
    EXPECT_EQ(probe.interval_s(), 600u);
    EXPECT_EQ(probe.next_due(), t0 + 2s);

    probe.tick(client, t0 + 1s);
    EXPECT_FALSE(probe.running());
    probe.tick(client, t0 + 2s);  // the first probe, 2 s after the start
    EXPECT_TRUE(probe.running());
    EXPECT_EQ(probe.next_due(), t0 + 602s);  // from the interval in force
    // `running()` turns true inside `tick`, but the thread may not have reached the body yet, so
    // the start count has to be waited for.
    ASSERT_TRUE(eventually([&] { return runs.started_count() == 1; }));
    runs.release_one();
    ASSERT_TRUE(eventually([&] { return !probe.running(); }));
    // Read right after `running()` turned false. This holds only if the thread stores the new
    // interval before it clears the running state.
    EXPECT_EQ(probe.interval_s(), 120u);

    // The second probe comes 600 s after the first; the 120 s it brought
    // back set the gap after that one.
    probe.tick(client, t0 + 601s);
    EXPECT_FALSE(probe.running());
    probe.tick(client, t0 + 602s);
    EXPECT_TRUE(probe.running());
    EXPECT_EQ(probe.next_due(), t0 + 722s);
    ASSERT_TRUE(eventually([&] { return runs.started_count() == 2; }));

    // With ticks every 30 s and this probe still at work when the next is
    // due, the next starts at the first tick after it ended.
    for (auto t = t0 + 632s; t <= t0 + 752s; t += 30s) probe.tick(client, t);
    EXPECT_EQ(runs.started_count(), 2);
    EXPECT_EQ(probe.next_due(), t0 + 722s);
    runs.release_one();
    ASSERT_TRUE(eventually([&] { return !probe.running(); }));
    probe.tick(client, t0 + 782s);
    EXPECT_TRUE(probe.running());
    // The gap counts from the tick that started the run, 782 + 120 = 902, not from the missed due
    // time, which would give 842.
    EXPECT_EQ(probe.next_due(), t0 + 902s);
    ASSERT_TRUE(eventually([&] { return runs.started_count() == 3; }));
    runs.release_one();
    ASSERT_TRUE(eventually([&] { return !probe.running(); }));

    // Each run was on a thread of its own named after the probe, with a copy
    // of the agent's client.
    std::lock_guard lock(runs.mutex);
    // The kernel keeps at most 15 characters of a thread name on Linux, hence the cut-off last
    // letter.
    EXPECT_EQ(runs.thread_names, std::vector<std::string>(3, "tolvek-net-prob node-1"));
}

TEST(NetProbeSchedule, AThreadThatCannotStartIsSkippedUntilTheNextDueTime) {
    Node node;
    GatewayClient client = node.client("http://127.0.0.1:1");
    int attempts = 0;
    const auto t0 = NetProbe::Clock::time_point{} + 50s;
    // The start function refuses without calling the body, so the 60 s that the body would return
    // never takes effect and the interval stays at 600.
    NetProbe probe(t0, {.run = [](const GatewayClient&) { return std::uint64_t{60}; },
                        .start_thread = [&](std::function<void()>) {
                            ++attempts;
                            return false;
                        }});
    probe.tick(client, t0 + 2s);
    EXPECT_EQ(attempts, 1);
    EXPECT_FALSE(probe.running());
    // A failed start still uses up its turn: the due time moves on by the full 600 s. The tick at
    // 300 s therefore makes no new attempt, and the one at 602 s makes the second.
    EXPECT_EQ(probe.next_due(), t0 + 602s);
    probe.tick(client, t0 + 300s);
    EXPECT_EQ(attempts, 1);
    probe.tick(client, t0 + 602s);
    EXPECT_EQ(attempts, 2);
    EXPECT_FALSE(probe.running());
    EXPECT_EQ(probe.interval_s(), 600u);

    // A thread start that throws counts the same.
    NetProbe throwing(t0, {.start_thread = [](std::function<void()>) -> bool { throw std::runtime_error("no threads"); }});
    throwing.tick(client, t0 + 2s);
    EXPECT_FALSE(throwing.running());
}

TEST(NetProbeSchedule, TheProbeThreadEndsByItselfAgainstARealGateway) {
    Node node;
    TestGateway gw(node.options(TestGateway::Family::Ipv4));
    gw.set_fallback(answer(90, 4));
    GatewayClient client = node.client(gw.base_url());
    const auto t0 = NetProbe::Clock::now();
    {
        NetProbe probe(t0);
        // The time is passed in as already 2 s past the start, so the probe is due at once even on
        // the real clock.
        probe.tick(client, t0 + 2s);
        EXPECT_TRUE(probe.running());
        ASSERT_TRUE(eventually([&] { return !probe.running(); }));
        EXPECT_EQ(probe.interval_s(), 90u);
        EXPECT_EQ(gw.request_count(), 1u);
    }
    // A gateway that never answers: the probe still ends, within its bound,
    // and the probe state it updates may be gone by then.
    TestGateway silent(node.options(TestGateway::Family::Ipv4));
    Reply hang;
    hang.hang = true;
    silent.set_fallback(hang);
    GatewayClient silent_client = node.client(silent.base_url());
    {
        NetProbe probe(t0, {.run = [](const GatewayClient& c) {
                                // The short timeout bounds the wait. The gateway's address is an
                                // IPv4 literal, so the IPv6 half fails in name resolution and only
                                // the IPv4 request has to time out.
                                return run_net_probe(c, {.timeout = 300ms, .lookup = {}});
                            }});
        probe.tick(silent_client, t0 + 2s);
        ASSERT_TRUE(probe.running());
        // Leaving the block before the request has arrived would not show much; this makes sure
        // the probe object is destroyed with a request really in flight.
        ASSERT_TRUE(eventually([&] { return silent.request_count() == 1; }));
    }
    ASSERT_TRUE(eventually([&] { return silent.request_count() == 1 && silent.connection_count() == 1; }));
    // The thread is gone once the client copy it held has let go of the
    // key; the other holders are `node`, `client` and `silent_client`.
    ASSERT_TRUE(eventually([&] { return node.key.use_count() == 3; }));
}

TEST(NetProbeScheduleDeathTest, AProbeInFlightNeverHoldsUpTheProcesssEnd) {
    // In this style the child process runs the test binary again from its start instead of going
    // on from a bare fork, which matters because the tests in this program use threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // All of the block runs in the child. Exit code 3 means that the request never reached the
    // gateway, so a broken setup is not taken for a pass. `std::exit` runs static destructors but
    // not those of locals, so the gateway and the client are still there while the probe thread
    // waits.
    EXPECT_EXIT(
        {
            Node node;
            TestGateway gw(node.options(TestGateway::Family::Ipv4));
            Reply hang;
            hang.hang = true;
            gw.set_fallback(hang);
            GatewayClient client = node.client(gw.base_url());
            {
                // Requests that would wait an hour; the agent's loop ends
                // and drops its probe state while one is in flight.
                NetProbe probe(NetProbe::Clock::now(), {.run = [](const GatewayClient& c) {
                                   // An hour is far beyond the test's own waits, so the request
                                   // cannot end by itself first. An exit that joined the thread
                                   // would hang here.
                                   return run_net_probe(c, {.timeout = 3600s, .lookup = {}});
                               }});
                probe.tick(client, NetProbe::Clock::now() + 2s);
                if (!eventually([&] { return gw.request_count() == 1; })) std::_Exit(3);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
