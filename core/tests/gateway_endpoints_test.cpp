// The gateway endpoints: exact request bodies and paths as the test gateway
// receives them (signed texts and bodies of the signing endpoints from the
// independent Python reference), and the readers of every reply record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway.hpp"
#include "gateway_capabilities.hpp"
#include "gateway_checker.hpp"
#include "gateway_heartbeat.hpp"
#include "gateway_leases.hpp"
#include "support/gateway_test_helpers.hpp"
#include "support/python_reference.hpp"
#include "support/test_gateway.hpp"

using namespace tolvek;
using test::Reply;
using test::SignatureVerdict;
using test::TestGateway;

namespace {

// Sends requests through a signing client to a local test gateway and compares what arrived with
// literal JSON, or with bodies that a Python script computes from the same seed. The fixture's
// members build on one another in declaration order: the key gives the gateway its public half for
// checking signatures, and the gateway gives the client its address. A body test sets a reply
// before it calls, because most calls read the reply into a record and fail when it does not fit.
// The reply tests mostly skip the network and hand documents straight to json::read_document,
// checking values, defaults and error positions.
struct Fixture {
    // The signing test hands this same fixed seed to the Python reference. With a random seed the
    // two sides would sign with different keys and their bodies could not be compared byte for
    // byte.
    std::shared_ptr<const NodeSigningKey> key = std::make_shared<const NodeSigningKey>(test::test_seed());
    TestGateway gw{TestGateway::Options{.node_key = key->public_key()}};
    GatewayClient client{gw.base_url(), key, "node-1"};

    // The last request's path and body; its signature must hold.
    std::pair<std::string, std::string> last() {
        // back() needs at least one recorded request, so call this after a client call that got as
        // far as sending. A bad signature marks the test as failed but does not stop it, so path
        // and body are still returned.
        auto r = gw.requests().back();
        EXPECT_EQ(r.signature, SignatureVerdict::Valid) << r.signature_detail;
        return {r.path, r.body};
    }
};

// The reply {} is enough because a lease grant reads from an empty object. The second half checks
// lease_poll_timeout by itself, without the gateway.
TEST(EndpointBodies, LeasePoll) {
    Fixture f;
    f.gw.set_fallback(Reply::json(200, "{}"));
    struct Case {
        std::uint32_t max_tasks;
        std::uint64_t wait_s;
        const char* body;
    };
    // The third row shows the cap on the wait: 100 goes in and 25 is written to the body, while 25
    // itself passes unchanged. The last row is the largest 32-bit count, which must be written
    // unsigned and not turn into -1.
    const Case cases[] = {
        {3, 20, R"({"max_tasks":3,"wait_s":20})"},
        {0, 0, R"({"max_tasks":0,"wait_s":0})"},
        {0, 100, R"({"max_tasks":0,"wait_s":25})"},
        {4294967295u, 25, R"({"max_tasks":4294967295,"wait_s":25})"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(f.client.post_leases(c.max_tasks, c.wait_s));
        EXPECT_EQ(f.last(), std::make_pair(std::string("/v1/node-gateway/leases"), std::string(c.body)));
    }
    using std::chrono::seconds;
    // The timeout is the wait plus ten seconds, held to the first argument: a wait of 20 gives 30,
    // a wait of 100 under a bound of 35 gives 35, and a wait of 25 under a bound of 20 gives 20.
    // Without the extra seconds a poll held open for its full wait could time out just as the
    // reply is due.
    EXPECT_EQ(lease_poll_timeout(seconds(35), 0), seconds(10));
    EXPECT_EQ(lease_poll_timeout(seconds(35), 20), seconds(30));
    EXPECT_EQ(lease_poll_timeout(seconds(35), 25), seconds(35));
    EXPECT_EQ(lease_poll_timeout(seconds(35), 100), seconds(35));
    EXPECT_EQ(lease_poll_timeout(seconds(20), 25), seconds(20));
}

// The reply has to name next_heartbeat_s. It has no default, so {} would fail the ASSERT before
// the body is compared.
TEST(EndpointBodies, Heartbeat) {
    Fixture f;
    f.gw.set_fallback(Reply::json(200, R"({"next_heartbeat_s":1})"));
    struct Case {
        HeartbeatRequest request;
        const char* body;
    };
    // An unset temperature drops its key from the body, unlike capabilities, where an unset value
    // is written as null. Each row uses another state and so pins its lower-case spelling. The
    // later rows put the integers at their limits, where a narrower or signed conversion would
    // show. The lowest int is spelt -2147483647 - 1 because the literal 2147483648 does not fit an
    // int before the minus is applied.
    const Case cases[] = {
        {{7, HeartbeatState::Idle, std::nullopt, 0, 0}, R"({"seq":7,"state":"idle","queue_depth":0,"pending_results":0})"},
        {{1, HeartbeatState::Busy, -5, 1, 0},
         R"({"seq":1,"state":"busy","gpu_temp_c":-5,"queue_depth":1,"pending_results":0})"},
        {{2, HeartbeatState::Paused, -2147483647 - 1, 0, 3},
         R"({"seq":2,"state":"paused","gpu_temp_c":-2147483648,"queue_depth":0,"pending_results":3})"},
        {{18446744073709551615ull, HeartbeatState::Throttled, 2147483647, 4294967295u, 4294967295u},
         R"({"seq":18446744073709551615,"state":"throttled","gpu_temp_c":2147483647,"queue_depth":4294967295,"pending_results":4294967295})"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(f.client.post_heartbeat(c.request));
        EXPECT_EQ(f.last(), std::make_pair(std::string("/v1/node-gateway/heartbeat"), std::string(c.body)));
    }
}

// The keys come in a fixed order. Optional members that are unset are sent as null, while empty
// lists and strings stay [] and "".
TEST(EndpointBodies, Capabilities) {
    Fixture f;
    f.gw.set_fallback(Reply::json(200, R"({"accepted":true})"));
    CapabilitiesRequest agent_like;
    agent_like.packages = {{"T-CORE", "1", "ab"}, {"T-ECHO", "1", "cd"}};
    agent_like.task_groups = {"tcore.cpu"};
    agent_like.region = "local";
    agent_like.app_version = "2.1.0";
    // Starts as a copy, so task_groups, region and app_version come through unchanged in its
    // expected body and just the fields assigned below differ.
    CapabilitiesRequest full = agent_like;
    full.tier = "gold";
    // Zero is a value, not an absence: it must appear as 0 where an unset vram_gb gives null.
    full.vram_gb = 0;
    full.active_hours = "08-17";
    full.packages = {{"q\"uote\nline", "caf\xc3\xa9/1", "\x1f"}};
    struct Case {
        CapabilitiesRequest request;
        std::string body;
    };
    const std::vector<Case> cases = {
        {CapabilitiesRequest{},
         R"({"tier":null,"vram_gb":null,"packages":[],"task_groups":[],"region":"","active_hours":null,"app_version":""})"},
        {agent_like,
         R"({"tier":null,"vram_gb":null,"packages":[{"name":"T-CORE","version":"1","sha256":"ab"},)"
         R"({"name":"T-ECHO","version":"1","sha256":"cd"}],"task_groups":["tcore.cpu"],"region":"local",)"
         R"("active_hours":null,"app_version":"2.1.0"})"},
        {full,
         "{\"tier\":\"gold\",\"vram_gb\":0,\"packages\":[{\"name\":\"q\\\"uote\\nline\",\"version\":\"caf\xc3\xa9/1\","
         "\"sha256\":\"\\u001f\"}],\"task_groups\":[\"tcore.cpu\"],\"region\":\"local\",\"active_hours\":\"08-17\","
         "\"app_version\":\"2.1.0\"}"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(f.client.put_capabilities(c.request));
        // last() returns path and body without the method, so the method is read from the record
        // here.
        EXPECT_EQ(f.gw.requests().back().method, "PUT");
        EXPECT_EQ(f.last(), std::make_pair(std::string("/v1/node-gateway/capabilities"), c.body));
    }
}

// An unset gpu_model or vram_gb is left out of the body. The last row is a default-constructed
// submission, whose scores and signature are still written, as empty strings.
TEST(EndpointBodies, Benchmark) {
    Fixture f;
    f.gw.set_fallback(Reply::json(200, R"({"verified":true,"tier":"gold"})"));
    // Five different values, so that two members written under each other's keys would show in the
    // expected body.
    BenchmarkScores scores{"1", "2", "3", "4", "5"};
    struct Case {
        BenchmarkSubmission submission;
        std::string body;
    };
    const std::vector<Case> cases = {
        {{std::nullopt, std::nullopt, scores, "sig=="},
         R"({"scores":{"A":"1","B":"2","C":"3","D":"4","E":"5"},"signature":"sig=="})"},
        {{std::nullopt, 8, scores, "s"}, R"({"vram_gb":8,"scores":{"A":"1","B":"2","C":"3","D":"4","E":"5"},"signature":"s"})"},
        {{"RTX 4090", 8, scores, "s"},
         R"({"gpu_model":"RTX 4090","vram_gb":8,"scores":{"A":"1","B":"2","C":"3","D":"4","E":"5"},"signature":"s"})"},
        {{}, R"({"scores":{"A":"","B":"","C":"","D":"","E":""},"signature":""})"},
    };
    for (const auto& c : cases) {
        auto result = f.client.post_benchmark(c.submission);
        ASSERT_TRUE(result);
        EXPECT_TRUE(result->verified);
        EXPECT_EQ(result->tier, "gold");
        EXPECT_EQ(f.last(), std::make_pair(std::string("/v1/node-gateway/benchmarks"), c.body));
    }
}

// Extending sends {} and not an empty body. Releasing sends the reason, and the detail key just
// when a detail is given. The extend reply is queued for its own path, while the release replies
// come from the fallback, which is replaced midway.
TEST(EndpointBodies, LeaseExtensionAndRelease) {
    Fixture f;
    f.gw.queue("/v1/node-gateway/leases/l-9/extend", Reply::json(200, R"({"expires_at":"e","extensions_left":2})"));
    ASSERT_TRUE(f.client.post_lease_extend("l-9"));
    EXPECT_EQ(f.last(), std::make_pair(std::string("/v1/node-gateway/leases/l-9/extend"), std::string("{}")));

    // A release hands back the JSON value it receives, so null is a success that holds a null, not
    // a missing result.
    f.gw.set_fallback(Reply::json(200, "null"));
    auto released = f.client.post_lease_release("l-9", "cancelled", std::nullopt);
    ASSERT_TRUE(released);
    EXPECT_TRUE(released->is_null());
    EXPECT_EQ(f.last().second, R"({"reason":"cancelled"})");
    ASSERT_TRUE(f.client.post_lease_release("l-9", "cancelled", "machine stopping"));
    EXPECT_EQ(f.last(), std::make_pair(std::string("/v1/node-gateway/leases/l-9/release"),
                                       std::string(R"({"reason":"cancelled","detail":"machine stopping"})")));
    // An empty body is no JSON value, so the call that accepted null above fails here although the
    // status is 200.
    f.gw.set_fallback(Reply::json(200, ""));
    auto empty = f.client.post_lease_release("l-9", "cancelled", std::nullopt);
    ASSERT_FALSE(empty);
    EXPECT_EQ(gateway_error_code(empty.error()), "TN-2002");
}

// The endpoints that sign a text into their body, against the reference.
TEST(EndpointBodies, SignedBodiesMatchTheReference) {
    Fixture f;
    // One reply carries the fields of several records, so the reveal finds verification_id and
    // result, and the fraud proof finds id and status. The calls below discard what they return,
    // because it is the sent bodies that are compared.
    f.gw.set_fallback(Reply::json(200, R"({"verification_id":"v","result":"ok","id":"f","status":"s"})"));
    std::array<std::uint8_t, 32> salt{};
    // Gives 32 different bytes, from 15 up to 232 in steps of seven, so none wraps. The first is
    // below 16, which lets the check below catch a hex conversion that drops the leading zero and
    // writes f.
    for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(0x0f + i * 7);
    std::string salt_hex = to_hex(salt);
    ASSERT_EQ(salt_hex.substr(0, 2), "0f");
    std::string commitment(64, 'c');

    nlohmann::json cases = nlohmann::json::array();
    std::vector<std::function<void()>> calls;
    std::vector<std::string> paths;
    // The three lists grow together here, which keeps an index pointing at the same case in each.
    // The calls are stored and run after the script has answered. They capture by reference, so
    // commitment, salt, output and numbers must stay alive until the loop is over.
    auto add = [&](nlohmann::json c, std::function<void()> call, std::string path) {
        cases.push_back(std::move(c));
        calls.push_back(std::move(call));
        paths.push_back(std::move(path));
    };
    add({{"kind", "task_commit"}, {"task_id", "t-42"}, {"lease_id", "l-1"}, {"commitment", commitment}},
        [&] { (void)f.client.post_task_commit("t-42", "l-1", commitment); }, "/v1/node-gateway/tasks/t-42/commit");
    // Without an output, the case has no output key at all. An unset rounded hash is still given
    // to the script, as null.
    add({{"kind", "task_result"}, {"task_id", "t-42"}, {"lease_id", "l-1"}, {"output_hash", "oh"},
         {"rounded_hash", nullptr}, {"runtime_ms", 0}, {"salt", salt_hex}},
        [&] { (void)f.client.post_task_result("t-42", "l-1", "oh", std::nullopt, std::nullopt, 0, salt_hex); },
        "/v1/node-gateway/tasks/t-42/result");
    // The keys are out of order on two levels, and the accented letter is spelt as an escape.
    // nlohmann::json keeps object keys sorted, so the given order is gone once this is parsed, and
    // the body must show sorted keys and the letter in raw UTF-8.
    nlohmann::json output = nlohmann::json::parse(R"({"b":1,"a":[true,null],"c":{"z":"\u00e9","y":1.5}})");
    // An empty rounded hash is passed as a value, which differs from an unset one. The runtime is
    // the largest unsigned 64-bit number, which neither a double nor a signed integer of that
    // width could hold exactly.
    add({{"kind", "task_result"}, {"task_id", "t-42"}, {"lease_id", "l-1"}, {"output_hash", "oh"},
         {"rounded_hash", ""}, {"output", output}, {"runtime_ms", 18446744073709551615ull}, {"salt", salt_hex}},
        [&] { (void)f.client.post_task_result("t-42", "l-1", "oh", std::string(), output, 18446744073709551615ull, salt_hex); },
        "/v1/node-gateway/tasks/t-42/result");
    // Numbers of the output document in the canonical forms: exponents with their sign, small
    // fractions spelt out, integral doubles with ".0", integers as they are.
    nlohmann::json numbers = nlohmann::json::parse(
        R"({"big":1e16,"small":1e-5,"tiny":1e-6,"one":1.0,"wide":1.2345e20,"least":5e-324,"most":1.7976931348623157e308,)"
        R"("int":9007199254740993,"neg":-2.5,"neg_zero":-0.0,"list":[0.1,100.0,-7]})");
    // The integer 9007199254740993 is 2^53 + 1, the first that a double cannot hold, so a detour
    // through floating point would end in 992. "least" and "most" are the smallest and the largest
    // positive finite doubles.
    add({{"kind", "task_result"}, {"task_id", "t-9"}, {"lease_id", "l-9"}, {"output_hash", "oh"},
         {"rounded_hash", nullptr}, {"output", numbers}, {"runtime_ms", 1}, {"salt", salt_hex}},
        [&] { (void)f.client.post_task_result("t-9", "l-9", "oh", std::nullopt, numbers, 1, salt_hex); },
        "/v1/node-gateway/tasks/t-9/result");
    // A JSON null is an output, so this case has an output key, in contrast to std::nullopt in the
    // first result. The salt goes in as text here, where the reveal takes raw bytes.
    add({{"kind", "task_result"}, {"task_id", "t"}, {"lease_id", "l"}, {"output_hash", "oh"}, {"rounded_hash", "rh"},
         {"output", nullptr}, {"runtime_ms", 12}, {"salt", "s"}},
        [&] { (void)f.client.post_task_result("t", "l", "oh", std::string("rh"), nlohmann::json(nullptr), 12, "s"); },
        "/v1/node-gateway/tasks/t/result");
    add({{"kind", "verification_commit"}, {"verification_id", "v-7"}, {"commitment", commitment}},
        [&] { (void)f.client.post_verification_commit("v-7", commitment); }, "/v1/node-gateway/verifications/v-7/commit");
    // The client gets the 32 raw bytes and the script their hex form, so the comparison also
    // covers what the client makes of the bytes.
    add({{"kind", "verification_reveal"}, {"verification_id", "v-7"}, {"output_hash", "oh"}, {"rounded_hash", nullptr},
         {"salt_hex", salt_hex}, {"runtime_ms", 0}},
        [&] { (void)f.client.post_verification_reveal("v-7", "oh", std::nullopt, salt, 0); },
        "/v1/node-gateway/verifications/v-7/reveal");
    add({{"kind", "verification_reveal"}, {"verification_id", "v-7"}, {"output_hash", "oh"}, {"rounded_hash", "rh"},
         {"salt_hex", salt_hex}, {"runtime_ms", 18446744073709551615ull}},
        [&] { (void)f.client.post_verification_reveal("v-7", "oh", std::string("rh"), salt, 18446744073709551615ull); },
        "/v1/node-gateway/verifications/v-7/reveal");
    add({{"kind", "fraud_proof"}, {"task_id", "t-42"}, {"verification_id", "v-7"}, {"input_hash", "ih"},
         {"checker_output_hash", "ch"}},
        [&] { (void)f.client.post_fraud_proof("t-42", "v-7", "ih", "ch"); }, "/v1/node-gateway/fraud-proofs");

    // The script needs the seed because it signs the texts itself. Equal bodies therefore also
    // mean equal signatures, which works only as long as signing the same text twice gives the
    // same result.
    auto reference = test::run_json_reference("gateway_signing.py", {{"seed", to_hex(test::test_seed())}, {"cases", cases}});
    ASSERT_TRUE(reference);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // last() looks at the newest record, so it has to follow its own call before the next one
        // runs.
        calls[i]();
        auto [path, body] = f.last();
        EXPECT_EQ(path, paths[i]);
        EXPECT_EQ(body, (*reference)["results"][i]["body"].get<std::string>()) << cases[i].dump();
    }
    // The signed texts as the node builds them.
    const auto& r = (*reference)["results"];
    EXPECT_EQ(task_commit_text("t-42", "l-1", commitment), r[0]["text"].get<std::string>());
    EXPECT_EQ(task_result_text("t-42", "l-1", "oh", std::nullopt), r[1]["text"].get<std::string>());
    // The literals fix the layout: a version tag, then the fields, joined by newlines. An unset
    // rounded hash leaves its field empty, so the text ends in a newline after oh.
    EXPECT_EQ(task_result_text("t-42", "l-1", "oh", std::nullopt), "tolvek-task-result-v1\nt-42\nl-1\noh\n");
    EXPECT_EQ(verification_commit_text("v-7", commitment), r[5]["text"].get<std::string>());
    EXPECT_EQ(verification_result_text("v-7", "oh", std::nullopt), "tolvek-verification-result-v1\nv-7\noh\n");
    // The two newlines after ih enclose an empty field, whose place is kept although the call
    // passes nothing for it.
    EXPECT_EQ(fraud_proof_text("t-42", "v-7", "ih", "ch"), "tolvek-fraud-proof-v1\nt-42\nv-7\nih\n\nch");
    EXPECT_EQ(fraud_proof_text("t-42", "v-7", "ih", "ch"), r[8]["text"].get<std::string>());
    // The sorted output: {"a":[true,null],"b":1,...}.
    EXPECT_NE(r[2]["body"].get<std::string>().find(R"("output":{"a":[true,null],"b":1,"c":{"y":1.5,"z":"é"}})"),
              std::string::npos);
    // These search the script's body, which the loop has compared with the client's. A form that
    // both sides got wrong in the same way would show here.
    EXPECT_NE(r[3]["body"].get<std::string>().find(R"("big":1e+16,)"), std::string::npos) << r[3]["body"];
    EXPECT_NE(r[3]["body"].get<std::string>().find(R"("small":0.00001,)"), std::string::npos) << r[3]["body"];
}

// The reply is returned as a bare JSON value, so a list, a string, null or a number with blanks
// around it succeeds just as an object does. An empty body and one over the size cap fail.
TEST(EndpointReplies, TaskResultTakesAnyJsonValue) {
    Fixture f;
    for (const char* reply : {R"({"accepted":true})", "[]", "\"ok\"", "null", " 7 "}) {
        f.gw.queue("/v1/node-gateway/tasks/t/result", Reply::json(200, reply));
        auto result = f.client.post_task_result("t", "l", "h", std::nullopt, std::nullopt, 1, "s");
        ASSERT_TRUE(result) << reply;
        EXPECT_EQ(*result, nlohmann::json::parse(reply));
    }
    f.gw.queue("/v1/node-gateway/tasks/t/result", Reply::json(200, ""));
    EXPECT_FALSE(f.client.post_task_result("t", "l", "h", std::nullopt, std::nullopt, 1, "s"));
    // The blanks and two brackets make 1,048,578 bytes, two over the cap. The text would parse as
    // an empty list, so its size alone is what gets it refused.
    Reply big = Reply::json(200, "[" + std::string(1048576, ' ') + "]");
    f.gw.queue("/v1/node-gateway/tasks/t/result", big);
    auto too_big = f.client.post_task_result("t", "l", "h", std::nullopt, std::nullopt, 1, "s");
    ASSERT_FALSE(too_big);
    EXPECT_EQ(message(too_big.error()), "unreadable gateway response: response larger than 1048576 bytes");
}

// ---- reply readers ------------------------------------------------------------------------

// "" when the document reads, else the reader's message with its position.
template <class T>
std::string refusal(std::string_view doc) {
    // A document that reads gives "", so the checks below that expect anything but "" ask for a
    // refusal without fixing its wording.
    auto r = json::read_document<T>(doc);
    return r ? std::string() : r.error().text();
}

// A grant reads from an object or from an array taken by position, where [[]] fills just the first
// list. Unknown keys are skipped. Null is accepted for server_time but not for a list.
TEST(EndpointReplies, LeaseGrant) {
    for (const char* doc : {"{}", "[]", "[[]]", R"({"tickets":[],"verifications":[],"liveness":[],"server_time":null})",
                            R"({"unknown":{"deep":[1,2]}})"}) {
        auto g = json::read_document<LeaseGrant>(doc);
        ASSERT_TRUE(g) << doc << ": " << g.error().text();
        EXPECT_TRUE(g->tickets.empty() && g->verifications.empty() && g->liveness.empty());
        EXPECT_FALSE(g->server_time);
    }
    auto with_time = json::read_document<LeaseGrant>(R"({"server_time":"2026-01-01T00:00:00Z"})");
    ASSERT_TRUE(with_time);
    EXPECT_EQ(with_time->server_time, "2026-01-01T00:00:00Z");
    // Columns count from one. The four members end at column 14 and the surplus 5 stands at column
    // 16. For a value of the wrong type the position is that of its last character, so the null in
    // the next line is reported at column 15.
    EXPECT_EQ(refusal<LeaseGrant>("[[],[],[],null,5]"), "trailing characters at line 1 column 16");
    EXPECT_EQ(refusal<LeaseGrant>(R"({"tickets":null})"), "invalid type: null, expected a sequence at line 1 column 15");
    EXPECT_EQ(refusal<LeaseGrant>("null"), "invalid type: null, expected struct LeaseGrant at line 1 column 4");
    EXPECT_EQ(refusal<LeaseGrant>(""), "EOF while parsing a value at line 1 column 0");
    // A missing field is noticed at the brace that closes its object: column 45 ends the
    // challenge, not the whole document.
    EXPECT_EQ(refusal<LeaseGrant>(R"({"liveness":[{"challenge_id":"c","nonce":"n"}]})"),
              "missing field `deadline` at line 1 column 45");
}

// A silent acknowledgement means that the reveal is open: reveal_open is true when the key is
// absent. Null is not the same as absent and is refused.
TEST(EndpointReplies, TaskCommitAck) {
    auto empty = json::read_document<TaskCommitAck>("{}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->reveal_open);
    EXPECT_FALSE(empty->reveal_after || empty->server_time);
    auto later = json::read_document<TaskCommitAck>(R"({"reveal_open":false,"reveal_after":"2026-01-01T00:00:05Z"})");
    ASSERT_TRUE(later);
    EXPECT_FALSE(later->reveal_open);
    EXPECT_EQ(later->reveal_after, "2026-01-01T00:00:05Z");
    // The array form may stop early when the members left over have defaults.
    auto array = json::read_document<TaskCommitAck>("[false]");
    ASSERT_TRUE(array);
    EXPECT_FALSE(array->reveal_open);
    EXPECT_EQ(refusal<TaskCommitAck>(R"({"reveal_open":null})"),
              "invalid type: null, expected a boolean at line 1 column 19");
    EXPECT_NE(refusal<TaskCommitAck>(R"([true,null,null,null])"), "");
}

TEST(EndpointReplies, LeaseExtendAck) {
    for (const char* doc : {R"({"expires_at":"x","extensions_left":3})", R"(["x",3])",
                            R"({"extensions_left":3,"note":"hi","expires_at":"x"})"}) {
        auto a = json::read_document<LeaseExtendAck>(doc);
        ASSERT_TRUE(a) << doc;
        EXPECT_EQ(a->expires_at, "x");
        EXPECT_EQ(a->extensions_left, 3u);
        EXPECT_FALSE(a->server_time);
    }
    // The message names the size of the full record, 3, although the two-element array above
    // reads: server_time may be left off the end, extensions_left may not.
    EXPECT_EQ(refusal<LeaseExtendAck>(R"(["x"])"),
              "invalid length 1, expected struct LeaseExtendAck with 3 elements at line 1 column 5");
    EXPECT_EQ(refusal<LeaseExtendAck>(R"({"expires_at":"x"})"), "missing field `extensions_left` at line 1 column 18");
    // With both required fields missing, the message names expires_at, which comes first in the
    // array form.
    EXPECT_EQ(refusal<LeaseExtendAck>("{}"), "missing field `expires_at` at line 1 column 2");
    // One below zero and one above the largest 32-bit value: a count out of range is refused, not
    // wrapped or clipped.
    EXPECT_NE(refusal<LeaseExtendAck>(R"({"expires_at":"x","extensions_left":-1})"), "");
    EXPECT_NE(refusal<LeaseExtendAck>(R"({"expires_at":"x","extensions_left":4294967296})"), "");
    EXPECT_NE(refusal<LeaseExtendAck>(""), "");
}

// The interval is the one required member. Null is accepted for roles but not for commands, whose
// empty state is an empty list.
TEST(EndpointReplies, HeartbeatAck) {
    for (const char* doc : {R"({"next_heartbeat_s":15})", "[15]", R"({"next_heartbeat_s":15,"roles":null})",
                            R"({"next_heartbeat_s":15,"commands":[]})", R"({"next_heartbeat_s":15,"notice":"x"})"}) {
        auto a = json::read_document<HeartbeatAck>(doc);
        ASSERT_TRUE(a) << doc;
        EXPECT_EQ(a->next_heartbeat_s, 15u);
        EXPECT_TRUE(a->commands.empty());
        EXPECT_FALSE(a->server_time || a->roles);
    }
    auto command = json::read_document<HeartbeatAck>(R"([15,["refresh_capabilities"]])");
    ASSERT_TRUE(command);
    EXPECT_EQ(command->commands, std::vector<std::string>{"refresh_capabilities"});
    // Zero is read as it stands. The reader sets no lower bound on the interval, so code that
    // waits for it has to cope with zero.
    auto roles = json::read_document<HeartbeatAck>(R"({"next_heartbeat_s":0,"roles":{"provider":true,"checker":false}})");
    ASSERT_TRUE(roles);
    EXPECT_EQ(roles->next_heartbeat_s, 0u);
    EXPECT_EQ(roles->roles, (Roles{true, false}));
    EXPECT_EQ(refusal<HeartbeatAck>("{}"), "missing field `next_heartbeat_s` at line 1 column 2");
    EXPECT_EQ(refusal<HeartbeatAck>("[]"), "invalid length 0, expected struct HeartbeatAck with 4 elements at line 1 column 2");
    EXPECT_NE(refusal<HeartbeatAck>(R"({"next_heartbeat_s":-1})"), "");
    EXPECT_NE(refusal<HeartbeatAck>(R"({"next_heartbeat_s":1.5})"), "");
    // roles may be left out whole, but once present it needs both members. The error stands at its
    // own closing brace, column 48.
    EXPECT_EQ(refusal<HeartbeatAck>(R"({"next_heartbeat_s":15,"roles":{"provider":true}})"),
              "missing field `checker` at line 1 column 48");
    EXPECT_NE(refusal<HeartbeatAck>(R"({"next_heartbeat_s":15,"commands":null})"), "");
    EXPECT_NE(refusal<HeartbeatAck>(""), "");
}

// Texts that are not sent become empty strings, so an empty min_version means that the gateway
// named none.
TEST(EndpointReplies, CapabilityAckAndBenchmarkResult) {
    for (const char* doc : {R"({"accepted":true})", "[true]"}) {
        auto a = json::read_document<CapabilityAck>(doc);
        ASSERT_TRUE(a) << doc;
        EXPECT_TRUE(a->accepted);
        EXPECT_EQ(a->min_version, "");
        EXPECT_EQ(a->status, "");
    }
    auto full = json::read_document<CapabilityAck>(R"({"status":"ok","min_version":"2.0.0","accepted":false})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->min_version, "2.0.0");
    EXPECT_EQ(refusal<CapabilityAck>(R"({"status":"ok"})"), "missing field `accepted` at line 1 column 15");
    EXPECT_EQ(refusal<CapabilityAck>("null"), "invalid type: null, expected struct CapabilityAck at line 1 column 4");
    EXPECT_NE(refusal<CapabilityAck>(R"({"accepted":true,"status":null})"), "");
    EXPECT_NE(refusal<CapabilityAck>(R"([true,"a","b","c"])"), "");

    // An absent tier and a null one give the same unset value, while verified has no default and
    // {} is refused.
    for (const char* doc : {R"({"verified":false})", R"({"verified":false,"tier":null})", "[false]",
                            R"({"verified":false,"extra":{"x":1}})"}) {
        auto b = json::read_document<BenchmarkResult>(doc);
        ASSERT_TRUE(b) << doc;
        EXPECT_FALSE(b->verified);
        EXPECT_FALSE(b->tier);
    }
    EXPECT_NE(refusal<BenchmarkResult>(""), "");
    EXPECT_NE(refusal<BenchmarkResult>("{}"), "");
}

// fraud_proof_suggested is false when absent but does not accept null, whereas task_id takes both
// absence and null as unset.
TEST(EndpointReplies, VerificationOutcomeAndFraudProof) {
    for (const char* doc : {R"({"verification_id":"v","result":"match"})", R"(["v","match"])",
                            R"({"verification_id":"v","result":"match","task_id":null})"}) {
        auto o = json::read_document<VerificationOutcome>(doc);
        ASSERT_TRUE(o) << doc;
        EXPECT_EQ(o->verification_id, "v");
        EXPECT_EQ(o->result, "match");
        EXPECT_FALSE(o->fraud_proof_suggested);
        EXPECT_FALSE(o->task_id);
    }
    auto suggested =
        json::read_document<VerificationOutcome>(R"(["v","mismatch",true,"t-1"])");
    ASSERT_TRUE(suggested);
    EXPECT_TRUE(suggested->fraud_proof_suggested);
    EXPECT_EQ(suggested->task_id, "t-1");
    EXPECT_NE(refusal<VerificationOutcome>(R"({"verification_id":"v","result":"m","fraud_proof_suggested":null})"), "");
    EXPECT_EQ(refusal<VerificationOutcome>(R"({"verification_id":"v"})"), "missing field `result` at line 1 column 23");
    EXPECT_EQ(refusal<VerificationOutcome>(R"(["v"])"),
              "invalid length 1, expected struct VerificationOutcome with 4 elements at line 1 column 5");

    auto proof = json::read_document<FraudProof>(R"({"id":"f-1","status":"filed","extra":true})");
    ASSERT_TRUE(proof);
    EXPECT_EQ(proof->id, "f-1");
    EXPECT_EQ(proof->status, "filed");
    // A repeated key is an error and does not overwrite the first value. It is noticed at the end
    // of the second key, column 14, before the value behind it is read.
    EXPECT_EQ(refusal<FraudProof>(R"({"id":"a","id":"b","status":"s"})"), "duplicate field `id` at line 1 column 14");
    EXPECT_EQ(refusal<FraudProof>(R"({"id":"a"})"), "missing field `status` at line 1 column 10");
    EXPECT_NE(refusal<FraudProof>(""), "");
}

// The calls fail even where the record would read from {}, as a lease grant does: an empty body is
// no document, so no defaults apply.
TEST(EndpointReplies, AnEmptySuccessfulReplyIsUnreadable) {
    Fixture f;
    f.gw.set_fallback(Reply::json(200, ""));
    std::array<std::uint8_t, 32> salt{};
    std::vector<std::optional<GatewayError>> errors;
    // Generic because the calls return different result types. A success is stored as an empty
    // entry, so the loop below fails on it instead of passing over it.
    auto keep = [&](auto r) { errors.push_back(r ? std::nullopt : std::optional<GatewayError>(r.error())); };
    keep(f.client.post_leases(1, 0));
    keep(f.client.post_task_commit("t", "l", "c"));
    keep(f.client.post_lease_extend("l"));
    keep(f.client.post_heartbeat(HeartbeatRequest{}));
    keep(f.client.put_capabilities(CapabilitiesRequest{}));
    keep(f.client.post_benchmark(BenchmarkSubmission{}));
    keep(f.client.post_verification_reveal("v", "h", std::nullopt, salt, 1));
    keep(f.client.post_fraud_proof("t", "v", "i", "o"));
    for (const auto& e : errors) {
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(message(*e), "unreadable gateway response: unreadable JSON: EOF while parsing a value at line 1 column 0");
    }
    // Those that do not read their reply succeed.
    EXPECT_TRUE(f.client.post_verification_commit("v", "c"));
    EXPECT_TRUE(f.client.delete_self());
}

}  // namespace
