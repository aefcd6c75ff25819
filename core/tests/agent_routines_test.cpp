// The agent's provider and checker routines against the scripted gateway:
// commitments and liveness answers checked byte for byte against the
// independent Python reference (reference/agent_ref.py), held-lease
// arithmetic and extension replies, the ticket check, the fraud-proof queue
// on real files, and the scripted gateway's own checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "commitment.hpp"
#include "crypto.hpp"
#include "fraud_proof_queue.hpp"
#include "gateway.hpp"
#include "gateway_checker.hpp"
#include "gateway_leases.hpp"
#include "held_lease.hpp"
#include "liveness.hpp"
#include "rfc3339.hpp"
#include "runner.hpp"
#include "state_file.hpp"
#include "ticket_check.hpp"
#include "tickets.hpp"
#include "support/gateway_test_helpers.hpp"
#include "support/python_reference.hpp"
#include "support/scratch.hpp"
#include "support/scripted_gateway.hpp"

using namespace tolvek;
using namespace std::chrono_literals;
using test::Endpoint;
using test::Reply;
using test::ScriptedGateway;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Gives a repeatable salt whose bytes climb by seven, so salt_of(1) begins 1, 8, 15. A different
// first byte changes every byte of the salt, which is what makes a reveal with salt_of(2) fail
// against a commitment made with salt_of(1).
Salt salt_of(std::uint8_t first) {
    Salt s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(first + i * 7);
    return s;
}

// A gateway that plays the network and a client that talks to it.
struct Network {
    // The order of these members matters: they are initialised as declared, gw needs the public
    // half of key, and client needs both key and the address of the running gw. Moving client
    // above gw would read a gateway that does not exist yet.
    std::shared_ptr<const NodeSigningKey> key = std::make_shared<const NodeSigningKey>(test::random_seed());
    ScriptedGateway gw;
    GatewayClient client;

    explicit Network(ScriptedGateway::Options options = {})
        : gw(with_key(std::move(options), key->public_key())), client(gw.base_url(), key, "node-1") {}

    // Overwrites whatever key and node id the caller's options held, so the gateway verifies
    // against the same key and the same "node-1" that client signs with. The other options pass
    // through untouched.
    static ScriptedGateway::Options with_key(ScriptedGateway::Options o, const Ed25519PublicKey& k) {
        o.node_key = k;
        o.node_id = "node-1";
        return o;
    }

    // Polls once and gives the grant the gateway served.
    LeaseGrant poll() {
        // A failed poll is recorded with EXPECT, since ASSERT cannot be used in a function that
        // returns a value. The caller then gets an empty grant, so tests check the list size or
        // use at(0) before they touch a ticket or challenge.
        auto grant = client.post_leases(1, 0);
        EXPECT_TRUE(grant.has_value());
        return grant ? *grant : LeaseGrant{};
    }
};

// The aggregate is filled by position, with retry_after first and status last, which is not the
// order of the parameters here. An absent retry_after differs from 0: the retry rules treat the
// first as no advice and the second as advice to come back at once.
GatewayError http_error(std::uint16_t status, std::string code = {}, std::optional<std::uint64_t> retry_after = {}) {
    return GatewayError{GatewayError::Http{retry_after, std::move(code), "title", status}};
}

}  // namespace

// ---- commitment ----------------------------------------------------------------------------

TEST(Commitment, MatchesTheReferenceOverRawHashBytes) {
    const std::string zeros(64, '0');
    const std::string a = sha256_hex("a"), b = sha256_hex("b");
    // A copy of a valid hash that differs only in letter case, so a refusal can come from nothing
    // but the capitals. The cast to unsigned char keeps toupper within the range it is defined
    // for.
    std::string upper = a;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string output;
        std::optional<std::string> rounded;
        Salt salt;
    };
    // Each malformed case spoils one thing and leaves the rest valid: case, length by one either
    // way, or a single non-hex letter. The last one holds an empty string in the optional, which
    // must be refused and not treated like nullopt.
    const std::vector<Case> cases = {
        {zeros, std::nullopt, Salt{}},             // SHA-256 of 64 zero bytes, not of "000…"
        {a, std::nullopt, salt_of(1)},
        {a, b, salt_of(9)},                        // 96 bytes in
        {upper, std::nullopt, salt_of(1)},         // capital letters are refused
        {a, b.substr(0, 63), salt_of(1)},          // a rounded hash of 63 characters
        {a.substr(0, 63) + "g", std::nullopt, salt_of(1)},
        {a + "0", std::nullopt, salt_of(1)},
        {a, std::string(), salt_of(1)},            // an empty rounded hash is present, and malformed
    };
    // An absent rounded hash travels as JSON null and an empty one as "", so the reference can
    // tell the two apart just as the optional does here.
    nlohmann::json input = {{"seed", std::string(64, '0')}, {"cases", nlohmann::json::array()}};
    for (const auto& c : cases)
        input["cases"].push_back({{"kind", "commitment"},
                                  {"output_hash", c.output},
                                  {"rounded_hash", c.rounded ? nlohmann::json(*c.rounded) : nlohmann::json()},
                                  {"salt", to_hex(c.salt)}});
    auto ref = test::run_json_reference("agent_ref.py", input);
    ASSERT_TRUE(ref);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto got = commitment_hex(cases[i].output, cases[i].rounded, cases[i].salt);
        // A null in the reference's results means it refused the input, and commitment_hex must
        // then return nothing. Results come back in the order the cases were sent, so the index
        // pairs them.
        const auto& want = (*ref)["results"][i]["commitment"];
        if (want.is_null()) EXPECT_FALSE(got) << "case " << i;
        else EXPECT_EQ(got, want.get<std::string>()) << "case " << i;
    }
    // Guards the loop above: a reference that answered null to everything would otherwise agree
    // with a function that refuses everything.
    EXPECT_FALSE((*ref)["results"][0]["commitment"].is_null());
    // A check that does not lean on Python. The 64 hex digits decode to 32 zero bytes and the salt
    // adds 32 more, so the digest must be that of 64 zero bytes, not of 64 '0' characters.
    EXPECT_EQ(commitment_hex(zeros, std::nullopt, Salt{}), to_hex(sha256(std::string(64, '\0'))));
}

// ---- liveness --------------------------------------------------------------------------------

TEST(Liveness, AnswerSignatureAndBodyMatchTheReference) {
    // The same fixed seed goes to the key here and to the reference below. Ed25519 signatures are
    // deterministic, so both sides must produce identical signature bytes and not merely ones that
    // verify.
    auto seed = test::test_seed();
    auto key = std::make_shared<const NodeSigningKey>(seed);
    struct Case {
        std::string challenge, nonce, node;
    };
    // The second case mixes URL delimiters, quotes and multi-byte UTF-8, which show up any
    // difference in escaping. The third has every field empty, which must still give a well-formed
    // answer.
    const std::vector<Case> cases = {
        {"chal", "abc", "node-a"},
        {"c/../x?y=1#z", "n\xc3\xa9 \"q\"", "node-\xe2\x82\xac"},
        {"", "", ""},
    };
    nlohmann::json input = {{"seed", to_hex(seed)}, {"cases", nlohmann::json::array()}};
    for (const auto& c : cases)
        input["cases"].push_back({{"kind", "liveness"}, {"challenge_id", c.challenge}, {"nonce", c.nonce},
                                  {"node_id", c.node}});
    auto ref = test::run_json_reference("agent_ref.py", input);
    ASSERT_TRUE(ref);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& want = (*ref)["results"][i];
        EXPECT_EQ(liveness_answer(cases[i].challenge, cases[i].nonce, cases[i].node), want["answer"].get<std::string>());
        // No gateway runs in this test. The client is there to supply the key and the node id that
        // go into the signature, so a new one is made for each case's node.
        GatewayClient client("http://127.0.0.1:9", key, cases[i].node);
        auto signed_answer = sign_liveness(client, LivenessChallenge{cases[i].challenge, cases[i].nonce, ""});
        EXPECT_EQ(signed_answer.answer, want["answer"].get<std::string>()) << i;
        EXPECT_EQ(signed_answer.signature, want["signature"].get<std::string>()) << i;
        // Comparing the whole body as text also pins field order, spacing and string escapes,
        // which a comparison of parsed JSON would let through.
        EXPECT_EQ(json::to_compact(signed_answer), want["body"].get<std::string>()) << i;
    }
}

// A challenge id is data from the gateway and can hold slashes, dots and a question mark. Put into
// the path raw, "c/../leases?x" could resolve to another endpoint with a query, so it has to
// travel as one encoded segment.
TEST(Liveness, TheGatewayAcceptsTheAnswerAtAPercentEncodedPath) {
    Network net;
    net.gw.grant({.liveness = {ScriptedGateway::challenge("c/../leases?x", "n-1", 10s),
                               ScriptedGateway::challenge("plain-1", "n-2", 10s)}});
    auto grant = net.poll();
    ASSERT_EQ(grant.liveness.size(), 2u);
    for (const auto& challenge : grant.liveness) EXPECT_TRUE(post_liveness_answer(net.client, challenge));
    // Exchanges are listed in the order they were made, so index 0 is the awkward id and index 1
    // the plain one, matching the order of the grant.
    auto answers = net.gw.exchanges(Endpoint::Liveness);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].request.path, "/v1/node-gateway/liveness/c%2F..%2Fleases%3Fx/response");
    // The gateway decodes the segment back to the exact id it handed out, which shows that the
    // encoding loses nothing.
    EXPECT_EQ(answers[0].id, "c/../leases?x");
    EXPECT_EQ(answers[1].request.path, "/v1/node-gateway/liveness/plain-1/response");
    EXPECT_THAT(net.gw.faults(), IsEmpty());
}

TEST(Liveness, ReplayIsSentOnceMoreAndRefusalsComeBack) {
    Network net;
    net.gw.grant({.liveness = {ScriptedGateway::challenge("c-1", "n", 10s)}});
    auto challenge = net.poll().liveness.at(0);
    // One run of post_liveness_answer: the scripted replies, whether the answer counts as
    // accepted, the HTTP status of the error if not, and how many requests it took. The status is
    // 0 and unread where accepted is true.
    struct Case {
        std::vector<Reply> replies;
        bool accepted;
        std::uint16_t status;
        std::size_t requests;
    };
    // In the first case the script holds a single replay refusal, so the second request gets the
    // gateway's ordinary answer and succeeds. Two refusals in a row end the attempts at two
    // requests. A 403 is not retried, and a 200 counts as accepted even when its body is not JSON.
    const Case cases[] = {
        {{Reply::problem(401, "E-NODE-REPLAY", "seen")}, true, 0, 2},
        {{Reply::problem(401, "E-NODE-REPLAY", "seen"), Reply::problem(401, "E-NODE-REPLAY", "seen")}, false, 401, 2},
        {{Reply::problem(403, "E-NODE-REVOKED", "revoked")}, false, 403, 1},
        {{Reply::json(200, "not json at all")}, true, 0, 1},
    };
    for (const auto& c : cases) {
        // The gateway's counter covers the whole test, so each case measures the difference from
        // this point.
        std::size_t before = net.gw.count(Endpoint::Liveness);
        for (const auto& r : c.replies) net.gw.next(Endpoint::Liveness, r);
        auto sent = post_liveness_answer(net.client, challenge);
        EXPECT_EQ(sent.has_value(), c.accepted);
        if (!sent) {
            EXPECT_EQ(std::get<GatewayError::Http>(sent.error().value).status, c.status);
        }
        EXPECT_EQ(net.gw.count(Endpoint::Liveness) - before, c.requests);
        // Drops scripted replies that a case left unused, so one that made too few requests cannot
        // feed its leftovers to the next.
        net.gw.clear(Endpoint::Liveness);
    }
    EXPECT_THAT(net.gw.faults(), IsEmpty());
}

// ---- held leases -------------------------------------------------------------------------------

TEST(HeldLease, DeadlineAndHalfLeasePoint) {
    // A made-up monotonic instant. The gateway time below is a separate wall clock in
    // milliseconds, and hold_lease ties the two together: the span from gw to the deadline is laid
    // onto now.
    const SteadyInstant now{std::chrono::hours(1000)};
    const u128 gw = 1'704'067'200'000;  // 2024-01-01T00:00:00Z
    struct Case {
        std::string deadline;
        std::optional<std::chrono::nanoseconds> local, half;
    };
    // The results follow from a margin of 2 s or a quarter of the time left, whichever is smaller.
    // With 10 s left, 8 s remain and the half point is at 4 s. With 6 s left, the quarter is 1.5
    // s, giving 4.5 s and 2.25 s. A deadline already past gives zero for both, not a negative
    // span.
    const std::vector<Case> cases = {
        {"2024-01-01T00:00:10Z", 8s, 4s},
        {"2024-01-01T00:00:06Z", 4500ms, 2250ms},
        {"2024-01-01T00:00:01Z", 750ms, 375ms},
        {"2024-01-01T00:00:00.001Z", 750us, 375us},
        {"2024-01-01T00:00:00Z", 0s, 0s},
        {"2023-12-31T23:00:00Z", 0s, 0s},
        {"2024-01-31T00:00:00Z", 604'798s, 302'399s},  // 30 days count as 7
        {"2024-01-01 00:00:10Z", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        TaskTicket t;
        t.deadline = c.deadline;
        t.task_id = "t";
        auto lease = hold_lease(t, now, gw);
        EXPECT_EQ(lease.ticket.task_id, "t");
        EXPECT_EQ(lease.extend_failures, 0u);
        // An unreadable deadline leaves both instants empty, and such a lease is neither due for
        // extension nor expired, even 1000 hours on. Code that reads these fields must test them
        // first.
        if (!c.local) {
            EXPECT_FALSE(lease.local_deadline) << c.deadline;
            EXPECT_FALSE(lease.half_lease_at) << c.deadline;
            EXPECT_FALSE(extension_due(lease, now + 1000h));
            EXPECT_FALSE(lease_expired(lease, now + 1000h));
            continue;
        }
        ASSERT_TRUE(lease.local_deadline && lease.half_lease_at) << c.deadline;
        EXPECT_EQ(*lease.local_deadline - now, *c.local) << c.deadline;
        EXPECT_EQ(*lease.half_lease_at - now, *c.half) << c.deadline;
    }
    // Near the end of the monotonic clock an instant that cannot be held is none.
    TaskTicket t;
    t.deadline = "2024-01-08T00:00:00Z";
    auto late = hold_lease(t, SteadyInstant::max() - 96h, gw);  // 7 days do not fit, 3.5 do
    // The two instants are worked out separately, so one can be missing while the other is there.
    // With four days left on the clock, the deadline at nearly 7 days is lost and the half point
    // at about 3.5 days survives.
    EXPECT_FALSE(late.local_deadline);
    EXPECT_TRUE(late.half_lease_at);
}

// The third argument is the local clock, a fallback for when the gateway's time is missing or
// unreadable. The 0 passed in the first and last lines would give an enormous result if it were
// used in place of the gateway's time.
TEST(HeldLease, TimeLeftUsesTheGatewaysClockWhenItCanReadIt) {
    const u128 deadline = 1'704'067'245'000;  // 45 s after 2024-01-01T00:00:00Z
    EXPECT_EQ(lease_time_left(std::string("2024-01-01T00:00:00Z"), deadline, 0), 45s);
    EXPECT_EQ(lease_time_left(std::string("garbage"), deadline, deadline - 1500), 1500ms);
    // The clock is 5 ms past the deadline here. The times are unsigned, so a plain subtraction
    // would wrap to a huge value, and the result has to stop at zero instead.
    EXPECT_EQ(lease_time_left(std::nullopt, deadline, deadline + 5), 0ms);
    EXPECT_EQ(lease_time_left(std::string("2024-01-01T00:00:45Z"), deadline, 0), 0ms);
}

// Extension replies as the gateway sends them: what becomes of the lease and
// what is said.
TEST(HeldLease, ExtensionRepliesFromTheGateway) {
    Network net;
    const std::string ack3 = R"({"expires_at":"2024-01-01T00:01:00Z","extensions_left":3,"server_time":"2024-01-01T00:00:00Z"})";
    const std::string ack0 = R"({"expires_at":"2024-01-01T00:01:00Z","extensions_left":0,"server_time":"2024-01-01T00:00:00Z"})";
    // Keep holds on to the lease, Gone drops it, and Error stands for a reply that leaves
    // step.status empty, as 401 and 403 do, because they concern the node as a whole and not this
    // one lease.
    enum class Kind { Keep, Gone, Error };
    struct Case {
        Reply reply;
        Kind kind;
        bool armed;
        std::string event;
        std::string diag;
    };
    // The armed column says whether half_lease_at is still set afterwards. Replies that end
    // further extensions clear it; a lost lease and a node-level refusal leave it as it was. The
    // diag line starts with the gateway's own code when there is one and with TN-2003 when the
    // reply carries none.
    const std::vector<Case> cases = {
        {Reply::json(200, ack3), Kind::Keep, true, "Task t-1 lease extended · 3 extensions left", ""},
        {Reply::json(200, ack0), Kind::Keep, false, "Task t-1 lease extended for the last time · 58 s left", ""},
        {Reply::json(200, R"({"expires_at":"soon","extensions_left":3})"), Kind::Keep, false,
         "Lease lease-t-1 extended · unreadable expires_at", ""},
        {Reply::problem(409, "E-LEASE-EXTEND-LIMIT", "limit"), Kind::Keep, false,
         "Task t-1 lease cannot be extended again · submitting only if done in time", ""},
        {Reply::problem(409, "E-LEASE-STATE", "taken back"), Kind::Gone, true,
         "Task t-1 lease is no longer active · dropped · gateway refused the request (HTTP 409): taken back",
         "E-LEASE-STATE extend t-1: gateway refused the request (HTTP 409): taken back"},
        {Reply::empty(404), Kind::Gone, true,
         "Task t-1 lease is no longer active · dropped · gateway refused the request (HTTP 404): ",
         "TN-2003 extend t-1: gateway refused the request (HTTP 404): "},
        {Reply::problem(500, "", "down"), Kind::Keep, true,
         "Lease extension failed · retrying · gateway refused the request (HTTP 500): down",
         "TN-2003 extend t-1: gateway refused the request (HTTP 500): down"},
        {Reply::problem(403, "E-NODE-REVOKED", "revoked"), Kind::Error, true, "", ""},
        {Reply::problem(401, "", "who"), Kind::Error, true, "", ""},
    };
    const SteadyInstant now{std::chrono::hours(5)};
    for (const auto& c : cases) {
        TaskTicket ticket;
        ticket.lease_id = "lease-t-1";
        ticket.task_id = "t-1";
        ticket.deadline = "2024-01-01T00:00:20Z";
        // Each case starts from a fresh lease with 20 s to go: a 2 s margin leaves a local
        // deadline 18 s ahead and a half point at 9 s.
        auto lease = hold_lease(ticket, now, 1'704'067'200'000);
        auto old_deadline = lease.local_deadline;
        // The reply has to be queued before the request below is made, because the gateway hands
        // it to the next extend call it receives.
        net.gw.next(Endpoint::Extend, c.reply);
        // The 0 is the local wall clock. The readable acknowledgements carry server_time, so it
        // has no effect on the 58 s they report. The 12 s is the back-off offered for a retry.
        auto step = apply_extension_reply(lease, net.client.post_lease_extend("lease-t-1"), now, 0, 12s);
        SCOPED_TRACE(c.event);
        switch (c.kind) {
            case Kind::Keep: EXPECT_EQ(step.status, LeaseStatus::Keep); break;
            case Kind::Gone: EXPECT_EQ(step.status, LeaseStatus::Gone); break;
            case Kind::Error: EXPECT_FALSE(step.status); break;
        }
        EXPECT_EQ(lease.half_lease_at.has_value(), c.armed);
        EXPECT_EQ(step.event.value_or(""), c.event);
        EXPECT_EQ(step.diag.value_or(""), c.diag);
        // The extended flag follows the 200 alone, so it is set even when expires_at could not be
        // read and the lease is no longer armed.
        EXPECT_EQ(step.extended, c.reply.status == 200);
        // Among the cases, this picks the acknowledgement with 3 extensions left. The other two
        // 200 replies disarm the lease, so reading half_lease_at for them would dereference an
        // empty optional.
        if (c.reply.status == 200 && c.kind == Kind::Keep && c.armed) {
            // Re-armed from the new expiry: 60 s left, 58 s after the margin.
            EXPECT_EQ(*lease.local_deadline - now, 58s);
            EXPECT_EQ(*lease.half_lease_at - now, 29s);
        }
        if (c.reply.status == 500) {
            EXPECT_EQ(lease.extend_failures, 1u);
            EXPECT_EQ(*lease.half_lease_at - now, 9s);  // half of the 18 s left, below the 12 s back-off
            // A failed extension postpones the next try but grants no time: the deadline stays
            // where the last good answer put it.
            EXPECT_EQ(lease.local_deadline, old_deadline);
        }
    }
    // One request for each case shows that the client does not retry an extension by itself, not
    // even after the 500. Trying again is left to the half_lease_at set above.
    EXPECT_EQ(net.gw.count(Endpoint::Extend), cases.size());
    for (const auto& x : net.gw.exchanges(Endpoint::Extend)) EXPECT_EQ(x.request.path, "/v1/node-gateway/leases/lease-t-1/extend");
}

// The delay is the smaller of the back-off and half the time left, then raised to at least 100 ms.
// The floor wins over the half: with 150 ms left, half would be 75 ms, yet the retry waits 100 ms.
TEST(HeldLease, ARetryNeverWaitsPastHalfTheTimeLeftNorLessThan100ms) {
    const SteadyInstant now{std::chrono::hours(5)};
    GatewayError down{GatewayError::Unreachable{"timed out"}};
    struct Case {
        std::optional<std::chrono::nanoseconds> left;
        std::chrono::milliseconds backoff;
        std::chrono::nanoseconds delay;
    };
    // With no known deadline there is nothing to halve, so the back-off is capped at 30 s: 45 s
    // becomes 30 s and 2 s stays. A deadline already behind now, as with -5 s, falls to the 100 ms
    // floor and not to an instant in the past.
    const Case cases[] = {
        {20s, 30s, 10s},  {20s, 4s, 4s},     {150ms, 1s, 100ms}, {0s, 1s, 100ms},
        {-5s, 1s, 100ms}, {std::nullopt, 45s, 30s}, {std::nullopt, 2s, 2s}, {1s, 0ms, 100ms},
    };
    for (const auto& c : cases) {
        HeldLease lease;
        lease.ticket.task_id = "t";
        if (c.left) lease.local_deadline = now + *c.left;
        lease.half_lease_at = now;
        // Starting from 4 shows that a failure adds to the count already there and does not set it
        // to 1.
        lease.extend_failures = 4;
        auto step = apply_extension_reply(lease, std::unexpected(down), now, 0, c.backoff);
        EXPECT_EQ(step.status, LeaseStatus::Keep);
        ASSERT_TRUE(lease.half_lease_at);
        EXPECT_EQ(*lease.half_lease_at - now, c.delay);
        EXPECT_EQ(lease.extend_failures, 5u);
        EXPECT_EQ(step.event, "Lease extension failed · retrying · cannot reach the gateway: timed out");
        EXPECT_EQ(step.diag, "TN-2001 extend t: cannot reach the gateway: timed out");
    }
    // The counter stops at its largest value. If it wrapped to 0, a lease that had failed many
    // times would look like one that had not failed at all.
    HeldLease saturated;
    saturated.extend_failures = 0xFFFFFFFFu;
    apply_extension_reply(saturated, std::unexpected(down), now, 0, 1s);
    EXPECT_EQ(saturated.extend_failures, 0xFFFFFFFFu);
}

TEST(HeldLease, AnExtensionThatBarelyMovesTheDeadlineIsTheLast) {
    const SteadyInstant now{std::chrono::hours(5)};
    TaskTicket t;
    t.task_id = "t";
    t.deadline = "2024-01-01T00:00:40Z";
    auto lease = hold_lease(t, now, 1'704'067'200'000);  // local deadline now + 38 s
    // 20 s later the gateway gives 20.25 s more: the new local deadline is
    // 18.25 s ahead, 250 ms after the old one, not more.
    LeaseExtendAck ack{"2024-01-01T00:00:40.250Z", 3, std::string("2024-01-01T00:00:20Z")};
    auto step = apply_extension_reply(lease, ack, now + 20s, 0, 1s);
    // The gateway still reports 3 extensions left, yet the lease is disarmed. The test is how far
    // the local deadline moved: from 38 s to 38.25 s after now, and a gain of 250 ms or less
    // counts as none, which stops a run of extensions that win no time.
    EXPECT_FALSE(lease.half_lease_at);
    // The 18.25 s left are shown as whole seconds, rounded down.
    EXPECT_EQ(step.event, "Task t lease extended for the last time · 18 s left");
    // With one more millisecond it stays armed.
    lease = hold_lease(t, now, 1'704'067'200'000);
    ack.expires_at = "2024-01-01T00:00:40.252Z";  // 18.25 s + 1.5 ms; the margin stays 2 s
    // This call works on the lease held afresh just above. The earlier reply had already cleared
    // half_lease_at, so reusing that lease would not give a fair start.
    step = apply_extension_reply(lease, ack, now + 20s, 0, 1s);
    EXPECT_TRUE(lease.half_lease_at);
}

TEST(HeldLease, ReleaseDetailKeepsTwoHundredCharacters) {
    std::string detail;
    // The literal is split because a hex escape takes every hex digit that follows, and "a" is
    // one: joined up, it would be read as part of the escape.
    for (int i = 0; i < 125; ++i) detail += "\xc3\xa9" "a";  // 250 characters, 375 bytes
    // The limit counts characters, not bytes. The 200 kept are 100 pairs and take 300 bytes; a cut
    // at 200 bytes would keep fewer and could split a two-byte character.
    auto cut = release_detail(detail);
    std::string want;
    for (int i = 0; i < 100; ++i) want += "\xc3\xa9" "a";
    EXPECT_EQ(cut, want);
    EXPECT_EQ(release_detail("short"), "short");
    // A byte that cannot be UTF-8 is replaced by U+FFFD, itself three bytes long, so what comes
    // back is valid UTF-8.
    EXPECT_EQ(release_detail("bad \xff byte"), "bad \xef\xbf\xbd byte");
}

// ---- ticket check -------------------------------------------------------------------------------

TEST(TicketCheck, VerdictsInTheirOrder) {
    auto registry = builtin_registry();
    const u128 now = 1'704'067'200'000;
    auto ticket = [](std::string task, std::string deadline, std::string hash = "h") {
        TaskTicket t;
        t.lease_id = "l-1";
        t.task_id = "t-1";
        t.task = std::move(task);
        t.package = {"pkg", "9.9", std::string(64, 'a')};
        t.input = {"https://x.invalid/s", std::move(hash)};
        t.deadline = std::move(deadline);
        return t;
    };
    struct Case {
        TaskTicket ticket;
        // The position of the alternative in the verdict's variant: 0 accepted, 1 no runner, 2
        // package missing, 3 expired, 4 invalid. Reordering the variant's types would break these
        // numbers.
        std::size_t verdict;
        std::string event;
        std::optional<std::pair<std::string, std::string>> release;
    };
    // Two tickets have an expired deadline and a second problem, and the second problem is
    // reported: a missing runner or package is checked before the time. Expiry itself gives no
    // release, while the other refusals do. A deadline that cannot be read does not count as
    // expired.
    const std::vector<Case> cases = {
        {ticket("T-ECHO@1", "2024-01-01T00:00:30Z"), 0, "Task t-1 leased · lease 30 s", std::nullopt},
        {ticket("T-ECHO@1", "not a time"), 0, "Task t-1 leased · lease 30 s", std::nullopt},
        {ticket("T-ECHO@1", "2024-01-01T00:00:00Z"), 3, "Task t-1 skipped · lease already expired", std::nullopt},
        {ticket("T-NOPE@1", "2023-01-01T00:00:00Z"), 1, "Task T-NOPE@1 skipped · no package installed for it",
         std::pair<std::string, std::string>{"no_runner", "no runner for T-NOPE@1"}},
        {ticket("T-CORE@1", "2023-01-01T00:00:00Z"), 2,
         "Task t-1 skipped · package pkg@9.9 needs a Tolvek Node update",
         std::pair<std::string, std::string>{"package_missing", "package pkg@9.9 not installed"}},
        {ticket("T-ECHO@1", "2024-01-01T00:00:30Z", ""), 4, "Task t-1 skipped · invalid task: missing snapshot_hash",
         std::pair<std::string, std::string>{"failed", "invalid task: missing snapshot_hash"}},
    };
    for (const auto& c : cases) {
        auto verdict = check_ticket(registry, c.ticket, now);
        EXPECT_EQ(verdict.value.index(), c.verdict) << c.event;
        // The 30 is the lease length in seconds that the caller passes in for the text, so the
        // ticket with the unreadable deadline still says 30 s.
        EXPECT_EQ(ticket_verdict_event(c.ticket, verdict, 30), c.event);
        auto release = ticket_verdict_release(verdict);
        EXPECT_EQ(release.has_value(), c.release.has_value()) << c.event;
        if (release && c.release) {
            EXPECT_EQ(release->reason, c.release->first);
            EXPECT_EQ(release->detail, c.release->second);
        }
    }
}

// ---- fraud-proof queue on real files ----------------------------------------------------------------

namespace {

struct QueueFiles {
    test::ScratchDir dir;
    std::vector<std::string> events;
    // The callback holds the address of this object, so a QueueFiles must stay where it was made.
    // A copy's emit would go on writing into the events of the original.
    std::function<void(std::string)> emit = [this](std::string line) { events.push_back(std::move(line)); };
    std::filesystem::path path() const { return dir / "fraud-proofs" / "node-1.json"; }
};

VerificationTicket verification(std::string id) {
    VerificationTicket v;
    v.verification_id = std::move(id);
    v.task = "T-CORE@1";
    v.package = {"tcore", "1.0.1", std::string(64, 'b')};
    v.input = {"https://s.invalid/x", std::string(64, 'c')};
    return v;
}

// The flag is true and the result is a mismatch, so the task id alone decides whether a proof can
// be queued. Tests pass an empty or absent id to see it refused.
VerificationOutcome suggesting(std::optional<std::string> task_id) {
    return VerificationOutcome{"v", "mismatch", true, std::move(task_id)};
}

// The state defaults to Submitted, but the pruning tests also use this for Pending and Failed
// entries. A missing done_ms is a case of its own there and not the same as an old one.
Entry finished_entry(std::string id, std::optional<u128> done_ms, EntryState state = EntryState::Submitted) {
    Entry e;
    e.verification_id = std::move(id);
    e.state = state;
    e.done_ms = done_ms;
    return e;
}

}  // namespace

TEST(FraudProofQueueFile, EnqueueSavesAndARestartKeepsTheEntries) {
    QueueFiles f;
    auto queue = load_fraud_proof_queue(f.path(), f.emit);
    EXPECT_THAT(queue.entries, IsEmpty());
    // A missing file is the normal first start: it gives an empty queue without any event, and
    // loading does not create the file.
    EXPECT_FALSE(std::filesystem::exists(f.path()));
    const u128 now = 1'700'000'000'000;
    EXPECT_TRUE(enqueue_fraud_proof(queue, verification("v-1"), suggesting("task-9"), std::string(64, 'd'), now, f.emit));
    // The same verification id is refused, and the different hash and later time passed here must
    // not replace the first entry's. The checks on e below would show it if they did.
    EXPECT_FALSE(enqueue_fraud_proof(queue, verification("v-1"), suggesting("task-9"), "x", now + 1, f.emit));
    EXPECT_FALSE(enqueue_fraud_proof(queue, verification("v-2"), VerificationOutcome{"v-2", "match", false, "t"}, "x",
                                     now, f.emit));
    EXPECT_THAT(f.events, IsEmpty());
    // An empty task id is treated just like an absent one. Both say so in an event, while the
    // duplicate and the matching result above are dropped in silence.
    EXPECT_FALSE(enqueue_fraud_proof(queue, verification("v-3"), suggesting(""), "x", now, f.emit));
    EXPECT_FALSE(enqueue_fraud_proof(queue, verification("v-4"), suggesting(std::nullopt), "x", now, f.emit));
    EXPECT_THAT(f.events,
                ElementsAre("Verification v-3 · Fraud Proof not sent · the gateway did not send the task (gateway update needed)",
                            "Verification v-4 · Fraud Proof not sent · the gateway did not send the task (gateway update needed)"));

    ASSERT_EQ(queue.entries.size(), 1u);
    const Entry& e = queue.entries[0];
    EXPECT_EQ(e.verification_id, "v-1");
    EXPECT_EQ(e.task_id, "task-9");
    EXPECT_EQ(e.task, "T-CORE@1");
    EXPECT_EQ(e.package, "tcore@1.0.1");
    EXPECT_EQ(e.input_hash, std::string(64, 'c'));
    EXPECT_EQ(e.checker_output_hash, std::string(64, 'd'));
    EXPECT_EQ(e.created_ms, now);
    // A new entry is due at once, since its next attempt is set to the time it was queued.
    EXPECT_EQ(e.next_ms, now);
    EXPECT_EQ(e.state, EntryState::Pending);

    // The file is the pretty queue, written through the atomic writer: the
    // folder is private and no temporary file is left behind.
    EXPECT_EQ(test::read_file(f.path()), saved_queue_json(Saved{1, queue.entries}));
    EXPECT_EQ(test::list_dir(f.dir / "fraud-proofs"), "node-1.json");
    struct stat st{};
    ASSERT_EQ(::stat((f.dir / "fraud-proofs").c_str(), &st), 0);
    // The mask strips the file type bits from st_mode and leaves the permissions: the owner has
    // full access, and group and others have none.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    f.events.clear();
    auto again = load_fraud_proof_queue(f.path(), f.emit);
    // Compares whole entries after a trip through the file, so a field left out of saving or
    // loading would show here.
    EXPECT_EQ(again.entries, queue.entries);
    EXPECT_THAT(f.events, IsEmpty());
    // A second node in the same folder keeps its own queue.
    auto other = load_fraud_proof_queue(f.dir / "fraud-proofs" / "node-2.json", f.emit);
    EXPECT_THAT(other.entries, IsEmpty());
}

TEST(FraudProofQueueFile, DamagedFilesStartEmptyWithOneLineAndAreReplaced) {
    struct Case {
        std::string content;
        bool readable;
        std::size_t entries;
    };
    const std::string entry =
        R"({"verification_id":"v","task_id":"t","task":"T","package":null,"input_hash":"i","checker_output_hash":"c","created_ms":1,"state":"pending","attempts":0,"next_ms":1,"proof_id":null,"status":null,"code":null,"done_ms":null})";
    // Loading is lenient about form and strict about completeness. Version 7, unknown fields, any
    // field order and the plain array form are all read, but a missing v or entries, or text after
    // the end, makes the file unreadable. The last case gives its length of 10 because it begins
    // with a zero byte, which would otherwise end the string.
    const std::vector<Case> cases = {
        {R"({"v":7,"entries":[)" + entry + "]}", true, 1},
        {R"({"note":"x","entries":[],"v":1})", true, 0},
        {"[1,[" + entry + "]]", true, 1},
        {R"({"entries":[]})", false, 0},
        {R"({"v":1})", false, 0},
        {R"({"v":1,"entries":[]} x)", false, 0},
        {"", false, 0},
        {"{\"v\":1,\"entries\":[", false, 0},
        {std::string("\x00\xff garbage", 10), false, 0},
    };
    for (const auto& c : cases) {
        // A new scratch folder for each case keeps files and events apart, so the count of exactly
        // one event belongs to this content alone.
        QueueFiles f;
        std::filesystem::create_directories(f.dir / "fraud-proofs");
        test::write_file(f.path(), c.content);
        auto queue = load_fraud_proof_queue(f.path(), f.emit);
        EXPECT_EQ(queue.entries.size(), c.entries) << c.content;
        if (c.readable) {
            EXPECT_THAT(f.events, IsEmpty()) << c.content;
            continue;
        }
        ASSERT_EQ(f.events.size(), 1u) << c.content;
        EXPECT_THAT(f.events[0], ::testing::StartsWith("Fraud Proof queue unreadable · starting empty · "));
        EXPECT_THAT(f.events[0], ::testing::HasSubstr(" at line "));
        // A damaged file does not block later saves: the next one puts an empty, well-formed queue
        // in its place. The time 0 has no effect here, as there are no entries to prune.
        save_fraud_proof_queue(queue, 0, f.emit);
        EXPECT_EQ(test::read_file(f.path()), "{\n  \"v\": 1,\n  \"entries\": []\n}");
    }
}

TEST(FraudProofQueueFile, WithoutAFolderTheQueueLivesInMemory) {
    QueueFiles f;
    auto queue = load_fraud_proof_queue(std::nullopt, f.emit);
    // The call returns true because the entry was queued, which says nothing about whether it
    // reached a disk. Without a path, saving is skipped without an event.
    EXPECT_TRUE(enqueue_fraud_proof(queue, verification("v-1"), suggesting("t"), "x", 5, f.emit));
    EXPECT_EQ(queue.entries.size(), 1u);
    EXPECT_EQ(test::list_dir(f.dir.path()), "");
    EXPECT_THAT(f.events, IsEmpty());
}

TEST(FraudProofQueueFile, AFailedSaveKeepsTheEntriesAndSaysWhy) {
    QueueFiles f;
    // A plain file in the folder's place makes the save fail whatever the user's rights are,
    // whereas a folder without write permission would not stop root.
    test::write_file(f.dir / "fraud-proofs", "a file where the folder should be");
    auto queue = load_fraud_proof_queue(f.path(), f.emit);
    // A save error does not undo the enqueue: the entry stays in memory, the result is still true,
    // and the single event carries the reason.
    EXPECT_TRUE(enqueue_fraud_proof(queue, verification("v-1"), suggesting("t"), "x", 5, f.emit));
    EXPECT_EQ(queue.entries.size(), 1u);
    ASSERT_EQ(f.events.size(), 1u);
    EXPECT_EQ(f.events[0], "Fraud Proof queue not saved · " + io_error_text(std::make_error_code(std::errc::not_a_directory)));
}

TEST(FraudProofQueueFile, SavingPrunesFinishedEntries) {
    const u128 now = 2'000'000'000'000;
    // Fourteen days in milliseconds. An entry finished exactly this long ago goes, and one a
    // millisecond younger stays.
    const u128 fortnight = 1'209'600'000;
    QueueFiles f;
    FraudProofQueue queue{{}, f.path()};
    queue.entries = {
        finished_entry("old", now - fortnight),
        finished_entry("young", now - fortnight + 1),
        finished_entry("failed-old", now - fortnight - 1, EntryState::Failed),
        finished_entry("no-done", std::nullopt),
        finished_entry("pending-old", now - 10 * fortnight, EntryState::Pending),
        finished_entry("future", now + 5),
    };
    // Age applies to finished entries with a known finish time, submitted or failed alike. Pending
    // ones stay however old they are. The entry finished 5 ms in the future stays too, although an
    // unsigned subtraction of its time from now would wrap and make it look ancient.
    save_fraud_proof_queue(queue, now, f.emit);
    std::vector<std::string> ids;
    for (const auto& e : queue.entries) ids.push_back(e.verification_id);
    EXPECT_THAT(ids, ElementsAre("young", "no-done", "pending-old", "future"));

    // 1,005 entries, 3 finished: the finished ones go, 1,002 pending stay.
    FraudProofQueue big{{}, std::nullopt};
    for (int i = 0; i < 1005; ++i) big.entries.push_back(finished_entry("p" + std::to_string(i), std::nullopt, EntryState::Pending));
    big.entries[10] = finished_entry("f-10", now - 1);
    big.entries[500] = finished_entry("f-500", std::nullopt, EntryState::Failed);
    big.entries[900] = finished_entry("f-900", now - 2);
    save_fraud_proof_queue(big, now, f.emit);
    // The queue is cut to 1,000 by removing finished entries and nothing else. Five are too many
    // but three are finished, so it stays two over the limit and no unsent proof is lost.
    EXPECT_EQ(big.entries.size(), 1002u);
    for (const auto& e : big.entries) EXPECT_EQ(e.state, EntryState::Pending);

    // 1,003 entries, 5 finished: the three oldest by done_ms go (absent
    // counts as 0, ties keep queue order), the order otherwise unchanged.
    FraudProofQueue cap{{}, std::nullopt};
    for (int i = 0; i < 998; ++i) cap.entries.push_back(finished_entry("p" + std::to_string(i), std::nullopt, EntryState::Pending));
    // The second insert lands in front of the first, so d100-a ends up at index 1 and d300 at
    // index 4. The finished entries are therefore not in order of age, and pruning has to look at
    // done_ms instead of position.
    cap.entries.insert(cap.entries.begin() + 3, finished_entry("d300", now - 300));
    cap.entries.insert(cap.entries.begin() + 1, finished_entry("d100-a", now - 100));
    cap.entries.push_back(finished_entry("d100-b", now - 100));
    cap.entries.push_back(finished_entry("none", std::nullopt, EntryState::Failed));
    cap.entries.push_back(finished_entry("d50", now - 50));
    save_fraud_proof_queue(cap, now, f.emit);
    ASSERT_EQ(cap.entries.size(), 1000u);
    std::vector<std::string> kept;
    for (const auto& e : cap.entries)
        if (e.state != EntryState::Pending) kept.push_back(e.verification_id);
    // Three must go: the one without done_ms, which counts as 0, then d300, then one of the two at
    // 100 ms. The tie falls on d100-a because it stands earlier in the queue, leaving d100-b and
    // d50.
    EXPECT_THAT(kept, ElementsAre("d100-b", "d50"));
    EXPECT_EQ(cap.entries[0].verification_id, "p0");
    EXPECT_THAT(f.events, IsEmpty());
}

TEST(FraudProofQueueFile, RetryDelays) {
    struct Case {
        GatewayError error;
        std::uint32_t attempts;
        // No value means the error is final and the proof is not sent again.
        std::optional<u128> delay_ms;
    };
    // The wait is 5 s doubled with each attempt and capped at 600 s, so attempt 7 gives 320 s.
    // Attempts in the billions must not overflow the doubling. A wait named by the gateway
    // replaces the schedule but is held between 1 s and 600 s: with 10 s named, attempt 5 waits 10
    // s and not 80 s. Other 4xx replies are final, even when they name a wait.
    const std::vector<Case> cases = {
        {GatewayError{GatewayError::Unreachable{"x"}}, 1, 5'000},
        {GatewayError{GatewayError::Unreachable{"x"}}, 2, 10'000},
        {GatewayError{GatewayError::Unreadable{"x"}}, 7, 320'000},
        {GatewayError{GatewayError::Unreachable{"x"}}, 8, 600'000},  // 640 s capped
        {GatewayError{GatewayError::Unreachable{"x"}}, 4'000'000'000u, 600'000},
        {http_error(401, "E-NODE-REPLAY"), 3, 20'000},
        {http_error(429, "", 0), 1, 1'000},
        {http_error(429, "", 3600), 1, 600'000},
        {http_error(503, "", 10), 5, 10'000},
        {http_error(500, "", 18'446'744'073'709'551'615ull), 1, 600'000},
        {http_error(429), 2, 10'000},
        {http_error(502), 1, 5'000},
        {http_error(400), 1, std::nullopt},
        {http_error(404), 1, std::nullopt},
        {http_error(409, "E-DUP"), 1, std::nullopt},
        {http_error(422, "E-BAD-PROOF", 30), 1, std::nullopt},
        {GatewayError{GatewayError::UpdateRequired{""}}, 1, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(fraud_proof_retry_delay_ms(cases[i].error, cases[i].attempts), cases[i].delay_ms) << "case " << i;
}

// ---- the scripted gateway's own checks --------------------------------------------------------------

TEST(ScriptedGateway, AHonestCommitAndRevealPassEveryCheck) {
    // The gateway answers while this thread waits on the client, so the time is atomic. The lambda
    // holds its own share of the pointer, which keeps the clock alive as long as the gateway can
    // ask for it.
    auto clock = std::make_shared<std::atomic<std::uint64_t>>(1'704'067'200'000);
    Network net({.clock = [clock] { return u128{clock->load()}; }, .reveal_delay = 1500ms});
    net.gw.grant({.tickets = {ScriptedGateway::echo_ticket("t-1", 30s)}});
    auto grant = net.poll();
    ASSERT_EQ(grant.tickets.size(), 1u);
    EXPECT_EQ(grant.server_time, "2024-01-01T00:00:00.000Z");
    const auto& ticket = grant.tickets[0];
    EXPECT_EQ(ticket.deadline, "2024-01-01T00:00:30.000Z");

    auto salt = salt_of(3);
    const std::string hash = sha256_hex("echo-t-1");
    // The commitment binds the hash and this salt, so the reveal below has to send the very same
    // two values for the gateway to work out the same digest.
    auto commitment = commitment_hex(hash, std::nullopt, salt).value();
    auto ack = net.client.post_task_commit(ticket.task_id, ticket.lease_id, commitment);
    ASSERT_TRUE(ack);
    EXPECT_FALSE(ack->reveal_open);
    // The reveal opens at the commit time plus the 1,500 ms reveal_delay. The exact text can be
    // compared because the clock stands still until the test moves it.
    EXPECT_EQ(ack->reveal_after, "2024-01-01T00:00:01.500Z");
    EXPECT_EQ(ack->server_time, "2024-01-01T00:00:00.000Z");
    EXPECT_EQ(net.gw.commitment("t-1"), commitment);

    // Too early: 425 with the whole seconds to wait, rounded up.
    auto reveal = [&] {
        return net.client.post_task_result(ticket.task_id, ticket.lease_id, hash, std::nullopt,
                                           nlohmann::json{{"echo", "x"}}, 3, to_hex(salt));
    };
    auto early = reveal();
    ASSERT_FALSE(early);
    const auto& refused = std::get<GatewayError::Http>(early.error().value);
    EXPECT_EQ(refused.status, 425);
    EXPECT_EQ(refused.retry_after, 2u);
    // Moves the clock to exactly the opening instant, which shows that the limit is inclusive: a
    // reveal at that very millisecond is accepted.
    clock->fetch_add(1500);
    EXPECT_TRUE(reveal());
    EXPECT_TRUE(net.gw.submitted("t-1"));
    // The early attempt is recorded as a fault and stays listed after the good reveal. A fault is
    // a note of what the gateway saw, and later success does not erase it.
    EXPECT_THAT(net.gw.faults(), ElementsAre("result t-1: result before the reveal opened"));
    auto results = net.gw.exchanges(Endpoint::Result);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].status, 425);
    EXPECT_EQ(results[1].status, 200);
    EXPECT_LE(results[0].request.arrived, results[1].request.arrived);
}

TEST(ScriptedGateway, ForgedSignaturesAndMismatchedRevealsAreCaught) {
    Network net;
    net.gw.grant({.tickets = {ScriptedGateway::echo_ticket("t-1", 30s), ScriptedGateway::echo_ticket("t/2", 30s)}});
    auto grant = net.poll();
    ASSERT_EQ(grant.tickets.size(), 2u);
    const std::string hash = sha256_hex("x");
    auto commitment = commitment_hex(hash, std::nullopt, salt_of(1)).value();

    // Another key: both the request and the commit text fail to verify.
    GatewayClient impostor(net.gw.base_url(), test::random_seed(), "node-1");
    // The call succeeds although both signatures are wrong. The gateway records these faults but
    // does not refuse the request, so a test that ignores faults() would miss them.
    EXPECT_TRUE(impostor.post_task_commit("t-1", "lease-t-1", commitment));
    auto faults = net.gw.faults();
    ASSERT_EQ(faults.size(), 2u);
    EXPECT_THAT(faults[0], ::testing::StartsWith("commit t-1: request signature: signature does not verify"));
    EXPECT_THAT(faults[1], ::testing::StartsWith("commit t-1: signed text: signature does not verify over: tolvek-task-commit-v1\nt-1\nlease-t-1\n"));

    // The right key, a revealed salt that does not match: 422.
    ASSERT_TRUE(net.client.post_task_commit("t/2", "lease-t/2", commitment));
    // The commitment was made with salt_of(1) and this reveal sends salt_of(2), so the hash is
    // right but the digest worked out from the two differs.
    auto mismatch = net.client.post_task_result("t/2", "lease-t/2", hash, std::nullopt, std::nullopt, 1, to_hex(salt_of(2)));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(std::get<GatewayError::Http>(mismatch.error().value).code, "E-REVEAL-MISMATCH");
    EXPECT_FALSE(net.gw.submitted("t/2"));
    EXPECT_EQ(net.gw.exchanges(Endpoint::Result).at(0).request.path, "/v1/node-gateway/tasks/t%2F2/result");

    // A lease handed back twice, and one never granted.
    EXPECT_TRUE(net.client.post_lease_release("lease-t-1", "cancelled", std::string("node stopping")));
    // The second release also gets a success reply, and only the fault list shows that it was a
    // repeat.
    EXPECT_TRUE(net.client.post_lease_release("lease-t-1", "cancelled", std::string("node stopping")));
    EXPECT_FALSE(net.client.post_lease_release("lease-zzz", "bored", std::nullopt));
    faults = net.gw.faults();
    // Two faults come from the forged commit, one from the mismatched reveal, one from the
    // repeated release and two from the last call, which has both an unknown reason and an unknown
    // lease. Stopping here on a wrong count keeps the indexes below in range.
    ASSERT_EQ(faults.size(), 6u) << ::testing::PrintToString(faults);
    EXPECT_THAT(faults[2], ::testing::StartsWith("result t/2: reveal does not match the commitment"));
    EXPECT_EQ(faults[3], "release lease-t-1: lease released twice");
    EXPECT_EQ(faults[4], "release lease-zzz: unknown release reason \"bored\"");
    EXPECT_EQ(faults[5], "release lease-zzz: release of a lease never granted");
}

TEST(ScriptedGateway, ScriptedRefusalsChangeNoStateAndSlowSnapshotsTrickle) {
    Network net;
    net.gw.grant({.tickets = {ScriptedGateway::echo_ticket("t-1", 30s)}});
    auto ticket = net.poll().tickets.at(0);
    const std::string hash = sha256_hex("x");
    auto commitment = commitment_hex(hash, std::nullopt, salt_of(1)).value();
    // A queued reply is sent in place of the normal handling, so the gateway does not store the
    // commitment even though the request itself was sound.
    net.gw.next(Endpoint::Commit, Reply::problem(503, "", "busy"));
    EXPECT_FALSE(net.client.post_task_commit("t-1", ticket.lease_id, commitment));
    EXPECT_FALSE(net.gw.commitment("t-1"));
    // No commitment held: the reveal is refused as the network would.
    auto reveal = net.client.post_task_result("t-1", ticket.lease_id, hash, std::nullopt, std::nullopt, 1, to_hex(salt_of(1)));
    ASSERT_FALSE(reveal);
    EXPECT_EQ(std::get<GatewayError::Http>(reveal.error().value).code, "E-COMMIT-REQUIRED");

    std::string body(3000, 'x');
    // The 3,000 bytes go out in pieces of 1,000 with 150 ms between them. Three pieces have two
    // gaps, which is where the 300 ms below comes from.
    auto url = net.gw.serve("/snapshots/s-1.json", body, 1000, 150ms);
    http::Client plain(gateway_agent_options(10s));
    http::Request get;
    get.method = "GET";
    get.url = url;
    auto started = std::chrono::steady_clock::now();
    auto reply = plain.send(get);
    ASSERT_TRUE(reply);
    // The cap of 1 MiB is far above the body's size, so this reads it to the end.
    auto bytes = read_body_capped(*reply, 1 << 20);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, body);
    // The time runs from before the request until the last byte is read, so it covers the gaps
    // wherever the client waits them out. It is a lower bound alone, so a slow machine does not
    // fail it.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_EQ(net.gw.count(Endpoint::Snapshot), 1u);
}
