// The signed request routine against the loopback test gateway: URL policy,
// signatures and headers, the replay retry, refusals, reply caps, ids in
// paths, redirects and the faults a gateway can show.
#include "gateway.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "gateway_capabilities.hpp"
#include "gateway_checker.hpp"
#include "gateway_heartbeat.hpp"
#include "download.hpp"
#include "gateway_leases.hpp"
#include "link.hpp"
#include "support/compression_bombs.hpp"
#include "support/gateway_test_helpers.hpp"
#include "support/python_reference.hpp"
#include "support/test_gateway.hpp"

using namespace tolvek;
using test::Reply;
using test::SignatureVerdict;
using test::TestGateway;

namespace {

// Runs the client's request routine against a local gateway that records what arrives and plays
// back prepared replies. A test takes a key from Node, starts a gateway that checks signatures
// against it, queues replies by path or sets a fallback, and only then calls through a client.
// Afterwards it examines the returned error and the recorded requests together. The request count
// is evidence too: zero shows that a call was refused before sending, and two shows that a replay
// was signed again once. The later tests use the same set-up for redirects, size caps, timeouts
// and timestamps.
const std::string heartbeat_path = "/v1/node-gateway/heartbeat";
// Holds just the one field an acknowledgement cannot do without, so the other members take their
// defaults.
const std::string ok_heartbeat = R"({"next_heartbeat_s":15})";

// Draws a fresh random key, so the gateway and the client of a test must come from the same Node
// or the signatures will not verify. The comparison with the Python reference does not use it,
// since that needs a fixed seed.
struct Node {
    std::shared_ptr<const NodeSigningKey> key = std::make_shared<const NodeSigningKey>(test::random_seed());
    TestGateway::Options gateway_options() const { return TestGateway::Options{.node_key = key->public_key()}; }
    // Makes a new client on each call, sharing the key. The base URL is a parameter so that a test
    // can pass one that is altered or refused.
    GatewayClient client(const std::string& base_url, std::string node_id = "node-1",
                         GatewayClientOptions options = {}) const {
        return GatewayClient(base_url, key, std::move(node_id), std::move(options));
    }
};

std::string error_text(const GatewayError& e) { return message(e); }

// Checks nothing when no request was recorded, so it tells something only after calls that are
// known to have arrived.
void expect_all_signed(const TestGateway& gw) {
    for (const auto& r : gw.requests())
        EXPECT_EQ(r.signature, SignatureVerdict::Valid) << r.method << " " << r.target << ": " << r.signature_detail;
}

// Every operation of the client once, with arguments that need no reply
// of any particular shape.
std::vector<std::pair<std::string, std::function<std::optional<GatewayError>(const GatewayClient&)>>> every_operation() {
    // The operations return different result types. Reducing each to its error, or to nothing,
    // lets them share one list.
    auto err = [](auto result) -> std::optional<GatewayError> {
        if (result) return std::nullopt;
        return result.error();
    };
    std::array<std::uint8_t, 32> salt{};
    // The order counts: the header test expects the capabilities at index 6 and the unlink at the
    // end, and the base URL test takes entry 0. The lambdas copy err and salt, because both locals
    // are gone by the time the list is used.
    return {
        {"post_leases", [=](const GatewayClient& c) { return err(c.post_leases(1, 0)); }},
        {"post_task_commit", [=](const GatewayClient& c) { return err(c.post_task_commit("t", "l", "c")); }},
        {"post_task_result",
         [=](const GatewayClient& c) { return err(c.post_task_result("t", "l", "h", std::nullopt, std::nullopt, 1, "s")); }},
        {"post_lease_extend", [=](const GatewayClient& c) { return err(c.post_lease_extend("l")); }},
        {"post_lease_release", [=](const GatewayClient& c) { return err(c.post_lease_release("l", "cancelled", std::nullopt)); }},
        {"post_heartbeat", [=](const GatewayClient& c) { return err(c.post_heartbeat(HeartbeatRequest{})); }},
        {"put_capabilities", [=](const GatewayClient& c) { return err(c.put_capabilities(CapabilitiesRequest{})); }},
        {"post_benchmark", [=](const GatewayClient& c) { return err(c.post_benchmark(BenchmarkSubmission{})); }},
        {"post_verification_commit", [=](const GatewayClient& c) { return err(c.post_verification_commit("v", "c")); }},
        {"post_verification_reveal",
         [=](const GatewayClient& c) { return err(c.post_verification_reveal("v", "h", std::nullopt, salt, 1)); }},
        {"post_fraud_proof", [=](const GatewayClient& c) { return err(c.post_fraud_proof("t", "v", "i", "o")); }},
        {"delete_self", [=](const GatewayClient& c) { return err(c.delete_self()); }},
    };
}

// Building a client with such a URL reports nothing; the refusal comes back from each call
// instead. The list mixes plain http to other hosts, a foreign scheme, an empty text and a URL
// without a host.
TEST(SignedRoutine, ARefusedBaseUrlFailsEveryCallBeforeSending) {
    Node node;
    TestGateway gw(node.gateway_options());
    gw.set_fallback(Reply::json(200, "{}"));
    // "localhost." is not "localhost": plain http to it is refused, though it
    // would reach the test gateway.
    std::string base = "http://localhost.:" + std::to_string(gw.port());
    for (const std::string& bad : {base, std::string("http://example.com"), std::string("ftp://127.0.0.1"),
                                    std::string(""), std::string("mailto:x")}) {
        GatewayClient client = node.client(bad);
        for (const auto& [name, call] : every_operation()) {
            auto error = call(client);
            ASSERT_TRUE(error.has_value()) << name << " with " << bad;
            EXPECT_EQ(gateway_error_code(*error), "TN-2004") << name << ": " << error_text(*error);
            EXPECT_TRUE(std::holds_alternative<GatewayError::Unreachable>(error->value));
        }
    }
    // The message ends with the URL as it was given, so for an empty one nothing follows "invalid
    // URL: ".
    EXPECT_EQ(error_text(*every_operation()[0].second(node.client(base))),
              "cannot reach the gateway: release builds only connect over https:// (http:// is for localhost only): " +
                  base);
    EXPECT_EQ(error_text(*every_operation()[0].second(node.client(""))), "cannot reach the gateway: invalid URL: ");
    // The address with "localhost." carries this gateway's port, so a request that had been sent
    // in spite of the refusal would be counted here.
    EXPECT_EQ(gw.request_count(), 0u);
}

TEST(SignedRoutine, SignsEveryRequestWithTheNodeHeadersInOrder) {
    Node node;
    TestGateway gw(node.gateway_options());
    gw.set_fallback(Reply::json(200, "{}"));
    // A queued reply is served before the fallback. The operations whose record needs certain
    // fields get them here, and {} is enough for the others.
    gw.queue(heartbeat_path, Reply::json(200, ok_heartbeat));
    gw.queue("/v1/node-gateway/leases/l/extend", Reply::json(200, R"({"expires_at":"x","extensions_left":1})"));
    gw.queue("/v1/node-gateway/verifications/v/reveal", Reply::json(200, R"(["v","ok"])"));
    gw.queue("/v1/node-gateway/fraud-proofs", Reply::json(200, R"({"id":"f","status":"filed"})"));
    gw.queue("/v1/node-gateway/capabilities", Reply::json(200, R"({"accepted":true})"));
    gw.queue("/v1/node-gateway/benchmarks", Reply::json(200, R"({"verified":false})"));
    GatewayClient client = node.client(gw.base_url(), "node-7");
    for (const auto& [name, call] : every_operation()) {
        auto error = call(client);
        EXPECT_FALSE(error.has_value()) << name << ": " << (error ? error_text(*error) : "");
    }
    auto seen = gw.requests();
    // One request for each operation, in list order. This rules out a hidden retry and lets
    // seen[6] and seen.back() be picked by position.
    ASSERT_EQ(seen.size(), every_operation().size());
    expect_all_signed(gw);
    for (const auto& r : seen) {
        // Keeps just the names whose order is under test, so that others, such as host and
        // user-agent, may stand anywhere between them.
        std::vector<std::string> node_headers;
        for (const auto& name : r.header_names())
            if (name == "content-type" || name == "accept" || name.starts_with("Tolvek-")) node_headers.push_back(name);
        std::vector<std::string> expected = {"accept", "Tolvek-Timestamp", "Tolvek-Node-Signature", "Tolvek-Node-Id"};
        // The unlink has no body and so no content type. In the other requests the content type
        // comes before accept.
        if (r.method != "DELETE") expected.insert(expected.begin(), "content-type");
        EXPECT_EQ(node_headers, expected) << r.method << " " << r.path;
        EXPECT_EQ(*r.header("accept"), "application/json");
        if (r.method != "DELETE") {
            EXPECT_EQ(*r.header("content-type"), "application/json");
        }
        EXPECT_EQ(*r.header("Tolvek-Node-Id"), "node-7");
        EXPECT_EQ(r.header("Tolvek-Node-Signature")->size(), 88u);
        EXPECT_EQ(*r.header("user-agent"), "tolvek-node/2.1.0");
        // With an Expect header a client may hold back its body until the server answers with an
        // interim response, which would delay each request.
        EXPECT_EQ(r.header("expect"), nullptr);
    }
    const auto& del = seen.back();
    EXPECT_EQ(del.method, "DELETE");
    EXPECT_EQ(del.path, "/v1/node-gateway/self");
    EXPECT_EQ(del.body, "");
    EXPECT_EQ(del.header("content-type"), nullptr);
    EXPECT_EQ(seen[6].method, "PUT");  // the capabilities
}

TEST(SignedRoutine, DeleteIsSignedOverTheEmptyBody) {
    // The same DELETE, signed by the reference: identical signature header.
    auto key = std::make_shared<const NodeSigningKey>(test::test_seed());
    TestGateway gw(TestGateway::Options{.node_key = key->public_key()});
    gw.set_fallback(Reply::empty(204));
    GatewayClient client(gw.base_url(), key, "n");
    ASSERT_TRUE(client.delete_self());
    auto r = gw.requests().at(0);
    // The script signs the timestamp that the client really sent, so both sides sign the same text
    // without a fixed clock. The extra braces around the case make "cases" a list with one object
    // in it.
    nlohmann::json input = {{"seed", to_hex(test::test_seed())},
                            {"cases",
                             {{{"kind", "request"},
                               {"method", "DELETE"},
                               {"path", "/v1/node-gateway/self"},
                               {"timestamp", *r.header("Tolvek-Timestamp")},
                               {"body", ""}}}}};
    auto reference = test::run_json_reference("gateway_signing.py", input);
    ASSERT_TRUE(reference);
    EXPECT_EQ(*r.header("Tolvek-Node-Signature"), (*reference)["results"][0]["signature"].get<std::string>());
    // The hex digits are the SHA-256 of zero bytes: a request without a body still has a body hash
    // in its signed text, and the field is not left empty.
    EXPECT_TRUE((*reference)["results"][0]["text"].get<std::string>().ends_with(
        "\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

// Works on the digits without converting them, so a long number cannot overflow. More digits means
// larger, and at equal length the text order decides: 1000 is later than 999, which plain text
// order would deny. Leading zeros would break this.
bool later(const std::string& a, const std::string& b) {  // decimal a > b
    return a.size() != b.size() ? a.size() > b.size() : a > b;
}

// Two replay refusals in a row tell one retry from endless ones: the second 401 goes back to the
// caller, with its status and code.
TEST(SignedRoutine, SignsAgainOnceWhenTheGatewayReportsAReplay) {
    Node node;
    TestGateway gw(node.gateway_options());
    gw.queue(heartbeat_path, Reply::problem(401, "E-NODE-REPLAY", "replayed"));
    gw.queue(heartbeat_path, Reply::problem(401, "E-NODE-REPLAY", "replayed"));
    gw.queue(heartbeat_path, Reply::json(200, ok_heartbeat));  // must stay unused
    GatewayClient client = node.client(gw.base_url());
    auto result = client.post_heartbeat(HeartbeatRequest{.seq = 3});
    ASSERT_FALSE(result);
    const auto* http = std::get_if<GatewayError::Http>(&result.error().value);
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->status, 401);
    EXPECT_EQ(http->code, "E-NODE-REPLAY");
    EXPECT_EQ(gateway_error_code(result.error()), "E-NODE-REPLAY");

    auto seen = gw.requests();
    ASSERT_EQ(seen.size(), 2u);
    // The second attempt needs a later timestamp, and with it another signature, or the gateway
    // would see the same replay again. Body and path stay as they were.
    EXPECT_TRUE(later(*seen[1].header("Tolvek-Timestamp"), *seen[0].header("Tolvek-Timestamp")));
    EXPECT_NE(*seen[1].header("Tolvek-Node-Signature"), *seen[0].header("Tolvek-Node-Signature"));
    EXPECT_EQ(seen[1].body, seen[0].body);
    EXPECT_EQ(seen[1].path, seen[0].path);
    expect_all_signed(gw);

    // A replay and then success: the call succeeds with the second reply.
    TestGateway gw2(node.gateway_options());
    gw2.queue(heartbeat_path, Reply::problem(401, "E-NODE-REPLAY", "replayed"));
    gw2.queue(heartbeat_path, Reply::json(200, ok_heartbeat));
    auto ack = node.client(gw2.base_url()).post_heartbeat(HeartbeatRequest{});
    ASSERT_TRUE(ack) << error_text(ack.error());
    EXPECT_EQ(ack->next_heartbeat_s, 15u);
    EXPECT_EQ(gw2.request_count(), 2u);
}

// A retry takes both the status 401 and the code E-NODE-REPLAY in exactly this spelling. A good
// reply waits behind each refusal, so an unwanted retry would show as a success and as a second
// request.
TEST(SignedRoutine, RetriesNoOtherRefusal) {
    Node node;
    // The right status and code, but a title of 17,000 characters takes the body over what is read
    // of a refusal. The code then does not count and no retry follows.
    Reply over_cap = Reply::json(401, R"({"code":"E-NODE-REPLAY","title":")" + std::string(17000, 't') + "\"}");
    const std::vector<Reply> refusals = {
        Reply::problem(401, "E-OTHER", "no"),
        Reply::empty(401),
        over_cap,
        Reply::problem(403, "E-NODE-REPLAY", "forbidden"),
        Reply::problem(401, "e-node-replay", "lower case"),
    };
    for (const auto& refusal : refusals) {
        // A new gateway for each row, since the good reply stays unused in the queue and would
        // otherwise answer the next row.
        TestGateway gw(node.gateway_options());
        gw.queue(heartbeat_path, refusal);
        gw.queue(heartbeat_path, Reply::json(200, ok_heartbeat));
        auto result = node.client(gw.base_url()).post_heartbeat(HeartbeatRequest{});
        EXPECT_FALSE(result);
        EXPECT_EQ(gw.request_count(), 1u) << refusal.status << " " << refusal.body.substr(0, 40);
    }
}

TEST(SignedRoutine, ARefusalCarriesStatusRetryAfterAndTitle) {
    Node node;
    TestGateway gw(node.gateway_options());
    Reply busy = Reply::json(503, R"({"title":"Down for maintenance","status":503})");
    busy.headers.push_back({"Retry-After", "120"});
    gw.queue(heartbeat_path, busy);
    auto result = node.client(gw.base_url()).post_heartbeat(HeartbeatRequest{});
    ASSERT_FALSE(result);
    const auto* http = std::get_if<GatewayError::Http>(&result.error().value);
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->status, 503);
    EXPECT_EQ(http->retry_after, 120u);
    EXPECT_EQ(http->title, "Down for maintenance");
    EXPECT_EQ(error_text(result.error()), "gateway refused the request (HTTP 503): Down for maintenance");
    // This body has no code member, so the client's own code for a refused request is given. Where
    // the body brings a code, as in the 429 below, that one is returned.
    EXPECT_EQ(gateway_error_code(result.error()), "TN-2003");

    // A refusal without body still gives its status; the message ends in ": ".
    gw.queue(heartbeat_path, Reply::empty(500));
    auto bare = node.client(gw.base_url()).post_heartbeat(HeartbeatRequest{});
    ASSERT_FALSE(bare);
    EXPECT_EQ(error_text(bare.error()), "gateway refused the request (HTTP 500): ");
    EXPECT_EQ(gateway_error_code(bare.error()), "TN-2003");
    EXPECT_FALSE(std::get<GatewayError::Http>(bare.error().value).retry_after);

    // HTTP also allows a date in Retry-After. It is not turned into a wait: retry_after stays
    // unset, while code and status are still read.
    Reply dated = Reply::problem(429, "E-SLOW-DOWN", "Too many");
    dated.headers.push_back({"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"});
    gw.queue(heartbeat_path, dated);
    auto slow = node.client(gw.base_url()).post_heartbeat(HeartbeatRequest{});
    ASSERT_FALSE(slow);
    EXPECT_EQ(gateway_error_code(slow.error()), "E-SLOW-DOWN");
    EXPECT_FALSE(std::get<GatewayError::Http>(slow.error().value).retry_after);
}

TEST(SignedRoutine, RefusesAnOversizedReplyBeforeReadingIt) {
    Node node;
    TestGateway gw(node.gateway_options());
    // Headers that promise 1,048,577 bytes, and then nothing: reading the
    // body would wait for the timeout and fail with another message.
    Reply promise;
    // A raw reply gives the test control of the headers, so the length can announce one byte more
    // than the cap of 1,048,576 with no body behind it.
    promise.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1048577\r\n\r\n";
    gw.queue(heartbeat_path, promise);
    GatewayClientOptions options;
    options.request_timeout = std::chrono::seconds(60);
    auto result = node.client(gw.base_url(), "n", options).post_heartbeat(HeartbeatRequest{});
    ASSERT_FALSE(result);
    EXPECT_EQ(error_text(result.error()), "unreadable gateway response: response larger than 1048576 bytes");
    EXPECT_EQ(gateway_error_code(result.error()), "TN-2002");
}

TEST(SignedRoutine, ReadsARepliesOfExactlyTheCap) {
    Node node;
    TestGateway gw(node.gateway_options());
    // Blanks after the object keep it valid JSON and fill the body up to exactly 1,048,576 bytes.
    // The second reply adds a single blank and is refused.
    std::string exact = ok_heartbeat + std::string(1048576 - ok_heartbeat.size(), ' ');
    Reply at_cap = Reply::json(200, exact);
    // Chunked framing announces no total length, so the cap has to hold while the body is being
    // read, which a check of Content-Length could not do.
    at_cap.framing = Reply::Framing::Chunked;
    gw.queue(heartbeat_path, at_cap);
    Reply over = Reply::json(200, exact + " ");
    over.framing = Reply::Framing::Chunked;
    gw.queue(heartbeat_path, over);
    GatewayClient client = node.client(gw.base_url());
    auto ack = client.post_heartbeat(HeartbeatRequest{});
    ASSERT_TRUE(ack) << error_text(ack.error());
    EXPECT_EQ(ack->next_heartbeat_s, 15u);
    auto refused = client.post_heartbeat(HeartbeatRequest{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_text(refused.error()), "unreadable gateway response: response larger than 1048576 bytes");
}

// One bad ticket fails the whole grant. The good ticket and the liveness challenge beside it are
// not handed over, so the caller is not left with part of a grant.
TEST(SignedRoutine, RefusesAGrantWithOneMalformedMemberWhole) {
    Node node;
    TestGateway gw(node.gateway_options());
    std::string ticket =
        R"({"lease_id":"l1","task_id":"t1","task":"T-ECHO@1","package":{"name":"p","version":"1","sha256":"00"},)"
        R"("input":{"url":"https://s.example/x","snapshot_hash":"h"},"deadline":"2026-01-01T00:00:00Z","check":"exact_hash"})";
    std::string broken = ticket;
    // Puts null in place of the package and leaves the rest alone. The searched text must match
    // the one in ticket exactly, because replace() throws when find() comes back with npos.
    broken.replace(broken.find(R"({"name":"p","version":"1","sha256":"00"})"),
                   std::string(R"({"name":"p","version":"1","sha256":"00"})").size(), "null");
    gw.queue("/v1/node-gateway/leases", Reply::json(200, R"({"tickets":[)" + ticket + "]}"));
    gw.queue("/v1/node-gateway/leases",
             Reply::json(200, R"({"liveness":[{"challenge_id":"c","nonce":"n","deadline":"d"}],"tickets":[)" + ticket +
                                  "," + broken + "]}"));
    gw.queue("/v1/node-gateway/leases", Reply::json(200, R"({"tickets":null})"));
    GatewayClient client = node.client(gw.base_url());
    auto good = client.post_leases(2, 0);
    ASSERT_TRUE(good) << error_text(good.error());
    ASSERT_EQ(good->tickets.size(), 1u);
    EXPECT_EQ(good->tickets[0].lease_id, "l1");

    auto bad = client.post_leases(2, 0);
    ASSERT_FALSE(bad);
    // Just the start is compared, because the column depends on the length of the ticket text
    // before the null.
    EXPECT_TRUE(error_text(bad.error()).starts_with(
        "unreadable gateway response: unreadable JSON: invalid type: null, expected struct Package at line 1 column "))
        << error_text(bad.error());
    auto null_list = client.post_leases(2, 0);
    ASSERT_FALSE(null_list);
    EXPECT_EQ(error_text(null_list.error()),
              "unreadable gateway response: unreadable JSON: invalid type: null, expected a sequence at line 1 column "
              "15");
}

// An id has to stay a single path segment. With a raw slash, question mark or hash sign it could
// change which endpoint the request addresses.
TEST(SignedRoutine, EncodesIdsInTheUrlAndTheSignedPathAlike) {
    Node node;
    TestGateway gw(node.gateway_options());
    gw.set_fallback(Reply::json(200, R"({"expires_at":"x","extensions_left":0})"));
    GatewayClient client = node.client(gw.base_url());
    struct Case {
        std::string id, in_path;
    };
    // Letters, digits and - . _ ~ stay as they are. Other bytes become a percent sign and two
    // upper-case hex digits, one group for each UTF-8 byte, so the accented letter gives %C3%A9.
    // "..x" merely begins with dots and is no dot segment, so it passes unchanged.
    const Case cases[] = {
        {"lease-42_a.b~c", "lease-42_a.b~c"},
        {"l/1?x=2#f", "l%2F1%3Fx%3D2%23f"},
        {"a b%", "a%20b%25"},
        {"caf\xc3\xa9", "caf%C3%A9"},
        {"..x", "..x"},
    };
    for (const auto& c : cases) {
        auto ack = client.post_lease_extend(c.id);
        ASSERT_TRUE(ack) << c.id << ": " << error_text(ack.error());
        EXPECT_EQ(gw.requests().back().path, "/v1/node-gateway/leases/" + c.in_path + "/extend");
    }
    (void)client.post_task_commit("t/../../self", "l", "c");
    // With raw slashes this id would climb out of the tasks and end at /self. Encoded, the dots
    // are ordinary characters inside one segment.
    EXPECT_EQ(gw.requests().back().path, "/v1/node-gateway/tasks/t%2F..%2F..%2Fself/commit");
    (void)client.post_verification_commit("v?1", "c");
    EXPECT_EQ(gw.requests().back().path, "/v1/node-gateway/verifications/v%3F1/commit");
    expect_all_signed(gw);

    // An id that is a dot segment would send another path than it signs.
    std::size_t before = gw.request_count();
    // Encoding does not help with these two, since URL handling takes %2E%2E for a dot segment as
    // well. They are refused before sending, and the count stays as it was.
    for (const char* dots : {"..", "."}) {
        auto refused = client.post_lease_extend(dots);
        ASSERT_FALSE(refused);
        EXPECT_EQ(gateway_error_code(refused.error()), "TN-2001");
    }
    EXPECT_EQ(gw.request_count(), before);
}

// A line break in the id would end its header and begin another one. The id with the NUL is built
// with its length, 5, because a plain literal would stop at the NUL. Even a tab is refused,
// although HTTP permits it inside a header value.
TEST(SignedRoutine, NeverSendsANodeIdWithAControlCharacter) {
    Node node;
    TestGateway gw(node.gateway_options());
    gw.set_fallback(Reply::json(200, ok_heartbeat));
    for (const std::string& id : std::vector<std::string>{"node\r\nX-Injected: 1", "node\n", std::string("no\0de", 5),
                                                          "node\x7f", "a\tb"}) {
        auto result = node.client(gw.base_url(), id).post_heartbeat(HeartbeatRequest{});
        ASSERT_FALSE(result);
        EXPECT_EQ(error_text(result.error()), "cannot reach the gateway: invalid node id: it holds a control character");
    }
    EXPECT_EQ(gw.request_count(), 0u);
}

// The prefix /api belongs to the address and not to the signed path. The gateway learns of it
// through base_path and checks the signature accordingly.
TEST(SignedRoutine, SignsOnlyThePathUnderABaseUrlWithAPath) {
    Node node;
    TestGateway gw(TestGateway::Options{.node_key = node.key->public_key(), .base_path = "/api"});
    gw.set_fallback(Reply::empty(204));
    // Slashes at the end of the base URL are dropped before the path is joined on, so the two
    // added here do not show in the recorded path.
    GatewayClient client = node.client(gw.base_url() + "//");
    ASSERT_TRUE(client.delete_self());
    auto r = gw.requests().at(0);
    EXPECT_EQ(r.path, "/api/v1/node-gateway/self");
    EXPECT_EQ(r.signature, SignatureVerdict::Valid) << r.signature_detail;

    // A base URL whose query or fragment would swallow the path is refused.
    for (const std::string& odd : {gw.base_url() + "?x=1", gw.base_url() + "#frag"}) {
        auto refused = node.client(odd).delete_self();
        ASSERT_FALSE(refused);
        EXPECT_EQ(gateway_error_code(refused.error()), "TN-2001");
    }
    // Still the one request of the successful unlink above: both odd URLs were refused before
    // sending.
    EXPECT_EQ(gw.request_count(), 1u);
}

// The target of a redirect goes through the same URL policy as a base URL, which gives the same
// message with the target at its end and the same code.
TEST(SignedRoutine, NeverFollowsARedirectThePolicyRefuses) {
    Node node;
    TestGateway gw(node.gateway_options());
    Reply away = Reply::empty(307);
    away.headers.push_back({"Location", "http://example.com/v1/node-gateway/heartbeat"});
    gw.queue(heartbeat_path, away);
    GatewayClient client = node.client(gw.base_url());
    auto result = client.post_heartbeat(HeartbeatRequest{});
    ASSERT_FALSE(result);
    EXPECT_EQ(error_text(result.error()),
              "cannot reach the gateway: release builds only connect over https:// (http:// is for localhost only): "
              "http://example.com/v1/node-gateway/heartbeat");
    EXPECT_EQ(gateway_error_code(result.error()), "TN-2004");

    // The host is a loopback address this time, so the scheme alone is the ground for refusing the
    // hop.
    Reply other_scheme = Reply::empty(302);
    other_scheme.headers.push_back({"Location", "ftp://127.0.0.1/x"});
    gw.queue(heartbeat_path, other_scheme);
    EXPECT_FALSE(client.post_heartbeat(HeartbeatRequest{}));

    // A hop the policy allows is followed, the request sent again as it was.
    Reply here = Reply::empty(308);
    here.headers.push_back({"Location", gw.base_url() + "/moved/heartbeat"});
    gw.queue(heartbeat_path, here);
    gw.queue("/moved/heartbeat", Reply::json(200, ok_heartbeat));
    auto followed = client.post_heartbeat(HeartbeatRequest{});
    ASSERT_TRUE(followed) << error_text(followed.error());
    auto seen = gw.requests();
    EXPECT_EQ(seen.back().path, "/moved/heartbeat");
    EXPECT_EQ(seen.back().method, "POST");
    // The record before the last is the heartbeat that was answered with the 308, so this compares
    // the body before and after the hop.
    EXPECT_EQ(seen.back().body, seen[seen.size() - 2].body);
    for (const auto& r : seen) EXPECT_EQ(*r.header("host"), "127.0.0.1:" + std::to_string(gw.port()));
}

// A compressed reply is decoded only as far as its reader's cap: a 1 MiB
// gzip body of a GiB of zeros ends in "response larger than" the cap, a zstd
// one (a coding the client never asks for) is refused unread, and neither
// makes the process grow, whichever HTTP user reads it.
TEST(ReplyCaps, CompressedBombsNeverGrowPastTheCap) {
    Node node;
    TestGateway gw(node.gateway_options());
    // Both bodies unpack to 2^30 bytes. They are built once and shared by the cases below, since
    // each case differs just in status, path and reader.
    const std::string gz = test::gzip_bomb(std::uint64_t{1} << 30);
    const std::string zst = test::zstd_bomb(std::uint64_t{1} << 30);
    // The reply has no Content-Length, so the end of the connection is what ends the body, and
    // close must be set. It is written raw to put the coding header next to a body that is already
    // compressed.
    auto bomb = [](std::uint16_t status, const std::string& coding, const std::string& body) {
        Reply r;
        r.raw = "HTTP/1.1 " + std::to_string(status) +
                " X\r\nContent-Type: application/json\r\nContent-Encoding: " + coding + "\r\nConnection: close\r\n\r\n" + body;
        r.close = true;
        return r;
    };
    const std::string too_large = "response larger than 1048576 bytes";
    const std::string refused_coding = "could not read the response: reply in a content coding that was not asked for: zstd";
    GatewayClientOptions options;
    options.request_timeout = std::chrono::seconds(20);
    GatewayClient client = node.client(gw.base_url(), "node-1", options);
    const std::string extend = "/v1/node-gateway/leases/l/extend";
    const std::string release = "/v1/node-gateway/leases/l/release";
    // For a refusal the status settles the outcome, so a body that cannot be read merely leaves
    // the title empty, and gzip and zstd give the same message. The download takes its cap as an
    // argument: 4u << 20 is the 4194304 in its error.
    struct Case {
        std::string name;
        Reply reply;
        std::string path;
        std::function<std::string()> call;
        std::string error;
    } cases[] = {
        {"record, gzip", bomb(200, "gzip", gz), extend,
         [&] { return error_text(client.post_lease_extend("l").error()); },
         "unreadable gateway response: " + too_large},
        {"record, zstd", bomb(200, "zstd", zst), extend,
         [&] { return error_text(client.post_lease_extend("l").error()); },
         "unreadable gateway response: " + refused_coding},
        {"JSON value, gzip", bomb(200, "gzip", gz), release,
         [&] { return error_text(client.post_lease_release("l", "cancelled", std::nullopt).error()); },
         "unreadable gateway response: " + too_large},
        {"refusal, gzip", bomb(409, "gzip", gz), extend,
         [&] { return error_text(client.post_lease_extend("l").error()); }, "gateway refused the request (HTTP 409): "},
        {"refusal, zstd", bomb(409, "zstd", zst), extend,
         [&] { return error_text(client.post_lease_extend("l").error()); }, "gateway refused the request (HTTP 409): "},
        {"link status, gzip", bomb(200, "gzip", gz), "/v1/node-gateway/link-requests/k",
         [&] { return message(LinkClient(gw.base_url()).link_status("k").error()); },
         "unreadable gateway response: " + too_large},
        {"download, gzip", bomb(200, "gzip", gz), "/snapshot",
         [&] { return message(throttled_get(gw.base_url() + "/snapshot", 4u << 20).error()); },
         "snapshot larger than 4194304 bytes"},
        {"download, zstd", bomb(200, "zstd", zst), "/snapshot",
         [&] { return message(throttled_get(gw.base_url() + "/snapshot", 4u << 20).error()); },
         "cannot download the snapshot: " + refused_coding},
    };
    for (auto& c : cases) {
        gw.queue(c.path, c.reply);
        // The peak is a high-water mark. Without a reset for each case an earlier rise would hide
        // a later one. Where it cannot be reset or read, the message is still checked and the
        // growth is not.
        const bool measured = test::reset_peak_memory();
        const auto before = test::peak_memory_kib();
        EXPECT_EQ(c.call(), c.error) << c.name;
        const auto growth = test::peak_growth_kib(before, test::peak_memory_kib());
        if (measured && growth) {
            // 32 MiB leaves room for the compressed body and the buffers, yet is a small part of
            // the GiB that full decoding would take.
            EXPECT_LT(*growth, 32u * 1024) << c.name << ": peak grew in KiB";
        }
    }
}

// A peak read lower the second time (the kernel settles the threads' page
// counts late) is no growth, never a wrapped difference.
TEST(ReplyCaps, PeakGrowthOfALowerReadingIsNone) {
    EXPECT_EQ(test::peak_growth_kib(1000, 1500), 500u);
    EXPECT_EQ(test::peak_growth_kib(1500, 1500), 0u);
    // 1496 minus 1500 in unsigned arithmetic would be an enormous number, and the limit in the
    // test above would fail for no reason.
    EXPECT_EQ(test::peak_growth_kib(1500, 1496), 0u);
    // An unknown reading on either side gives no figure, which differs from zero: the caller can
    // then skip its limit instead of passing it by accident.
    EXPECT_EQ(test::peak_growth_kib(std::nullopt, 1500), std::nullopt);
    EXPECT_EQ(test::peak_growth_kib(1500, std::nullopt), std::nullopt);
}

// A body holding a text that is not UTF-8 cannot be written as JSON: the
// call fails with the writer's message and nothing is signed or sent.
TEST(SignedRoutine, ABodyThatIsNoJsonIsNeverSent) {
    Node node;
    TestGateway gw(node.gateway_options());
    gw.set_fallback(Reply::json(200, "{}"));
    GatewayClient client = node.client(gw.base_url());
    // The byte 0xff occurs nowhere in valid UTF-8, so a text that holds it cannot be written as
    // JSON.
    const std::string bad = "cancelled \xff";
    CapabilitiesRequest capabilities;
    capabilities.region = bad;
    BenchmarkSubmission bench;
    bench.signature = bad;
    struct Case {
        std::string name;
        std::function<std::optional<GatewayError>()> call;
    } cases[] = {
        {"release reason", [&] { auto r = client.post_lease_release("l", bad, std::nullopt); return r ? std::nullopt : std::optional(r.error()); }},
        {"release detail", [&] { auto r = client.post_lease_release("l", "c", bad); return r ? std::nullopt : std::optional(r.error()); }},
        {"task commit", [&] { auto r = client.post_task_commit("t", "l", bad); return r ? std::nullopt : std::optional(r.error()); }},
        {"verification commit", [&] { auto r = client.post_verification_commit("v", bad); return r ? std::nullopt : std::optional(r.error()); }},
        {"capabilities", [&] { auto r = client.put_capabilities(capabilities); return r ? std::nullopt : std::optional(r.error()); }},
        {"benchmark", [&] { auto r = client.post_benchmark(bench); return r ? std::nullopt : std::optional(r.error()); }},
    };
    for (const auto& c : cases) {
        auto error = c.call();
        ASSERT_TRUE(error) << c.name;
        // The prefix and the code are those of an unreadable reply although the trouble lies in
        // the request. The count of zero below is what shows that nothing had been sent.
        EXPECT_EQ(error_text(*error), "unreadable gateway response: " + std::string(json::invalid_text_message)) << c.name;
        EXPECT_EQ(gateway_error_code(*error), "TN-2002");
    }
    EXPECT_EQ(gw.request_count(), 0u);
}

// One timeout bounds the whole exchange, every redirect hop included.
TEST(SignedRoutine, TheTimeoutCoversEveryRedirect) {
    Node node;
    TestGateway gw(node.gateway_options());
    const std::string extend = "/v1/node-gateway/leases/l/extend";
    // The path redirects to itself after 400 ms each time. A limit that started anew with each hop
    // would not trip, because no single hop takes a second.
    gw.set_handler([&](const test::RecordedRequest& r) -> std::optional<Reply> {
        if (r.path != extend) return std::nullopt;
        Reply again = Reply::empty(307);
        again.headers.push_back({"Location", extend});
        again.delay = std::chrono::milliseconds(400);
        return again;
    });
    GatewayClientOptions options;
    options.request_timeout = std::chrono::seconds(1);
    GatewayClient client = node.client(gw.base_url(), "node-1", options);
    auto started = std::chrono::steady_clock::now();
    auto result = client.post_lease_extend("l");
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_NE(error_text(result.error()).find("timed out"), std::string::npos) << error_text(result.error());
    EXPECT_EQ(gateway_error_code(result.error()), "TN-2001");
    // 400 ms a hop in one second: the third request at most, never the six
    // that five redirects would take.
    EXPECT_LE(gw.request_count(), 3u);
    // Twice the timeout, so that a busy machine passes. Six requests of 400 ms would need 2.4
    // seconds and fail.
    EXPECT_LT(took, std::chrono::seconds(2));
}

// A signed request follows redirects only within its own origin: another
// port, host or scheme never sees its signature, headers or body.
TEST(SignedRoutine, ARedirectToAnotherOriginIsRefused) {
    Node node;
    TestGateway gw(node.gateway_options());
    // Knows the same key and answers heartbeats, so a redirect that was followed would come back
    // as a success and not fail for some other reason.
    TestGateway elsewhere(node.gateway_options());
    elsewhere.set_fallback(Reply::json(200, ok_heartbeat));
    GatewayClient client = node.client(gw.base_url());
    const std::string other_port = elsewhere.base_url() + heartbeat_path;
    // Reaches the same gateway on the same port, but the base URL says 127.0.0.1. Origins are
    // compared by the host as written, not by the address behind it.
    const std::string other_host = "http://localhost:" + std::to_string(gw.port()) + heartbeat_path;
    // The statuses differ in what they do to the method and body of a POST. The refusal must not
    // depend on that, so other_port is tried with five of them.
    struct Case {
        std::uint16_t status;
        std::string location;
    } cases[] = {{307, other_port}, {308, other_port}, {301, other_port}, {302, other_port},
                 {303, other_port}, {307, other_host}};
    for (const auto& c : cases) {
        Reply away = Reply::empty(c.status);
        away.headers.push_back({"Location", c.location});
        gw.queue(heartbeat_path, away);
        auto result = client.post_heartbeat(HeartbeatRequest{});
        ASSERT_FALSE(result) << c.status << " " << c.location;
        EXPECT_EQ(error_text(result.error()), "cannot reach the gateway: redirect to another origin refused: " + c.location);
    }
    EXPECT_EQ(elsewhere.request_count(), 0u);
    expect_all_signed(gw);

    // Unsigned requests may go to another origin the policy allows.
    Reply away = Reply::empty(307);
    away.headers.push_back({"Location", elsewhere.base_url() + "/v1/node-gateway/link-requests/k"});
    gw.queue("/v1/node-gateway/link-requests/k", away);
    (void)LinkClient(gw.base_url()).link_status("k");
    // The answer is a heartbeat record and the result is discarded. That the request arrived is
    // the whole point.
    EXPECT_EQ(elsewhere.request_count(), 1u);
}

// Plain http on a hop only when the request started at a loopback host.
TEST(SignedRoutine, PlainHttpHopsOnlyFromALoopbackStart) {
    // The check is taken out of the agent's options and called directly, which lets https URLs be
    // tried without a TLS server. It returns the message of a refusal, or nothing when the hop is
    // allowed.
    auto check = gateway_agent_options(std::chrono::seconds(1)).redirect_check;
    struct Case {
        std::string first;
        std::string hop;
        bool allowed;
    } cases[] = {
        {"https://gateway.example/a", "http://127.0.0.1/b", false},
        {"https://gateway.example/a", "http://localhost:8080/b", false},
        {"https://gateway.example/a", "https://other.example/b", true},
        {"http://127.0.0.1:9/a", "http://localhost:8080/b", true},
        {"http://[::1]:9/a", "http://127.0.0.2/b", true},
        {"http://localhost/a", "http://example.com/b", false},
        {"http://localhost/a", "ftp://localhost/b", false},
    };
    for (const auto& c : cases) {
        auto first = url::parse(c.first);
        auto hop = url::parse(c.hop);
        ASSERT_TRUE(first && hop) << c.first << " " << c.hop;
        auto refusal = check(*first, *hop, c.hop);
        EXPECT_EQ(!refusal.has_value(), c.allowed) << c.first << " -> " << c.hop;
        if (refusal) {
            // An Unreachable is built here from the message alone, so its code is derived from
            // that text. Rewording the refusal can therefore change the code that callers see.
            EXPECT_EQ(gateway_error_code(GatewayError{GatewayError::Unreachable{*refusal}}), "TN-2004") << *refusal;
        }
    }
}

// The point of failure decides the code. Once a status has arrived, a broken or short body counts
// as an unreadable reply, TN-2002. A connection that is reset or stays silent gives no reply at
// all and counts as unreachable, TN-2001. A refusal without a code of its own gives TN-2003.
TEST(SignedRoutine, GatewayFaultsGiveTheirErrorsAndCodes) {
    Node node;
    TestGateway gw(node.gateway_options());
    struct Case {
        std::string name;
        Reply reply;
        std::string code;
        std::string message_start;
    };
    Reply truncated = Reply::json(200, ok_heartbeat);
    // Announces 200 bytes while the body is much shorter, and the close that follows tells the
    // client that no more will come.
    truncated.content_length = 200;
    truncated.close = true;
    // The blanks make the body far longer than the point at which it is cut. They would be
    // harmless after the object, so it is the missing end of the chunked body that makes the reply
    // unreadable.
    Reply cut = Reply::json(200, ok_heartbeat + std::string(5000, ' '));
    cut.framing = Reply::Framing::Chunked;
    cut.cut_after = 100;
    Reply reset;
    reset.reset = true;
    Reply slow = Reply::json(200, ok_heartbeat);
    slow.delay = std::chrono::seconds(600);
    Reply never;
    never.hang = true;
    const std::vector<Case> cases = {
        {"500", Reply::empty(500), "TN-2003", "gateway refused the request (HTTP 500): "},
        {"502 html", Reply::json(502, "<html>bad gateway</html>"), "TN-2003", "gateway refused the request (HTTP 502): "},
        {"garbage", Reply::json(200, "{\"next_heartbeat_s\":15,}"), "TN-2002",
         "unreadable gateway response: unreadable JSON: trailing comma at line 1 column "},
        {"not json", Reply::json(200, "<html>"), "TN-2002", "unreadable gateway response: unreadable JSON: "},
        {"empty", Reply::json(200, ""), "TN-2002",
         "unreadable gateway response: unreadable JSON: EOF while parsing a value at line 1 column 0"},
        {"wrong record", Reply::json(200, "{}"), "TN-2002",
         "unreadable gateway response: unreadable JSON: missing field `next_heartbeat_s` at line 1 column 2"},
        {"truncated", truncated, "TN-2002", "unreadable gateway response: could not read the response: "},
        {"cut", cut, "TN-2002", "unreadable gateway response: could not read the response: "},
        {"reset", reset, "TN-2001", "cannot reach the gateway: "},
        {"slow", slow, "TN-2001", "cannot reach the gateway: "},
        {"never", never, "TN-2001", "cannot reach the gateway: "},
    };
    GatewayClientOptions options;
    // Kept short because the slow and the silent reply both last until this limit. The slow one is
    // set to ten minutes, so it cannot arrive in time.
    options.request_timeout = std::chrono::milliseconds(400);
    GatewayClient client = node.client(gw.base_url(), "n", options);
    for (const auto& c : cases) {
        gw.queue(heartbeat_path, c.reply);
        auto result = client.post_heartbeat(HeartbeatRequest{});
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(gateway_error_code(result.error()), c.code) << c.name << ": " << error_text(result.error());
        EXPECT_TRUE(error_text(result.error()).starts_with(c.message_start)) << c.name << ": " << error_text(result.error());
    }
    // The client goes on working afterwards.
    gw.queue(heartbeat_path, Reply::json(200, ok_heartbeat));
    EXPECT_TRUE(client.post_heartbeat(HeartbeatRequest{}));
}

// Timestamps must rise strictly even when the clock does not, or a request could look like a
// replay. Each one is the clock's time or the last one plus one, whichever is later: with the
// clock at 1700000000000 twice and then an hour earlier, the requests carry the endings 000, 001
// and 002.
TEST(SignedRoutine, RequestTimestampsFollowTheInjectedClock) {
    Node node;
    TestGateway gw(node.gateway_options());
    gw.set_fallback(Reply::empty(204));
    u128 clock = 1'700'000'000'000;
    GatewayClientOptions options;
    // Captures the variable by reference, so changing it below moves the client's time between two
    // calls.
    options.clock = [&] { return clock; };
    GatewayClient client = node.client(gw.base_url(), "n", options);
    ASSERT_TRUE(client.delete_self());
    // The copy has to share the last timestamp with its source. If it kept its own, it would send
    // 1700000000000 a second time.
    ASSERT_TRUE(client.clone().delete_self());  // the same millisecond, through a copy
    clock -= 3'600'000;                          // set back an hour
    ASSERT_TRUE(client.delete_self());
    auto seen = gw.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(*seen[0].header("Tolvek-Timestamp"), "1700000000000");
    EXPECT_EQ(*seen[1].header("Tolvek-Timestamp"), "1700000000001");
    EXPECT_EQ(*seen[2].header("Tolvek-Timestamp"), "1700000000002");
    expect_all_signed(gw);
}

TEST(SignedRoutine, UnlinkDropsASuccessfulReplyUnread) {
    Node node;
    TestGateway gw(node.gateway_options());
    Reply huge;
    // The announced length is far above the reply cap and just a few bytes follow. Reading the
    // body would end in an error, so a success means that the status alone was looked at.
    huge.raw = "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\nnot json at all";
    gw.queue("/v1/node-gateway/self", huge);
    GatewayClientOptions options;
    options.agent_timeout = std::chrono::seconds(60);
    EXPECT_TRUE(node.client(gw.base_url(), "n", options).delete_self());
    // A verification commit does not read its reply either.
    gw.queue("/v1/node-gateway/verifications/v/commit", Reply::json(200, "not json"));
    EXPECT_TRUE(node.client(gw.base_url()).post_verification_commit("v", "c"));
}

// An IPv6 address stands in brackets inside a URL, so this covers the parsing, the exemption of
// loopback hosts from https and the connection in one go.
TEST(SignedRoutine, WorksOverIpv6) {
    Node node;
    TestGateway gw(TestGateway::Options{.family = TestGateway::Family::Ipv6, .node_key = node.key->public_key()});
    gw.queue(heartbeat_path, Reply::json(200, ok_heartbeat));
    auto ack = node.client(gw.base_url()).post_heartbeat(HeartbeatRequest{});
    ASSERT_TRUE(ack) << error_text(ack.error());
    expect_all_signed(gw);
}

}  // namespace

namespace {

TEST(SignedRoutine, AnotherAgentCanCarryARequest) {
    // As the network probe sends: its own agent, here with a resolver that
    // only knows IPv4 addresses.
    Node node;
    TestGateway gw(node.gateway_options());
    gw.queue("/v1/node-gateway/net-probe", Reply::json(200, R"({"ip_family":4,"next_probe_s":120})"));
    int asked = 0;
    // Starting from the gateway's own agent options keeps their redirect check in force for this
    // agent too. Just the resolver is replaced.
    http::ClientOptions options = gateway_agent_options(std::chrono::seconds(8));
    options.resolver = [&](std::string_view host, std::uint16_t) -> std::expected<std::vector<std::string>, std::string> {
        ++asked;
        if (host == "localhost") return std::vector<std::string>{"127.0.0.1"};
        return std::unexpected("no IPv4 address");
    };
    // The request below refers to this agent by a plain pointer, so the agent must outlive the
    // call. The resolver has to be in place before the agent is built from the options.
    http::Client probe_agent(options);
    // Uses the name instead of base_url(), whose address is in digits and might need no lookup,
    // which would leave the resolver unasked.
    GatewayClient client = node.client("http://localhost:" + std::to_string(gw.port()));
    SignedRequest request{.method = "POST", .path = "/v1/node-gateway/net-probe", .body = "{}",
                          .timeout = std::chrono::seconds(8), .agent = &probe_agent};
    // send_signed works a level below the named operations: it signs and sends, and returns the
    // reply itself. Reading the body as JSON is a separate step, done by read_reply_json.
    auto reply = client.send_signed(request);
    ASSERT_TRUE(reply) << error_text(reply.error());
    auto json = read_reply_json(*reply);
    ASSERT_TRUE(json);
    EXPECT_EQ((*json)["next_probe_s"], 120);
    // A single lookup shows that the request went through the agent passed in, since the client's
    // own agent does not know this resolver.
    EXPECT_EQ(asked, 1);
    expect_all_signed(gw);
    EXPECT_EQ(gw.requests().at(0).body, "{}");
}

}  // namespace
