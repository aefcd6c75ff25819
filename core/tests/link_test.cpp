// Linking and unlinking against the loopback test gateway (on 127.0.0.1 and
// on [::1]): the link request's bytes and signature against the Python
// reference, the unsigned status poll, reading replies, the user's texts,
// the profile a confirmed link writes, undoing a link whose profile cannot be
// saved, unlinking, and the HTTP date reader.
#include "link.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "key_file.hpp"
#include "rfc3339.hpp"
#include "support/fake_facts.hpp"
#include "support/gateway_test_helpers.hpp"
#include "support/python_reference.hpp"
#include "support/scratch.hpp"
#include "support/test_gateway.hpp"

using namespace tolvek;
using test::FakeFacts;
using test::Reply;
using test::ScratchDir;
using test::SignatureVerdict;
using test::TestGateway;

namespace {

// Runs the link client, the profile writer and the unlink step against a local gateway that
// answers from queued replies and records what it receives. A test typically queues replies, makes
// the call, then checks the returned value or text together with the recorded requests. The
// gateway is given the node's public key so that it can judge signatures, and fake machine facts
// and fixed clocks make the signed bytes repeatable. Replies have to be queued before the call
// that consumes them. Further groups check the reply reader, the user texts, the roles of a new
// profile and the date reader without any gateway.
const std::string link_path = "/v1/node-gateway/link-requests";
const std::string self_path = "/v1/node-gateway/self";
// Holds link_id, status and expires_at, the fields a status needs; the reader refuses a reply
// without link_id or expires_at.
const std::string pending_reply = R"({"link_id":"L1","status":"pending","expires_at":"2026-12-15T02:17:49Z"})";

// A desktop machine with the machine ID abc.
FakeFacts desktop_facts() {
    FakeFacts facts;
    // Just the D-Bus path exists here, so the ID has to be found without /etc/machine-id. The
    // newline is not part of the ID: the reference request is computed from plain "abc".
    facts.files["/var/lib/dbus/machine-id"] = "abc\n";
    return facts;
}

// A container that sees a machine-ID file, but not one mounted from its host.
FakeFacts container_without_host_id() {
    FakeFacts facts;
    facts.present.insert("/.dockerenv");
    facts.files["/etc/machine-id"] = "0123456789abcdef0123456789abcdef\n";
    // The root file system is the one mount listed. With no entry for /etc/machine-id, the file
    // counts as the container's own and not the host's.
    facts.files["/proc/self/mountinfo"] = "22 1 0:21 / / rw,relatime - overlay overlay rw\n";
    return facts;
}

// The seed must be declared before the key, since members are initialized in that order and the
// key is built from the seed. The seed stays available because the Python reference signs with it.
struct Node {
    Ed25519Seed seed = test::random_seed();
    std::shared_ptr<const NodeSigningKey> key = std::make_shared<const NodeSigningKey>(seed);
    TestGateway::Options gateway_options(TestGateway::Family family = TestGateway::Family::Ipv4) const {
        return TestGateway::Options{.family = family, .node_key = key->public_key()};
    }
};

// Asks for the provider role and not the checker role, with code 123456. The reference call in the
// signature test repeats these values, so change them together.
LinkRequest valid_request(const Node& node, const SystemFacts& facts) {
    auto request = build_link_request(node.key->public_key(), LinkMethod::Code, std::string("123456"), true, false, facts);
    EXPECT_TRUE(request.has_value());
    return *request;
}

// The time is in milliseconds and is captured by value, so the clock stays valid after this
// function returns. A fixed reading makes the timestamp header, and with it the signature,
// predictable.
LinkClientOptions fixed_clock(u128 now) {
    LinkClientOptions options;
    options.clock = [now] { return now; };
    return options;
}

// Checks a link request's signature with the public key its own body names.
bool signed_by_key_in_body(const test::RecordedRequest& r) {
    // With exceptions turned off, a body that is not JSON comes back as a discarded value, and the
    // check answers false instead of throwing.
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.contains("node_public_key")) return false;
    auto key_bytes = base64_decode(body["node_public_key"].get<std::string>());
    const std::string* timestamp = r.header("Tolvek-Timestamp");
    const std::string* signature_b64 = r.header("Tolvek-Node-Signature");
    // The length is checked here because the copy below writes into a fixed array of 32 bytes.
    if (!key_bytes || key_bytes->size() != 32 || !timestamp || !signature_b64) return false;
    auto signature = base64_decode(*signature_b64);
    if (!signature || signature->size() != 64) return false;
    Ed25519PublicKey key{};
    std::copy(key_bytes->begin(), key_bytes->end(), key.begin());
    // The signed text is four parts joined by newlines, with none at the end: for example POST,
    // the link path, 1765764469123 and the 64 hex digits of the body's SHA-256. Changing one byte
    // of the body therefore breaks the signature.
    std::string canonical = r.method + "\n" + r.path + "\n" + *timestamp + "\n" + sha256_hex(r.body);
    return ed25519_verify(key, as_bytes(canonical), as_bytes(*signature));
}

// Returns null when the error holds another alternative, so tests compare with nullptr. The
// pointer refers into the error passed in and is valid only as long as that error is.
template <class T>
const T* error_as(const LinkError& e) {
    return std::get_if<T>(&e.value);
}

std::string seed_hex(const Ed25519Seed& seed) { return to_hex(seed); }

// Tests on this fixture run once for each address family and get the family from GetParam.
class LinkOverFamily : public ::testing::TestWithParam<TestGateway::Family> {};

// The lambda names the instances Ipv4 and Ipv6, so a failure report says which loopback address
// was in use instead of giving an index.
INSTANTIATE_TEST_SUITE_P(Loopback, LinkOverFamily,
                         ::testing::Values(TestGateway::Family::Ipv4, TestGateway::Family::Ipv6),
                         [](const auto& param_info) { return param_info.param == TestGateway::Family::Ipv4 ? "Ipv4" : "Ipv6"; });

// ---- the code and the machine -------------------------------------------------------------------

TEST(BuildLinkRequest, TheCodeMustBeSixAsciiDigitsAndIsCheckedFirst) {
    Node node;
    FakeFacts desktop = desktop_facts();
    FakeFacts container = container_without_host_id();
    struct Case {
        std::optional<std::string> code;
        bool ok;
    };
    // The entries with a space show that the code is not trimmed, and nullopt stands for no code
    // given. The last entry is 18 bytes long and none of them is ASCII.
    const std::vector<Case> cases = {
        {"123456", true},   {"000000", true},   {"12345", false},    {"1234567", false},
        {"12a456", false},  {" 123456", false}, {"123456 ", false},  {std::nullopt, false},
        {"", false},        {"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code.value_or("<none>"));
        // The desktop has a usable machine ID, so the code alone decides this result.
        auto request = build_link_request(node.key->public_key(), LinkMethod::Code, c.code, true, false, desktop);
        if (c.ok) {
            ASSERT_TRUE(request.has_value());
            EXPECT_EQ(request->code, c.code);
        } else {
            ASSERT_FALSE(request.has_value());
            EXPECT_NE(error_as<LinkError::BadCode>(request.error()), nullptr);
            EXPECT_EQ(link_failure_text(request.error()), "the code must be 6 digits");
            // The code is tested before the machine: a container without its
            // host's machine ID still hears about the code.
            auto in_container =
                build_link_request(node.key->public_key(), LinkMethod::CliCode, c.code, true, false, container);
            ASSERT_FALSE(in_container.has_value());
            EXPECT_NE(error_as<LinkError::BadCode>(in_container.error()), nullptr);
        }
    }
    // "qr" takes no code: none passes, and a given one is not sent.
    for (const auto& code : {std::optional<std::string>(), std::optional<std::string>("12")}) {
        auto qr = build_link_request(node.key->public_key(), LinkMethod::Qr, code, true, true, desktop);
        ASSERT_TRUE(qr.has_value());
        // A code is dropped here and not judged: "12" would be refused for the code method, yet
        // the request is built.
        EXPECT_FALSE(qr->code.has_value());
        EXPECT_EQ(link_request_json(*qr).find("\"code\""), std::string::npos);
        // The public key follows the method directly: a missing code is left out of the body, not
        // written as null.
        EXPECT_TRUE(link_request_json(*qr).starts_with(R"({"method":"qr","node_public_key":")"));
    }
}

TEST(BuildLinkRequest, RefusesAMachineWithoutUsableMachineId) {
    Node node;
    // The code is a good one, so the request gets past the code check and the refusal comes from
    // the machine.
    auto container = build_link_request(node.key->public_key(), LinkMethod::Code, std::string("123456"), true, false,
                                        container_without_host_id());
    ASSERT_FALSE(container.has_value());
    EXPECT_NE(error_as<LinkError::ContainerNoMachineId>(container.error()), nullptr);
    EXPECT_EQ(link_failure_text(container.error()),
              "this container has no machine ID from its host \u00b7 run it with: docker run -v "
              "/etc/machine-id:/etc/machine-id:ro \u2026 (Compose: volumes: "
              "[\"/etc/machine-id:/etc/machine-id:ro\"])");

    FakeFacts no_id;  // not in a container, no machine-ID file
    auto missing = build_link_request(node.key->public_key(), LinkMethod::Code, std::string("123456"), true, false, no_id);
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(error_as<LinkError::NoMachineId>(missing.error()), nullptr);
    EXPECT_EQ(link_failure_text(missing.error()),
              "this Linux machine has no machine ID \u00b7 create one once as root: `systemd-machine-id-setup`, or "
              "`dbus-uuidgen > /etc/machine-id` (Alpine: `apk add dbus && dbus-uuidgen > /etc/machine-id`), then link "
              "again");

    // The same container with the host's machine-ID file mounted links.
    FakeFacts mounted = container_without_host_id();
    // Appends a second mount whose mount point is /etc/machine-id. The file's content and the
    // container marker stay as they were, so this line alone turns the refusal into a request.
    mounted.files["/proc/self/mountinfo"] += "600 22 8:1 /etc/machine-id /etc/machine-id ro,relatime - ext4 /dev/sda1 rw\n";
    EXPECT_TRUE(build_link_request(node.key->public_key(), LinkMethod::Code, std::string("123456"), true, false, mounted)
                    .has_value());
}

// ---- the link request on the wire ------------------------------------------------------------------

TEST_P(LinkOverFamily, TheLinkRequestIsSignedAndItsBytesMatchTheReference) {
    Node node;
    TestGateway gw(node.gateway_options(GetParam()));
    gw.queue("POST", link_path, Reply::json(201, pending_reply));
    FakeFacts facts = desktop_facts();
    LinkRequest request = valid_request(node, facts);
    // Milliseconds since 1970. The reference script gets the same number as text, because the
    // signature covers the timestamp as it is written in the header.
    const u128 now = 1765764469123;
    LinkClient client(gw.base_url() + "//", fixed_clock(now));

    auto status = client.request_link(*node.key, request);
    ASSERT_TRUE(status.has_value()) << link_failure_text(status.error());
    EXPECT_EQ(status->link_id, "L1");
    EXPECT_EQ(status->status, "pending");
    EXPECT_EQ(link_status_text(*status), "Waiting for you to confirm in Tolvek App");

    // The script builds body and signature from the same inputs. Ed25519 signatures are
    // deterministic, so the two can be compared exactly. The host "box" and the 16 threads are not
    // set in this test; they must match what FakeFacts reports by default.
    auto reference = test::run_json_reference("link_request.py", {{"seed", seed_hex(node.seed)},
                                         {"method", "code"},
                                         {"code", "123456"},
                                         {"machine_id", "abc"},
                                         {"host", "box"},
                                         {"threads", 16},
                                         {"provider", true},
                                         {"checker", false},
                                         {"timestamp", "1765764469123"},
                                         {"version", "2.1.0"}});
    ASSERT_TRUE(reference.has_value());

    auto seen = gw.requests();
    // Stops the test here if the count is wrong, since the next lines index the first request.
    ASSERT_EQ(seen.size(), 1u);
    const auto& r = seen[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, link_path);  // the base URL's "//" is gone
    EXPECT_EQ(r.body, (*reference)["body"].get<std::string>());
    // Member order matters as well as content, because the hash of these exact bytes is signed.
    EXPECT_TRUE(r.body.starts_with(R"({"method":"code","code":"123456","node_public_key":")")) << r.body;
    EXPECT_TRUE(r.body.ends_with(R"("requested_roles":{"provider":true,"checker":false},"app_version":"2.1.0"})"))
        << r.body;
    // Unknown GPU values are sent as null, unlike the code of a "qr" request, which is left out
    // altogether.
    EXPECT_NE(r.body.find(R"("ram_gb":1,"gpu":null,"vram_gb":null})"), std::string::npos) << r.body;
    EXPECT_EQ(*r.header("Tolvek-Timestamp"), "1765764469123");
    EXPECT_EQ(*r.header("Tolvek-Node-Signature"), (*reference)["signature"].get<std::string>());
    // The node ID first comes with a confirmed link, so a link request has none to name and is
    // identified by the public key in its body.
    EXPECT_EQ(r.header("Tolvek-Node-Id"), nullptr);
    // Two separate checks: this one takes the key from the body, the gateway's verdict below uses
    // the key it was set up with. Both hold only if the body names the key that signed.
    EXPECT_TRUE(signed_by_key_in_body(r));
    EXPECT_EQ(r.signature, SignatureVerdict::Valid) << r.signature_detail;
    EXPECT_EQ(*r.header("content-type"), "application/json");
    EXPECT_EQ(*r.header("accept"), "application/json");
    EXPECT_EQ(*r.header("user-agent"), "tolvek-node/2.1.0");
    // Our own headers, in their order.
    std::vector<std::string> ours;
    // Drops the headers the HTTP library adds, such as the user agent. The comparison is
    // case-sensitive, so it fixes the spelling of the names as well as their order.
    for (const auto& name : r.header_names())
        if (name == "content-type" || name == "accept" || name.starts_with("Tolvek-")) ours.push_back(name);
    EXPECT_EQ(ours, (std::vector<std::string>{"content-type", "accept", "Tolvek-Timestamp", "Tolvek-Node-Signature"}));
}

TEST(LinkRequest, TakesThePlainClockAndIsNeverRetried) {
    Node node;
    TestGateway gw(node.gateway_options());
    // Three replies are queued but two requests are expected. A client that retried after the 401
    // would receive the third reply and report success, and the count below would be three.
    gw.queue("POST", link_path, Reply::json(200, pending_reply));
    gw.queue("POST", link_path, Reply::problem(401, "E-NODE-REPLAY", "replayed"));
    gw.queue("POST", link_path, Reply::json(200, pending_reply));
    FakeFacts facts = desktop_facts();
    LinkClient client(gw.base_url(), fixed_clock(5000));

    ASSERT_TRUE(client.request_link(*node.key, valid_request(node, facts)).has_value());
    // A replay refusal is final for the link client.
    auto replayed = client.request_link(*node.key, valid_request(node, facts));
    ASSERT_FALSE(replayed.has_value());
    const auto* http = error_as<LinkError::Http>(replayed.error());
    ASSERT_NE(http, nullptr);
    // Status and problem code reach the caller unchanged, so it can tell a replay from other
    // refusals.
    EXPECT_EQ(http->status, 401);
    EXPECT_EQ(http->code, "E-NODE-REPLAY");

    auto seen = gw.requests();
    ASSERT_EQ(seen.size(), 2u);
    // Both carry the clock's reading itself: the per-key increasing
    // timestamps of the gateway client are not used.
    EXPECT_EQ(*seen[0].header("Tolvek-Timestamp"), "5000");
    EXPECT_EQ(*seen[1].header("Tolvek-Timestamp"), "5000");
    for (const auto& r : seen) EXPECT_EQ(r.signature, SignatureVerdict::Valid) << r.signature_detail;
}

TEST(LinkRequest, ARefusedBaseUrlSendsNothing) {
    Node node;
    TestGateway gw(node.gateway_options());
    // Anything that did go out would be answered with a good status, so a base URL wrongly let
    // through would show up as a success below.
    gw.set_fallback(Reply::json(200, pending_reply));
    FakeFacts facts = desktop_facts();
    // The real port is used so that some of the refused URLs still point at the running gateway:
    // the request fails because of the URL and not because nobody listens.
    const std::string port = std::to_string(gw.port());
    struct Case {
        std::string base;
        std::string detail_prefix;
    };
    // The host "localhost." with its final dot does not get the exception that lets the tests use
    // plain http on loopback addresses.
    const std::vector<Case> cases = {
        {"http://localhost.:" + port, "release builds only connect over https://"},
        {"ftp://127.0.0.1:" + port, "only https:// is accepted"},
        {"", "invalid URL: "},
        // A query in the base URL would move the signed path into it.
        {gw.base_url() + "/?x=", "the request path would not be sent as built"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        LinkClient client(c.base);
        // Both calls are made before the loop body first runs. The signed request and the unsigned
        // poll must refuse a base URL with the same error.
        for (auto result : {client.request_link(*node.key, valid_request(node, facts)), client.link_status("L1")}) {
            ASSERT_FALSE(result.has_value());
            const auto* unreachable = error_as<LinkError::Unreachable>(result.error());
            ASSERT_NE(unreachable, nullptr);
            EXPECT_TRUE(unreachable->detail.starts_with(c.detail_prefix)) << unreachable->detail;
        }
    }
    // Counted after all the cases, so one stray request from either call would fail the test.
    EXPECT_EQ(gw.request_count(), 0u);
}

// ---- the status poll ---------------------------------------------------------------------------------

TEST_P(LinkOverFamily, TheStatusPollIsUnsigned) {
    Node node;
    TestGateway gw(node.gateway_options(GetParam()));
    // A fallback and not a queued reply, because two polls for different IDs get the same answer.
    gw.set_fallback(Reply::json(200, R"({"link_id":"L1","status":"awaiting_confirm","expires_at":"x"})"));
    // No clock is passed: a poll carries no timestamp. The two slashes at the end must not show up
    // in the targets checked below.
    LinkClient client(gw.base_url() + "//");

    auto status = client.link_status("L1");
    ASSERT_TRUE(status.has_value()) << link_failure_text(status.error());
    EXPECT_EQ(link_status_text(*status), "Open Tolvek App to confirm this machine");
    // An id from the gateway stays one path segment.
    ASSERT_TRUE(client.link_status("a/b?c#d").has_value());
    // Dot segments would name another path: refused, nothing sent.
    auto dots = client.link_status("..");
    // Percent-encoding does not change dots, so escaping cannot make ".." an ordinary segment and
    // the ID has to be refused outright.
    ASSERT_FALSE(dots.has_value());
    EXPECT_NE(error_as<LinkError::Unreachable>(dots.error()), nullptr);

    auto seen = gw.requests();
    // Two and not three: the ".." poll never reached the gateway.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, link_path + "/L1");
    // The slash, question mark and hash become %2F, %3F and %23, so none of them can start a new
    // segment, a query or a fragment.
    EXPECT_EQ(seen[1].target, link_path + "/a%2Fb%3Fc%23d");
    for (const auto& r : seen) {
        EXPECT_EQ(r.header("Tolvek-Timestamp"), nullptr);
        EXPECT_EQ(r.header("Tolvek-Node-Signature"), nullptr);
        EXPECT_EQ(r.header("Tolvek-Node-Id"), nullptr);
        // A poll has no body, so it names no content type.
        EXPECT_EQ(r.header("content-type"), nullptr);
        EXPECT_EQ(*r.header("accept"), "application/json");
        EXPECT_TRUE(r.body.empty());
    }
}

// ---- reading replies ------------------------------------------------------------------------------------

TEST(LinkStatusRecord, ReadsTheObjectAndTheArrayForm) {
    // The object form may leave out the optional fields. The array form is read by position and
    // needs all seven places: the ID first, the status second, the expiry last, and null for the
    // four optional ones between.
    auto object = json::read_document<LinkStatus>(R"({"link_id":"L1","status":"pending","expires_at":"x"})");
    auto array = json::read_document<LinkStatus>(R"(["L1","pending",null,null,null,null,"x"])");
    ASSERT_TRUE(object.has_value());
    ASSERT_TRUE(array.has_value());
    for (const auto* s : {&*object, &*array}) {
        EXPECT_EQ(s->link_id, "L1");
        EXPECT_EQ(s->status, "pending");
        EXPECT_EQ(s->expires_at, "x");
        // Fields left out of the object and nulls in the array both end up as empty optionals.
        EXPECT_FALSE(s->node_id || s->qr_url || s->error_code || s->roles);
    }
    // Here the members come in another order, the unknown "hint" with its nested value is skipped,
    // and a null error code is accepted.
    auto full = json::read_document<LinkStatus>(
        R"({"hint":[1,{"a":2}],"expires_at":"x","roles":{"checker":true,"provider":false},"node_id":"n-7",)"
        R"("error_code":null,"qr_url":"https://q","status":"confirmed","link_id":"L1"})");
    ASSERT_TRUE(full.has_value()) << full.error().text();
    EXPECT_EQ(full->node_id, "n-7");
    EXPECT_EQ(full->qr_url, "https://q");
    // Roles lists provider first and checker second, while the reply above names them the other
    // way round; they are matched by name.
    EXPECT_EQ(full->roles, (Roles{false, true}));

    struct Refused {
        std::string text;
        std::string message_start;
    };
    // An empty message start matches any message, so for the array of eight elements only the
    // refusal itself is checked. The array of six has to report both its length and the seven
    // expected.
    const std::vector<Refused> refused = {
        {R"({"link_id":"L1","status":"pending"})", "missing field `expires_at`"},
        {R"({"status":"pending","expires_at":"x"})", "missing field `link_id`"},
        {R"({"link_id":"L1","link_id":"L2","status":"pending","expires_at":"x"})", "duplicate field `link_id`"},
        {R"(["L1","pending",null,null,null,null])", "invalid length 6, expected struct LinkStatus with 7 elements"},
        {R"(["L1","pending",null,null,null,null,"x","y"])", ""},
        {R"({"link_id":"L1","status":"pending","expires_at":"x","roles":{"provider":true}})",
         "missing field `checker`"},
        {R"({"link_id":"L1","status":7,"expires_at":"x"})", "invalid type"},
        {R"("pending")", "invalid type"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.text);
        auto read = json::read_document<LinkStatus>(c.text);
        ASSERT_FALSE(read.has_value());
        EXPECT_TRUE(read.error().message.starts_with(c.message_start)) << read.error().text();
    }
}

TEST(ReadLinkResponse, TurnsEveryOutcomeIntoItsError) {
    Node node;
    TestGateway gw(node.gateway_options());
    // One client serves all the steps below. Each reply is queued just before the poll that uses
    // it, so the steps depend on their order.
    LinkClient client(gw.base_url());

    // A refusal: status, code and title of its problem body.
    gw.queue("GET", link_path + "/L1", Reply::problem(400, "TN-2201", ""));
    auto refused = client.link_status("L1");
    ASSERT_FALSE(refused.has_value());
    const auto* http = error_as<LinkError::Http>(refused.error());
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->status, 400);
    EXPECT_EQ(http->code, "TN-2201");
    // An empty title is passed on as it is; choosing a text to show instead is left to
    // link_failure_text.
    EXPECT_EQ(http->title, "");

    // A refusal whose body is no problem: code and title empty.
    gw.queue("GET", link_path + "/L1", Reply::json(503, "<html>"));
    auto plain = client.link_status("L1");
    ASSERT_FALSE(plain.has_value());
    http = error_as<LinkError::Http>(plain.error());
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->status, 503);
    // The status alone survives from a body that cannot be read as a problem; the error is still a
    // refusal and not an unreadable reply.
    EXPECT_TRUE(http->code.empty() && http->title.empty());

    // A reply without `expires_at`.
    gw.queue("GET", link_path + "/L1", Reply::json(200, R"({"link_id":"L1","status":"pending"})"));
    auto partial = client.link_status("L1");
    ASSERT_FALSE(partial.has_value());
    EXPECT_NE(error_as<LinkError::Unreadable>(partial.error()), nullptr);
    // Column 35 is the closing brace of the 35-byte reply, the point at which the reader knows
    // that the field will not come.
    EXPECT_EQ(message(partial.error()),
              "unreadable gateway response: unreadable JSON: missing field `expires_at` at line 1 column 35");

    // A declared length over 1 MiB is refused before reading.
    Reply huge = Reply::json(200, pending_reply);
    // One byte more than 1024 * 1024. The body itself is the short pending reply, so the refusal
    // has to come from the declared length.
    huge.content_length = 1048577;
    // The body is far shorter than declared, so this connection could not carry another reply in
    // step with the client.
    huge.close = true;
    gw.queue("GET", link_path + "/L1", huge);
    auto large = client.link_status("L1");
    ASSERT_FALSE(large.has_value());
    EXPECT_EQ(message(large.error()), "unreadable gateway response: response larger than 1048576 bytes");

    // Something after the value.
    Reply trailing_reply = Reply::json(200, pending_reply + " x");
    trailing_reply.close = true;  // the next request comes on a new connection
    gw.queue("GET", link_path + "/L1", trailing_reply);
    auto trailing = client.link_status("L1");
    ASSERT_FALSE(trailing.has_value());
    // The value before the stray x is complete, yet the whole reply is refused and not accepted in
    // part.
    EXPECT_NE(error_as<LinkError::Unreadable>(trailing.error()), nullptr);

    // No answer at all (on a new connection, so the HTTP client does not
    // take it for a stale kept-alive one and send again).
    gw.queue("GET", link_path + "/L1", [] {
        Reply r;
        r.reset = true;
        return r;
    }());
    auto reset = client.link_status("L1");
    ASSERT_FALSE(reset.has_value());
    EXPECT_NE(error_as<LinkError::Unreachable>(reset.error()), nullptr);
    EXPECT_TRUE(message(reset.error()).starts_with("cannot reach the gateway: ")) << message(reset.error());

    // The client keeps no state: the same poll simply works again.
    gw.queue("GET", link_path + "/L1", Reply::json(200, pending_reply));
    EXPECT_TRUE(client.link_status("L1").has_value());
}

// ---- texts -----------------------------------------------------------------------------------------------

TEST(LinkTexts, StatusTextsFollowStatusAndErrorCode) {
    struct Case {
        std::string status;
        std::optional<std::string> error_code;
        std::string text;
    };
    // The status picks the group of texts first and the error code refines it. So "superseded" has
    // its own text under "expired" but falls back to the plain decline under "rejected", and
    // "pending" ignores its code. Both strings are case-sensitive: "Superseded" gets the general
    // expiry text and "Expired" is an unknown status.
    const std::vector<Case> cases = {
        {"pending", "anything", "Waiting for you to confirm in Tolvek App"},
        {"awaiting_confirm", std::nullopt, "Open Tolvek App to confirm this machine"},
        {"confirmed", std::nullopt, "Linked \u00b7 this machine is now in your Fleet Desk"},
        {"expired", "link_cancelled", "Link request cancelled on this machine"},
        {"expired", "superseded", "A newer link request replaced this one"},
        {"expired", std::nullopt, "The code expired or the link was declined in Tolvek App"},
        {"expired", "Superseded", "The code expired or the link was declined in Tolvek App"},
        {"rejected", "machine_limit",
         "This Tolvek ID has reached its machine limit \u00b7 remove a machine in Fleet Desk first"},
        {"rejected", "linking_paused", "Linking is paused for maintenance \u00b7 try again later"},
        {"rejected", "machine_already_linked",
         "This machine is already linked \u00b7 remove it in Fleet Desk before linking again"},
        {"rejected", "enrollment_token_invalid",
         "The enrollment token is not valid \u00b7 create a new one in the operator portal"},
        {"rejected", "enrollment_token_expired",
         "The enrollment token has expired \u00b7 create a new one in the operator portal"},
        {"rejected", "enrollment_quota_exceeded",
         "This enrollment token has no machines left \u00b7 raise its limit or create a new one"},
        {"rejected", "superseded", "The link was declined in Tolvek App"},
        {"rejected", std::nullopt, "The link was declined in Tolvek App"},
        {"Expired", std::nullopt, "Unknown status"},
        {"", std::nullopt, "Unknown status"},
    };
    for (const auto& c : cases) {
        LinkStatus status;
        status.status = c.status;
        status.error_code = c.error_code;
        EXPECT_EQ(link_status_text(status), c.text) << c.status << " " << c.error_code.value_or("<none>");
    }
}

TEST(LinkTexts, FailureTextsOfRefusals) {
    // The error's members are code, title and status in that order, while the helper takes the
    // status first, so the lambda puts them in place.
    auto refusal = [](std::uint16_t status, std::string code, std::string title) {
        return LinkError{LinkError::Http{std::move(code), std::move(title), status}};
    };
    const std::string guidance =
        "This machine already runs a node (one node per machine). Unlink the old node first: run `tolvek unlink` on "
        "this machine, or remove it in Tolvek App \u203a Fleet Desk. If this computer is a cloned virtual machine, "
        "give it its own machine ID: Linux `sudo rm /etc/machine-id && sudo systemd-machine-id-setup` then restart; "
        "Windows: set a new GUID in HKLM\\SOFTWARE\\Microsoft\\Cryptography\\MachineGuid (as administrator).";
    const std::string wrong_code = "The code is wrong or expired \u00b7 get a new code in Tolvek App";
    // A 409 with this code gives two lines: the title, or the wrong-code text when the title is
    // empty, and then the advice on unlinking the old node.
    EXPECT_EQ(link_failure_text(refusal(409, "TN-2201", "")), wrong_code + "\n" + guidance);
    EXPECT_EQ(link_failure_text(refusal(409, "TN-2201", "Already linked")), "Already linked\n" + guidance);
    // The code decides here: the text is the same for the three statuses, and the title "ignored"
    // does not appear in it.
    for (std::uint16_t status : {403, 423, 500})
        EXPECT_EQ(link_failure_text(refusal(status, "E-FEATURE-LOCKED", "ignored")),
                  "Tolvek Node is not open yet for this network \u00b7 try linking again later");
    EXPECT_EQ(link_failure_text(refusal(426, "update_required", "x")),
              "Update Tolvek Node to link this machine \u00b7 this version is below the minimum\n"
              "Tolvek Node checks for updates by itself \u00b7 install the update when it is ready, then link again.");
    // For a code without a text of its own the gateway's title is shown. If that is empty too, the
    // wrong-code text stands in, as the next two lines show.
    EXPECT_EQ(link_failure_text(refusal(400, "E-OTHER", "Bad code")), "Bad code");
    EXPECT_EQ(link_failure_text(refusal(400, "", "")), wrong_code);
    EXPECT_EQ(link_failure_text(refusal(400, "tn-2201", "")), wrong_code);
    EXPECT_EQ(link_failure_text(LinkError{LinkError::Unreachable{"connection refused"}}),
              "cannot reach the gateway: connection refused");
}

// ---- the profile of a confirmed link -----------------------------------------------------------------------

TEST(ProfileFromLink, RolesComeFromTheReplyElseFromTheNodeId) {
    struct Case {
        std::string node_id;
        std::optional<Roles> granted;
        std::optional<Roles> requested;
        std::optional<Roles> roles;
    };
    // Granted roles win outright, even when both are false. Without them an ID starting with
    // "chk-" means checker only; any other ID gets provider, with checker taken from the request.
    // So n-7 with {false, true} requested gives {true, true}. The prefix needs its hyphen and
    // lower case, which is why "chk" and "CHK-1" follow the second rule. For n-7 with nothing
    // granted or requested, the roles stay unset.
    const std::vector<Case> cases = {
        {"chk-7", std::nullopt, Roles{true, true}, Roles{false, true}},
        {"n-7", std::nullopt, Roles{false, true}, Roles{true, true}},
        {"n-7", std::nullopt, Roles{false, false}, Roles{true, false}},
        {"chk-", std::nullopt, Roles{true, false}, Roles{false, true}},
        {"chk", std::nullopt, Roles{true, false}, Roles{true, false}},
        {"CHK-1", std::nullopt, Roles{true, true}, Roles{true, true}},
        {"chk-7", Roles{true, false}, Roles{false, true}, Roles{true, false}},
        {"n-7", Roles{false, false}, std::nullopt, Roles{false, false}},
        {"n-7", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Profile p = profile_from_link(c.node_id, "https://gw", c.granted, c.requested, 42);
        EXPECT_EQ(p.roles, c.roles) << c.node_id;
        EXPECT_EQ(p.node_id, c.node_id);
        EXPECT_EQ(p.gateway_url, "https://gw");
        EXPECT_EQ(p.linked_at_ms, u128{42});
    }
}

TEST_P(LinkOverFamily, AConfirmedLinkWritesTheProfileWithTheGrantedRoles) {
    Node node;
    TestGateway gw(node.gateway_options(GetParam()));
    // The queue plays a whole link: the request is accepted, the first poll is still pending and
    // the second is confirmed, so the loop below runs twice.
    gw.queue("POST", link_path, Reply::json(201, pending_reply));
    gw.queue("GET", link_path + "/L1", Reply::json(200, pending_reply));
    gw.queue("GET", link_path + "/L1",
             Reply::json(200, R"({"link_id":"L1","status":"confirmed","node_id":"n-42",)"
                              R"("roles":{"provider":false,"checker":true},"expires_at":"x"})"));
    ScratchDir scratch;
    // The config folder does not exist yet; saving the profile has to create it.
    ProfileFile profiles(scratch / "config" / "profile-node.json");
    FakeFacts facts = desktop_facts();
    // The exact opposite of what the gateway grants, so a profile with the requested roles could
    // not pass the last check.
    const std::optional<Roles> requested = Roles{true, false};

    // The shell's order: request, then a new client per poll.
    LinkStatus status = *LinkClient(gw.base_url()).request_link(*node.key, valid_request(node, facts));
    for (;;) {
        auto polled = LinkClient(gw.base_url()).link_status(status.link_id);
        ASSERT_TRUE(polled.has_value()) << link_failure_text(polled.error());
        // Called after every poll, whatever its status. It writes the profile once the link is
        // confirmed and returns the node ID; before that it returns an empty optional, which is
        // not an error.
        auto finished = finish_link(profiles, *polled, gw.base_url(), requested, [] { return u128{1700000000000}; });
        ASSERT_TRUE(finished.has_value()) << message(finished.error());
        if (polled->status != "confirmed") {
            EXPECT_FALSE(finished->has_value());
            EXPECT_FALSE(std::filesystem::exists(profiles.path()));
            continue;
        }
        EXPECT_EQ(*finished, std::optional<std::string>("n-42"));
        break;
    }
    auto saved = profiles.load();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->node_id, "n-42");
    EXPECT_EQ(saved->gateway_url, gw.base_url());
    EXPECT_EQ(saved->linked_at_ms, u128{1700000000000});
    EXPECT_EQ(saved->roles, (Roles{false, true}));  // the reply's, not the requested ones
}

TEST(FinishLink, WritesNothingUnlessConfirmedWithANodeId) {
    ScratchDir scratch;
    ProfileFile profiles(scratch / "profile-node.json");
    // The first case is confirmed but has no node ID; the other three have an ID but not the exact
    // status "confirmed".
    for (const auto& [state, node_id] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"confirmed", std::nullopt}, {"Confirmed", "n-1"}, {"pending", "n-1"}, {"expired", "n-1"}}) {
        LinkStatus status;
        status.status = state;
        status.node_id = node_id;
        auto finished = finish_link(profiles, status, "https://gw", Roles{true, true});
        // Having nothing to write is a success with an empty value, so a caller can go on polling.
        ASSERT_TRUE(finished.has_value());
        EXPECT_FALSE(finished->has_value()) << state;
    }
    EXPECT_FALSE(std::filesystem::exists(profiles.path()));
}

// ---- a profile that cannot be saved ----------------------------------------------------------------------------

TEST_P(LinkOverFamily, AProfileThatCannotBeSavedUndoesTheLink) {
    Node node;
    TestGateway gw(node.gateway_options(GetParam()));
    gw.queue("DELETE", self_path, Reply::empty(204));
    ScratchDir scratch;
    // The configuration "folder" is a file: the profile cannot be written.
    test::write_file(scratch / "config", "not a folder");
    ProfileFile profiles(scratch / "config" / "profile-node.json");
    // Filled in by hand, because this test starts at the point where the gateway has already
    // confirmed the link.
    LinkStatus confirmed;
    confirmed.status = "confirmed";
    confirmed.node_id = "n-42";

    auto finished = finish_link(profiles, confirmed, gw.base_url(), Roles{true, false});
    ASSERT_FALSE(finished.has_value());
    const std::string save_failure = message(finished.error());
    // The node ID comes from the confirmed status, since no saved profile can supply it. The save
    // failure is passed on as text and becomes part of the message for the user.
    std::string text = undo_link(gw.base_url(), node.key, "n-42", save_failure);
    EXPECT_EQ(text, "Linked, but this machine could not save its profile (" + save_failure +
                        ") \u00b7 the link was undone \u00b7 fix the config folder, then link again with a new code");

    auto seen = gw.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "DELETE");
    EXPECT_EQ(seen[0].target, self_path);
    // Unlike the link request, the undo names the node ID: by now the gateway knows the node under
    // it.
    EXPECT_EQ(*seen[0].header("Tolvek-Node-Id"), "n-42");
    EXPECT_EQ(seen[0].signature, SignatureVerdict::Valid) << seen[0].signature_detail;
    EXPECT_TRUE(seen[0].body.empty());
    // The file in the folder's place is still there; neither the failed save nor the undo replaced
    // it.
    EXPECT_TRUE(std::filesystem::is_regular_file(scratch / "config"));
}

TEST(UndoLink, WordsTheGatewaysAnswer) {
    Node node;
    TestGateway gw(node.gateway_options());
    const std::string save_failure = "machine profile /c/profile-node.json: Permission denied";

    // Already gone at the gateway counts as undone.
    gw.queue("DELETE", self_path, Reply::problem(403, "E-NODE-NOT-LINKED", "not linked"));
    EXPECT_EQ(undo_link(gw.base_url(), node.key, "n-42", save_failure),
              "Linked, but this machine could not save its profile (" + save_failure +
                  ") \u00b7 the link was undone \u00b7 fix the config folder, then link again with a new code");

    gw.queue("DELETE", self_path, Reply::problem(500, "E-INTERNAL", "boom"));
    // Built to match the queued reply, so that the expected text can quote the error in the
    // client's own words.
    GatewayError refused{GatewayError::Http{std::nullopt, "E-INTERNAL", "boom", 500}};
    // When the undo fails the node still exists at the gateway, so the text names n-42 and tells
    // the user to remove it by hand.
    EXPECT_EQ(undo_link(gw.base_url(), node.key, "n-42", save_failure),
              "Linked as n-42, but this machine could not save its profile (" + save_failure +
                  ") and could not undo the link (" + message(refused) +
                  ") \u00b7 remove n-42 in Tolvek App \u203a Fleet Desk, fix the config folder, then link again with "
                  "a new code");
    // Not retried.
    EXPECT_EQ(gw.request_count(), 2u);
}

// ---- unlinking -------------------------------------------------------------------------------------------------

class UnlinkTest : public ::testing::Test {
protected:
    // The work is in arrange so that a test can set up a fresh linked machine again after an
    // unlink.
    void SetUp() override { arrange(); }

    // A linked machine: a node key in its file and a profile.
    void arrange() {
        // The key folder is in the scratch directory and the backend is fixed to files, so the
        // tests leave the real key store of the machine alone.
        env_.set("TOLVEK_NODE_KEY_DIR", (scratch_ / "keys").string());
        env_.set("TOLVEK_NODE_KEY_BACKEND", "file");
        auto store = open_node_key_store("node", env_);
        // Creates a key when the store is empty and otherwise loads the present one. After an
        // unlink this means a new key, so seed_ may change with each call.
        auto key = load_or_create_node_key(store);
        ASSERT_TRUE(key.has_value());
        seed_ = key->seed().bytes();
        Profile linked = profile_from_link("n-9", "https://gw", Roles{true, true}, std::nullopt, 7);
        ASSERT_TRUE(profiles_.save(linked).has_value());
    }

    bool key_file_exists() const { return std::filesystem::exists(scratch_ / "keys" / "node-node.key"); }

    // Must stay ahead of profiles_, whose path is built from it during initialization.
    ScratchDir scratch_;
    FixedEnvironment env_;
    Ed25519Seed seed_{};
    ProfileFile profiles_{scratch_ / "config" / "profile-node.json"};
};

TEST_F(UnlinkTest, GoneOrAlreadyGoneRemovesTheKeyAndClearsTheProfile) {
    // Covers both address families, each with a plain success and with a gateway that no longer
    // knows the node.
    for (auto [family, already] : {std::pair{TestGateway::Family::Ipv4, false}, std::pair{TestGateway::Family::Ipv4, true},
                                   std::pair{TestGateway::Family::Ipv6, false}, std::pair{TestGateway::Family::Ipv6, true}}) {
        SCOPED_TRACE(already);
        // The round before removed the key and cleared the profile. This has to come before the
        // gateway is built, which needs the public key of the current seed.
        arrange();
        TestGateway gw({.family = family, .node_key = ed25519_public_key(seed_)});
        if (already) gw.queue("DELETE", self_path, Reply::problem(403, "E-NODE-NOT-LINKED", "not linked"));
        else gw.queue("DELETE", self_path, Reply::json(200, "{}"));
        GatewayClient client(gw.base_url(), seed_, "n-9");
        auto store = open_node_key_store("node", env_);

        auto outcome = unlink_node(client, store, profiles_);
        ASSERT_TRUE(outcome.has_value()) << message(outcome.error());
        // Tells the caller that the node was gone before this call; the local cleanup is the same
        // in both cases.
        EXPECT_EQ(outcome->already, already);
        EXPECT_TRUE(outcome->warnings.empty());
        EXPECT_FALSE(key_file_exists());
        auto cleared = profiles_.load();
        ASSERT_TRUE(cleared.has_value());
        // A cleared profile loads as an empty one and not as an error.
        EXPECT_TRUE(cleared->empty());
        auto seen = gw.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "DELETE");
        EXPECT_EQ(*seen[0].header("Tolvek-Node-Id"), "n-9");
        EXPECT_EQ(seen[0].signature, SignatureVerdict::Valid);
    }
}

TEST_F(UnlinkTest, AnyOtherFailureRemovesNothing) {
    TestGateway gw({.node_key = ed25519_public_key(seed_)});
    // The profile's exact bytes, so that even a rewrite with slightly different content would be
    // noticed.
    const std::string before = test::read_file(profiles_.path());
    // The last two are near misses of the "already gone" answer. It takes status 403 together with
    // the exact code E-NODE-NOT-LINKED, so neither a 404 with that code nor a 403 with it in lower
    // case may cost the machine its key.
    std::vector<Reply> replies = {Reply::problem(500, "E-INTERNAL", "boom"),
                                  Reply::problem(403, "E-FORBIDDEN", "no"),
                                  Reply::problem(404, "E-NODE-NOT-LINKED", "not linked"),
                                  Reply::problem(403, "e-node-not-linked", "not linked")};
    for (auto& reply : replies) {
        // Read before the reply is moved into the queue.
        const std::uint16_t status = reply.status;
        gw.queue("DELETE", self_path, std::move(reply));
        GatewayClient client(gw.base_url(), seed_, "n-9");
        auto store = open_node_key_store("node", env_);
        auto outcome = unlink_node(client, store, profiles_);
        ASSERT_FALSE(outcome.has_value());
        const auto* http = std::get_if<GatewayError::Http>(&outcome.error().value);
        ASSERT_NE(http, nullptr);
        EXPECT_EQ(http->status, status);
        // The key must survive a failed unlink, since a later attempt has to be signed with it.
        EXPECT_TRUE(key_file_exists());
        EXPECT_EQ(test::read_file(profiles_.path()), before);
    }
    // No answer at all.
    GatewayClient offline("http://127.0.0.1:1", seed_, "n-9");
    auto store = open_node_key_store("node", env_);
    auto outcome = unlink_node(offline, store, profiles_);
    ASSERT_FALSE(outcome.has_value());
    // With no reply there is no code from the gateway, so this one comes from the client's side.
    EXPECT_EQ(gateway_error_code(outcome.error()), "TN-2001");
    EXPECT_TRUE(key_file_exists());
    EXPECT_EQ(test::read_file(profiles_.path()), before);
}

// Stores whose every change fails.
struct FailingKeyStore final : KeyStore {
    std::expected<std::optional<NodeKeySeed>, KeyStoreError> load() override { return std::nullopt; }
    std::expected<void, KeyStoreError> store(const NodeKeySeed&) override { return {}; }
    std::expected<void, KeyStoreError> remove() override {
        return std::unexpected(KeyStoreError{KeyStoreError::Unavailable{"keyring locked"}});
    }
};
// Clearing a profile goes through save, so failing there is enough to make the cleanup fail.
struct FailingProfileStore final : ProfileStore {
    std::expected<Profile, ProfileError> load() override { return Profile{}; }
    std::expected<void, ProfileError> save(const Profile&) override {
        return std::unexpected(ProfileError{ProfileError::NoConfigDir{}});
    }
};

TEST_F(UnlinkTest, LocalFailuresAfterTheGatewayLetGoAreWarnings) {
    TestGateway gw({.node_key = ed25519_public_key(seed_)});
    gw.queue("DELETE", self_path, Reply::empty(204));
    GatewayClient client(gw.base_url(), seed_, "n-9");
    FailingKeyStore keys;
    FailingProfileStore profiles;
    auto outcome = unlink_node(client, keys, profiles);
    // The gateway has already let the node go, so the unlink counts as done. Local trouble is
    // reported in the warnings and does not turn the result into an error.
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->already);
    const KeyStoreError key_error{KeyStoreError::Unavailable{"keyring locked"}};
    // Both warnings appear, the key's first: a key that cannot be removed does not stop the
    // attempt to clear the profile.
    EXPECT_EQ(outcome->warnings,
              (std::vector<std::string>{"could not remove the node key from the OS key store: " + message(key_error),
                                        "could not clear the profile: no config directory (HOME or APPDATA is not set)"}));
}

// ---- server time -----------------------------------------------------------------------------------------------

TEST(ParseServerTime, ReadsOnlyTheFixedHttpDate) {
    // 2026-12-15T02:07:49Z
    const u128 expected = u128{1797300469} * 1000;
    EXPECT_EQ(parse_server_time("Tue, 15 Dec 2026 02:07:49 GMT"), expected);
    // The weekday is not checked. Fields may be separated by spaces, tabs, line breaks or form
    // feeds, and blanks at either end are ignored.
    EXPECT_EQ(parse_server_time("  Xyz,\t15\r\nDec 2026 02:07:49\fGMT "), expected);
    EXPECT_EQ(parse_server_time("Thu, 01 Jan 1970 00:00:00 GMT"), u128{0});
    // Second 60 is accepted as a leap second and gives the same value as the RFC 3339 reader.
    EXPECT_EQ(parse_server_time("Sun, 31 Jan 2027 23:59:60 GMT"), parse_rfc3339_ms("2027-01-31T23:59:60Z"));
    // The time is any eight bytes the RFC 3339 reader takes, a fraction of a
    // second included: 06:00:04.270.
    EXPECT_EQ(parse_server_time("Tue, 15 Dec 2026 6:0:4.27 GMT"), u128{1797314404} * 1000 + 270);
    // Each text breaks one rule: the zone must be GMT, the day two digits, the month its exact
    // three letters, the year four digits and not before 1970. "2:07:49" fails because it has
    // seven bytes, while "6:0:4.27" above has eight. A vertical tab does not separate fields, and
    // a field too few or too many is refused.
    for (const char* text : {
             "Tue, 15 Dec 2026 02:07:49 UTC",
             "Tue, 5 Dec 2026 02:07:49 GMT",
             "Tue, 15 dec 2026 02:07:49 GMT",
             "Tue, 15 December 2026 02:07:49 GMT",
             "2026-12-15T02:07:49Z",
             "Tue, 15 Dec 2026 02:07:49",
             "Tue, 15 Dec 2026 02:07:49 GMT extra",
             "Tue, 15 Dec 26 02:07:49 GMT",
             "Tue, 15 Dec 2026 2:07:49 GMT",
             "Tue, 32 Dec 2026 02:07:49 GMT",
             "Tue, 15 Dec 1969 02:07:49 GMT",
             "Tue, 15 Dec 2026 24:07:49 GMT",
             "Tue, ab Dec 2026 02:07:49 GMT",
             "Tue,\v15 Dec 2026 02:07:49 GMT",
             "",
         })
        EXPECT_EQ(parse_server_time(text), std::nullopt) << text;
}

}  // namespace
