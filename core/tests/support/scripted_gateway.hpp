// The network's side of the agent's conversation, for tests: a loopback
// gateway that hands out leases from a script, keeps the leases, commitments
// and challenges it handed out, checks every request the node makes the way
// the real gateway would, and records each exchange with its arrival time.
//
//   auto key = std::make_shared<const NodeSigningKey>(test::test_seed());
//   test::ScriptedGateway gw({.node_key = key->public_key(), .node_id = "node-1"});
//   gw.grant({.tickets = {test::ScriptedGateway::echo_ticket("t-1", 30s)}});
//   GatewayClient client(gw.base_url(), key, "node-1");
//   ... the agent's routines talk to `client` ...
//   EXPECT_THAT(gw.faults(), IsEmpty());      // nothing the gateway refused to believe
//   EXPECT_EQ(gw.count(Endpoint::Result), 1u);
//
// What it checks, on its own and without any of the node's text builders:
// - every signed request: the request signature over method, path, timestamp
//   and body hash (TestGateway), and the Tolvek-Node-Id header;
// - commit: the signature over "tolvek-task-commit-v1", task id, lease id and
//   commitment, that the lease was granted for that task, and the form of the
//   commitment;
// - result: the signature over "tolvek-task-result-v1", task id, lease id,
//   output hash and rounded hash (empty when none), the form of the salt, and
//   that SHA-256 over the bytes of the output hash, the rounded hash (when
//   present) and the salt equals the commitment;
// - liveness: that the challenge was issued, the answer (SHA-256 of
//   "tolvek-liveness-answer-v1", challenge id, nonce, node id) and the
//   signature over "tolvek-liveness-v1", challenge id and answer;
// - verification commit and reveal, fraud proof: their signed texts, and the
//   reveal against the verification's commitment;
// - release: a known lease, a known reason, a detail of at most 200
//   characters, and never the same lease twice.
// A broken rule is a fault (`faults()`); the gateway still answers as the
// network would (a mismatched reveal gets 422 "E-REVEAL-MISMATCH").
//
// How it answers, unless told otherwise (`next`, `always`):
// - lease poll: the next scripted grant; with none, it holds the poll up to
//   `empty_poll_hold` (at most the poll's wait) for one to be scripted, then
//   answers an empty grant; every grant carries `server_time`;
// - commit: the commitment is kept (a later one replaces it); reveal open at
//   once, or, with `reveal_delay`, {"reveal_open":false,"reveal_after":...};
// - result: 425 with Retry-After before the reveal opens, 409
//   "E-COMMIT-REQUIRED" without a commitment, 422 "E-REVEAL-MISMATCH" when it
//   does not match, else 200 {"accepted":true};
// - extension: 404 "E-LEASE-NOT-FOUND" for unknown or released leases, 409
//   "E-LEASE-EXTEND-LIMIT" once its extensions are used up, else a new expiry
//   `extend_by` ahead with the extensions left;
// - release 200 {}, liveness 204, fraud proof 200 {"id","status":"accepted"},
//   heartbeat {"next_heartbeat_s":...}, capabilities {"accepted":true};
// - snapshots registered with `serve`, at their pace.
// Scripted replies (`next`: once each, first in first out; `always`: until
// cleared) replace the answer after the checks and change no state, so a
// refused commit leaves no commitment behind.
//
// Times: the gateway's clock is `Options::clock` (unix ms; the real clock
// when unset); deadlines of scripted items are filled in when the grant is
// served, `due_in` after the gateway's time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json.hpp"
#include "support/test_gateway.hpp"

namespace tolvek::test {

enum class Endpoint : std::uint8_t {
    Leases,
    Extend,
    Release,
    Commit,
    Result,
    Liveness,
    VerificationCommit,
    VerificationReveal,
    FraudProof,
    Heartbeat,
    Capabilities,
    Snapshot,
    NetProbe,
    Unknown,
};
std::string_view endpoint_name(Endpoint endpoint);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" of a unix time in milliseconds.
std::string rfc3339_utc(u128 unix_ms);

// One request the scripted gateway received and what it made of it.
struct Exchange {
    Endpoint endpoint = Endpoint::Unknown;
    std::string id;            // the id in the path, percent-decoded
    RecordedRequest request;   // with its arrival time and request-signature verdict
    nlohmann::json body;       // the body as JSON; null when empty or unreadable
    std::uint16_t status = 0;  // the status it answered (0: it never answered)
    std::vector<std::string> faults;
};

class ScriptedGateway {
public:
    struct Options {
        Ed25519PublicKey node_key{};
        std::string node_id = "node-1";
        std::function<u128()> clock;                   // unix ms; default: the system clock
        std::chrono::milliseconds empty_poll_hold{0};  // an empty poll is held this long at most
        std::uint32_t extensions = 3;                  // extensions each lease allows
        std::chrono::milliseconds extend_by{30'000};   // an extension's new expiry, from now
        std::chrono::milliseconds reveal_delay{0};     // 0: reveal opens with the commit
        std::uint64_t heartbeat_s = 30;
        // The loopback port; 0 lets the kernel pick one (a gateway brought
        // back after a stop asks for its old port: compare base_url()).
        std::uint16_t port = 0;
    };

    // A ticket, verification or challenge as it goes out; with `due_in`, its
    // deadline member ("deadline", or "commit_deadline" for verifications)
    // is set that long after the gateway's time when the grant is served.
    struct Item {
        nlohmann::json value;
        std::optional<std::chrono::milliseconds> due_in;
    };
    struct Grant {
        std::vector<Item> tickets;
        std::vector<Item> verifications;
        std::vector<Item> liveness;
        bool server_time = true;
        std::chrono::milliseconds delay{0};  // the answer leaves this much later
        bool hang = false;                   // never answered
        std::string raw_body;                // sent verbatim instead (malformed grants)
    };

    // A T-ECHO@1 ticket: lease "lease-{task_id}", snapshot hash "echo-{task_id}".
    static Item echo_ticket(std::string_view task_id, std::chrono::milliseconds lease);
    // A T-CORE@1 ticket with the given package, input and params.
    static Item tcore_ticket(std::string_view task_id, std::chrono::milliseconds lease, nlohmann::json package,
                             std::string_view snapshot_url, std::string_view snapshot_hash, nlohmann::json params);
    static Item challenge(std::string_view challenge_id, std::string_view nonce, std::chrono::milliseconds due_in);

    explicit ScriptedGateway(Options options);
    ~ScriptedGateway();
    ScriptedGateway(const ScriptedGateway&) = delete;
    ScriptedGateway& operator=(const ScriptedGateway&) = delete;

    std::string base_url() const;
    TestGateway& http() noexcept { return *server_; }
    u128 now() const;

    // ---- the script --------------------------------------------------------------------
    void grant(Grant grant);
    void next(Endpoint endpoint, Reply reply);
    void always(Endpoint endpoint, Reply reply);
    void clear(Endpoint endpoint);  // drops both kinds of scripted replies
    // The outcome a verification reveal gets (default: "match", no proof).
    void outcome(std::string verification_id, nlohmann::json outcome);
    // Forgets the commitment of a task (the gateway lost it).
    void forget_commitment(const std::string& task_id);
    // Serves `body` at GET `path` and gives its URL; with a pace, in pieces of
    // `pace_bytes` every `pace_interval`.
    std::string serve(std::string path, std::string body, std::size_t pace_bytes = 0,
                      std::chrono::milliseconds pace_interval = {});

    // ---- what happened -----------------------------------------------------------------
    std::vector<Exchange> exchanges() const;
    std::vector<Exchange> exchanges(Endpoint endpoint) const;
    std::size_t count(Endpoint endpoint) const;
    // Every fault, as "{endpoint} {id}: {what}".
    std::vector<std::string> faults() const;
    // Waits until `count(endpoint)` reaches `n` (true) or the time runs out.
    bool wait_for(Endpoint endpoint, std::size_t n, std::chrono::milliseconds timeout) const;
    bool wait_until(const std::function<bool(const std::vector<Exchange>&)>& condition,
                    std::chrono::milliseconds timeout) const;
    // The commitment the gateway holds for a task, and whether it accepted
    // the task's result.
    std::optional<std::string> commitment(const std::string& task_id) const;
    bool submitted(const std::string& task_id) const;
    // Scripted grants not served yet.
    std::size_t grants_waiting() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<TestGateway> server_;
};

}  // namespace tolvek::test
