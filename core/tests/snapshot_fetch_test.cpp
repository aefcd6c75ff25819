// Snapshot download and fetch against a loopback HTTP server: the size
// limit (declared, streamed and chunked), refusals with and without a
// problem body, the URL policy, read failures, redirects, the download cap,
// the requested-hash check; and a T-CORE@1 ticket run end to end through
// the registry over a snapshot signed by the independent Python signer.
#include "snapshot_fetch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bandwidth.hpp"
#include "crypto.hpp"
#include "download.hpp"
#include "json.hpp"
#include "runner.hpp"
#include "support/python_reference.hpp"
#include "support/scratch.hpp"
#include "support/tcore_cases.hpp"
#include "support/test_gateway.hpp"
#include "tcore.hpp"
#include "tcore_result.hpp"
#include "tcore_rules.hpp"

namespace tolvek {
namespace {

using test::Reply;
using test::TestGateway;

// The same number, 1048576, is spelled out in the error text that SizeLimit expects. Only
// throttled_get receives this constant as an argument; fetch_snapshot applies a limit of its own,
// so a change to that limit has to be matched both here and in the expected text.
constexpr std::uint64_t kLimit = 1048576;
// One seed feeds both sides: the Python signer signs with it and public_key_hex derives the pinned
// key from it. If the two used different seeds, the signature would not match the pinned key.
const std::string kSeedHex = "4242424242424242424242424242424242424242424242424242424242424242";

// Requires valid hex that decodes to no more bytes than an Ed25519 seed holds. The 64 digits of
// kSeedHex give exactly the 32 bytes needed. Neither optional result is checked before use.
std::string public_key_hex(const std::string& seed_hex) {
    Ed25519Seed seed{};
    const auto bytes = from_hex(seed_hex);
    std::copy(bytes->begin(), bytes->end(), seed.begin());
    const auto key = ed25519_public_key(seed);
    return to_hex(*key);
}

// A snapshot document signed with the test key by the Python signer.
struct SignedSnapshot {
    std::string document;
    std::string candle_hash;
    std::string market;
    std::string style;
    std::int64_t as_of = 0;
};

// Runs the signer into a scratch file, keeps the exact text it wrote, then copies a few payload
// fields out as expected values. They come straight from the JSON rather than from parse_snapshot,
// so the tests do not compare the parser with itself. EXPECT is used because the ASSERT macros
// need a function that returns void.
SignedSnapshot signed_snapshot(int candles) {
    test::ScratchDir dir;
    const auto file = dir / "snapshot.json";
    EXPECT_EQ(test::run_python_reference("snapshot_sign.py", {"one", file.string(), kSeedHex, std::to_string(candles)}),
              0);
    SignedSnapshot s;
    s.document = test::read_file(file);
    const auto doc = json::read_document<nlohmann::json>(s.document);
    EXPECT_TRUE(doc.has_value());
    const auto& payload = (*doc)["payload"];
    s.candle_hash = payload["candle_hash"].get<std::string>();
    s.market = payload["market"].get<std::string>();
    s.style = payload["style"].get<std::string>();
    s.as_of = payload["as_of"].get<std::int64_t>();
    return s;
}

// The framing decides how the client learns where the body ends: a Content-Length header, chunk
// sizes, or the closing of the connection.
Reply body_reply(std::string body, Reply::Framing framing = Reply::Framing::Length) {
    Reply r;
    r.status = 200;
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = std::move(body);
    r.framing = framing;
    return r;
}

// JSON allows trailing spaces, so a document can grow to an exact byte count and still parse and
// verify as before. A size below the document's length truncates it instead.
std::string padded(std::string document, std::size_t size) {
    document.resize(size, ' ');
    return document;
}

// Signing starts a Python process, so one snapshot is made for the whole suite and the tests only
// read it through snap(). The key and the pinned list are built afresh for each test.
class SnapshotFetch : public ::testing::Test {
protected:
    static void SetUpTestSuite() { snapshot_ = new SignedSnapshot(signed_snapshot(300)); }
    static void TearDownTestSuite() {
        delete snapshot_;
        snapshot_ = nullptr;
    }

    const SignedSnapshot& snap() const { return *snapshot_; }
    std::string key_ = public_key_hex(kSeedHex);
    // Holds a view into key_, so key_ has to be declared first: members are initialised in
    // declaration order, and the view would otherwise refer to a string not yet constructed.
    std::vector<std::string_view> pinned_{key_};

    std::expected<MarketSnapshot, SnapshotError> fetch(const std::string& url, const std::string& hash) {
        return fetch_snapshot(TaskInput{url, hash}, pinned_);
    }

    static SignedSnapshot* snapshot_;
};
SignedSnapshot* SnapshotFetch::snapshot_ = nullptr;

TEST_F(SnapshotFetch, SizeLimit) {
    // The padding below must lengthen the document. Were it already longer than the limit, padded
    // would cut it and the cases at the exact limit would fail for an unrelated reason.
    ASSERT_LT(snap().document.size(), kLimit);
    struct Case {
        const char* name;
        Reply reply;
        bool ok;
    };
    // The body is only 1000 bytes while the header announces 1048577, so the refusal has to come
    // from the declared length. Reading on to the end would give a short read and a different
    // message.
    Reply declared = body_reply(padded(snap().document, 1000));
    declared.content_length = kLimit + 1;
    std::vector<Case> cases;
    cases.push_back({"exactly the limit", body_reply(padded(snap().document, kLimit)), true});
    cases.push_back(
        {"exactly the limit, chunked", body_reply(padded(snap().document, kLimit), Reply::Framing::Chunked), true});
    cases.push_back({"one byte more", body_reply(padded(snap().document, kLimit + 1)), false});
    cases.push_back(
        {"one byte more, chunked", body_reply(padded(snap().document, kLimit + 1), Reply::Framing::Chunked), false});
    // With neither a length nor chunk sizes, the excess can only be noticed by counting bytes as
    // they arrive.
    cases.push_back(
        {"one byte more, no length", body_reply(padded(snap().document, kLimit + 1), Reply::Framing::Close), false});
    cases.push_back({"declared one byte more", std::move(declared), false});
    // Not const, because each reply is moved into its own gateway.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestGateway gw;
        gw.queue("GET", "/s.json", std::move(c.reply));
        auto got = fetch(gw.base_url() + "/s.json", snap().candle_hash);
        if (c.ok) {
            ASSERT_TRUE(got.has_value()) << message(got.error());
            EXPECT_EQ(got->payload.candle_hash, snap().candle_hash);
            EXPECT_EQ(got->candles.size(), 300u);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(message(got.error()), "snapshot larger than 1048576 bytes");
            EXPECT_EQ(task_error_code(TaskError{got.error()}), "TN-5009");
        }
    }
}

TEST_F(SnapshotFetch, RequestShape) {
    TestGateway gw;
    gw.queue("GET", "/s.json", body_reply(snap().document));
    // The reply is queued under the bare path while the request carries a query, and the check on
    // target below shows that the query is sent unchanged.
    ASSERT_TRUE(fetch(gw.base_url() + "/s.json?v=2", snap().candle_hash).has_value());
    const auto seen = gw.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/s.json?v=2");
    ASSERT_NE(seen[0].header("accept"), nullptr);
    EXPECT_EQ(*seen[0].header("accept"), "application/json");
    ASSERT_NE(seen[0].header("user-agent"), nullptr);
    EXPECT_EQ(*seen[0].header("user-agent"), "tolvek-node/2.1.0");
    // The download goes out without the node's signature header.
    EXPECT_EQ(seen[0].header("Tolvek-Node-Signature"), nullptr);
}

TEST_F(SnapshotFetch, Failures) {
    Reply cut = body_reply(snap().document);
    // The reply stops early although its framing announces the whole document, which has to
    // surface as a read error rather than as a JSON error on partial text.
    cut.cut_after = 100;
    Reply redirect = Reply::json(302, R"({"moved":true})");
    // The Location is not followed and 302 is not reported as an HTTP failure. The body itself is
    // taken as the snapshot, hence "missing payload" with TN-5002, and the request count of 1 at
    // the end of the loop confirms that no second request was made.
    redirect.headers.push_back({"Location", "/elsewhere"});
    struct Case {
        const char* name;
        Reply reply;
        std::string hash;
        std::string message_prefix;
        std::string code;
    };
    std::vector<Case> cases;
    cases.push_back({"404 with problem", Reply::problem(404, "E-SNAPSHOT-GONE", "No such snapshot"), snap().candle_hash,
                     "cannot download the snapshot: HTTP 404 E-SNAPSHOT-GONE", "TN-5010"});
    cases.push_back({"404 bare", Reply::empty(404), snap().candle_hash, "cannot download the snapshot: HTTP 404",
                     "TN-5010"});
    cases.push_back({"503 not a problem", Reply::json(503, "<html>busy</html>"), snap().candle_hash,
                     "cannot download the snapshot: HTTP 503", "TN-5010"});
    cases.push_back({"cut short", std::move(cut), snap().candle_hash,
                     "cannot download the snapshot: could not read the response: ", "TN-5010"});
    cases.push_back({"302 body is the download", std::move(redirect), snap().candle_hash,
                     "malformed snapshot: missing payload", "TN-5002"});
    // Trailing spaces pass, as SizeLimit shows, but any other text after the document makes it
    // unreadable.
    cases.push_back({"trailing garbage", body_reply(snap().document + " x"), snap().candle_hash,
                     "unreadable JSON: ", "TN-5001"});
    // The document is validly signed and intact; it is refused only because its candle_hash is not
    // the one requested.
    cases.push_back({"other candle hash", body_reply(snap().document), std::string(64, 'a'),
                     "not the snapshot the task asked for: candle_hash differs from the task snapshot_hash",
                     "TN-5008"});
    // The hash comparison is case-sensitive: the same digits in upper case count as a different
    // hash. The cast to unsigned char is needed because toupper is undefined for negative values.
    std::string upper = snap().candle_hash;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    cases.push_back({"hash in upper case", body_reply(snap().document), upper,
                     "not the snapshot the task asked for: candle_hash differs from the task snapshot_hash",
                     "TN-5008"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestGateway gw;
        gw.queue("GET", "/s.json", std::move(c.reply));
        auto got = fetch(gw.base_url() + "/s.json", c.hash);
        ASSERT_FALSE(got.has_value());
        const std::string text = message(got.error());
        EXPECT_EQ(text.substr(0, c.message_prefix.size()), c.message_prefix) << text;
        // A prefix ending in a space marks a message whose tail varies, such as "unreadable JSON:
        // ", so only its start is compared. Otherwise the whole text must match: "HTTP 404" for
        // the bare reply therefore also proves that no problem code was appended.
        if (c.message_prefix.back() != ' ') {
            EXPECT_EQ(text, c.message_prefix);
        }
        EXPECT_EQ(task_error_code(TaskError{got.error()}), c.code);
        EXPECT_EQ(gw.request_count(), 1u);
    }
}

TEST_F(SnapshotFetch, JsonErrorCarriesPosition) {
    // The value is missing before the closing brace, which sits on the second line. The column is
    // left unchecked.
    auto got = parse_snapshot("{\n  \"payload\": }", pinned_);
    ASSERT_FALSE(got);
    const std::string text = message(got.error());
    // Calling rfind with position 0 tests only the start of the string, so this is a starts-with
    // check.
    EXPECT_EQ(text.rfind("unreadable JSON: ", 0), 0u) << text;
    EXPECT_NE(text.find(" at line 2 column "), std::string::npos) << text;
}

TEST_F(SnapshotFetch, UrlPolicyAndTransport) {
    // A refusal by URL policy has its own code, TN-2004, distinct from the TN-5010 of a failed
    // download.
    auto refused = fetch("http://snapshots.example.com/s.json", snap().candle_hash);
    ASSERT_FALSE(refused);
    EXPECT_EQ(message(refused.error()),
              "release builds only connect over https:// (http:// is for localhost only): "
              "http://snapshots.example.com/s.json");
    EXPECT_EQ(task_error_code(TaskError{refused.error()}), "TN-2004");

    auto garbage = fetch("not a url", snap().candle_hash);
    ASSERT_FALSE(garbage);
    EXPECT_EQ(message(garbage.error()), "invalid URL: not a url");

    // Borrowing the address of a gateway that has just shut down gives a loopback port with no
    // listener. Only the start of the message is compared, since the rest depends on the
    // transport.
    std::string dead_url;
    {
        TestGateway gw;
        dead_url = gw.base_url() + "/s.json";
    }  // closed: nothing listens there now
    auto dead = fetch(dead_url, snap().candle_hash);
    ASSERT_FALSE(dead);
    EXPECT_EQ(message(dead.error()).rfind("cannot download the snapshot: ", 0), 0u) << message(dead.error());
    EXPECT_EQ(task_error_code(TaskError{dead.error()}), "TN-5010");
}

// A fake monotonic clock that the injected sleep advances.
struct FakeTime {
    // Taken by both the clock and the sleep lambdas. The test body reads the fields without it,
    // but only after joining the thread that used them.
    std::mutex mutex;
    MonotonicInstant now{};
    std::chrono::nanoseconds slept{0};
    int sleeps = 0;
};

TEST_F(SnapshotFetch, DownloadCapAppliesOnlyToBoundThreads) {
    const std::string body = padded(snap().document, 400000);
    auto time = std::make_shared<FakeTime>();
    auto clock = [time] {
        std::lock_guard lock(time->mutex);
        return time->now;
    };
    SleepRoutine sleep = [time](std::chrono::nanoseconds d) {
        std::lock_guard lock(time->mutex);
        time->now += d;
        time->slept += d;
        ++time->sleeps;
    };
    auto throttle = std::make_shared<BandwidthThrottle>(clock);
    throttle->apply(BandwidthLimits{1, std::nullopt});  // 125000 bytes per second

    TestGateway gw;
    gw.queue("GET", "/s.json", body_reply(body));
    gw.queue("GET", "/s.json", body_reply(body));

    // Starts out as an error, so the assertion after the join fails unless the thread really
    // stored a body.
    std::expected<std::string, SnapshotError> capped = std::unexpected(SnapshotError{});
    // The throttle is installed for the calling thread, so the capped download gets a thread of
    // its own and the test's main thread stays unthrottled. The injected sleep only moves the fake
    // clock, so no real time is spent waiting.
    std::thread bound([&] {
        install_thread_throttle(throttle);
        capped = throttled_get(gw.base_url() + "/s.json", kLimit, sleep);
    });
    bound.join();
    ASSERT_TRUE(capped.has_value());
    EXPECT_EQ(capped->size(), body.size());
    // The bucket starts one second full; the rest is paid off by sleeping.
    const double seconds = std::chrono::duration<double>(time->slept).count();
    // The body is 400000 bytes and the full bucket covers 125000. The remaining 275000 at 125000
    // per second take 2.2 seconds, and the bounds allow 0.2 either way.
    EXPECT_GT(seconds, 2.0);
    EXPECT_LT(seconds, 2.4);

    const int sleeps_before = time->sleeps;
    std::expected<std::string, SnapshotError> free = std::unexpected(SnapshotError{});
    // The same sleep routine is passed, but this thread never installed a throttle, so the sleep
    // count must not move.
    std::thread unbound([&] { free = throttled_get(gw.base_url() + "/s.json", kLimit, sleep); });
    unbound.join();
    ASSERT_TRUE(free.has_value());
    EXPECT_EQ(*free, body);
    EXPECT_EQ(time->sleeps, sleeps_before);
}

// ---- end to end ----------------------------------------------------------------------------------

TEST_F(SnapshotFetch, TicketRunsThroughRegistryToIdenticalOutputs) {
    TestGateway gw;
    // Two replies, because each of the two runs below downloads the snapshot again.
    for (int i = 0; i < 2; ++i) gw.queue("GET", "/snapshots/s1.json", body_reply(snap().document));

    std::vector<std::unique_ptr<TaskPackage>> packages;
    // A second package in the registry means the lookup has to pick the right one by the ticket's
    // task and package.
    packages.push_back(std::make_unique<EchoPackage>());
    const std::string key = key_;
    // The key is captured by value, so the package does not depend on the fixture. The pinned
    // array is rebuilt on each call as a view of the lambda's own copy.
    packages.push_back(std::make_unique<TcorePackage>([key](const TaskInput& input) {
        const std::string_view pinned[] = {key};
        return fetch_snapshot(input, pinned);
    }));
    const PackageRegistry registry(std::move(packages));

    // Values are spliced in without JSON escaping, so none of them may contain a quote or a
    // backslash. The sha256 comes from tcore_package_identity(), while the name and version are
    // literals that have to agree with it.
    const std::string text =
        R"({"lease_id":"lease-1","task_id":"task-1","task":"T-CORE@1","package":{"name":"tcore","version":"1.0.1",)"
        R"("sha256":")" + tcore_package_identity().sha256 + R"("},"input":{"url":")" + gw.base_url() +
        R"(/snapshots/s1.json","snapshot_hash":")" + snap().candle_hash + R"("},"params":{"market":")" + snap().market +
        R"(","style":")" + snap().style + R"(","candle_ts":)" + std::to_string(snap().as_of) +
        R"(},"deadline":"2030-01-01T00:00:00Z","check":"exact_hash"})";
    auto ticket = json::read_document<TaskTicket>(text);
    ASSERT_TRUE(ticket.has_value()) << ticket.error().text();

    auto found = find_package(registry, ticket->task, ticket->package);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ((*found)->id(), "T-CORE@1");
    ASSERT_TRUE((*found)->validate(*ticket).has_value());

    auto first = (*found)->run(*ticket);
    ASSERT_TRUE(first.has_value()) << task_error_text(first.error());
    auto second = (*found)->run(*ticket);
    ASSERT_TRUE(second.has_value()) << task_error_text(second.error());
    // Two separate downloads and runs must agree in the hash and in the serialised output.
    EXPECT_EQ(first->output_hash, second->output_hash);
    EXPECT_EQ(json::to_compact(first->output), json::to_compact(second->output));
    EXPECT_EQ(first->output_hash.size(), 64u);
    EXPECT_FALSE(first->rounded_hash);
    EXPECT_EQ(gw.request_count(), 2u);  // nothing is cached

    // The same result from the independent reference over the same candles.
    auto verified = parse_snapshot(snap().document, pinned_);
    ASSERT_TRUE(verified.has_value());
    // Positioning and candles are not kept in SignedSnapshot, so the case for the reference is
    // filled from the parsed document.
    test::TcoreCase c;
    c.id = "e2e";
    c.market = verified->payload.market;
    c.style = verified->payload.style;
    c.positioning = verified->payload.positioning;
    c.candles = verified->candles;
    test::ScratchDir dir;
    test::write_file(dir / "cases.json", test::tcore_cases_json({c}));
    ASSERT_EQ(test::run_python_reference("tcore_ref.py",
                                         {"run", (dir / "cases.json").string(), (dir / "out.jsonl").string()}),
              0);
    // Exactly one case was submitted, so the JSON Lines output can be read as a single document.
    auto reference = json::read_document<nlohmann::json>(test::read_file(dir / "out.jsonl"));
    ASSERT_TRUE(reference.has_value());
    EXPECT_EQ((*reference)["snapshot_hash"], snap().candle_hash);
    EXPECT_EQ((*reference)["output_hash"], first->output_hash);
    // The reference stores its output as a string, so this compares the serialised text itself and
    // not just equivalent JSON values.
    EXPECT_EQ((*reference)["output"], json::to_compact(first->output));
}

TEST_F(SnapshotFetch, TicketFailuresCarryTheirCodes) {
    TestGateway gw;
    gw.queue("GET", "/gone.json", Reply::problem(404, "E-SNAPSHOT-GONE", "No such snapshot"));
    // Answers the paths that have no queued reply, so both hash mismatch cases get the valid
    // snapshot from /s.json.
    gw.set_fallback(body_reply(snap().document));
    const std::string key = key_;
    const TcorePackage package([key](const TaskInput& input) {
        const std::string_view pinned[] = {key};
        return fetch_snapshot(input, pinned);
    });
    // Builds the ticket directly, without JSON parsing or the registry, and varies only the path
    // and the hash. The parameters match the snapshot, so they give no other reason to fail.
    auto make = [&](const std::string& path, const std::string& hash) {
        TaskTicket t;
        t.task = "T-CORE@1";
        t.package = tcore_package_identity();
        t.check = "exact_hash";
        t.input = TaskInput{gw.base_url() + path, hash};
        t.params = {{"market", snap().market}, {"style", snap().style}, {"candle_ts", snap().as_of}};
        return t;
    };
    std::string upper = snap().candle_hash;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        TaskTicket ticket;
        std::string text;
        std::string code;
    };
    // The texts are those of a direct fetch with "snapshot: " in front, and the codes are the same
    // as there.
    const std::vector<Case> cases = {
        {make("/gone.json", snap().candle_hash), "snapshot: cannot download the snapshot: HTTP 404 E-SNAPSHOT-GONE",
         "TN-5010"},
        {make("/s.json", std::string(64, '0')),
         "snapshot: not the snapshot the task asked for: candle_hash differs from the task snapshot_hash", "TN-5008"},
        {make("/s.json", upper),
         "snapshot: not the snapshot the task asked for: candle_hash differs from the task snapshot_hash", "TN-5008"},
    };
    for (const Case& c : cases) {
        auto r = package.run(c.ticket);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(task_error_text(r.error()), c.text);
        EXPECT_EQ(task_error_code(r.error()), c.code);
    }
}

}  // namespace
}  // namespace tolvek
