// Feeds arbitrary bytes through what the agent's routines do with the
// gateway's replies: a lease grant (every ticket checked and held, every
// challenge answered), a lease extension reply applied to a held lease, a
// commit reply's reveal time, a verification outcome offered to the
// fraud-proof queue, and a fraud-proof queue file loaded and pruned. The
// first byte picks the route; the rest is the reply. Nothing may crash, and
// the lease arithmetic must keep its order: the extension point never lies
// after the local deadline, and a retry never waits less than 100 ms.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"

#include "commitment.hpp"
#include "fraud_proof_queue.hpp"
#include "gateway.hpp"
#include "gateway_checker.hpp"
#include "gateway_leases.hpp"
#include "held_lease.hpp"
#include "liveness.hpp"
#include "rfc3339.hpp"
#include "runner.hpp"
#include "ticket_check.hpp"

using namespace tolvek;

namespace {

const SteadyInstant fuzz_now{std::chrono::hours(24 * 365)};
constexpr u128 gateway_ms = 1'704'067'200'000;

void check_order(const HeldLease& lease) {
    if (lease.local_deadline && lease.half_lease_at && *lease.half_lease_at > *lease.local_deadline &&
        lease.extend_failures == 0)
        __builtin_trap();
}

void grant(std::string_view doc) {
    static const PackageRegistry registry = builtin_registry();
    auto g = json::read_document<LeaseGrant>(doc);
    if (!g) return;
    u128 now = g->server_time ? parse_rfc3339_ms(*g->server_time).value_or(gateway_ms) : gateway_ms;
    for (auto& ticket : g->tickets) {
        auto verdict = check_ticket(registry, ticket, now);
        (void)ticket_verdict_event(ticket, verdict, 30);
        if (auto back = ticket_verdict_release(verdict); back && release_detail(back->detail).size() > 4 * 200)
            __builtin_trap();
        auto lease = hold_lease(ticket, fuzz_now, now);
        check_order(lease);
        if (lease.local_deadline && *lease.local_deadline - fuzz_now > std::chrono::hours(24 * 7)) __builtin_trap();
    }
    for (const auto& challenge : g->liveness) {
        auto answer = liveness_answer(challenge.challenge_id, challenge.nonce, "node-1");
        if (!is_lower_sha256_hex(answer)) __builtin_trap();
        (void)liveness_path(challenge.challenge_id);
    }
}

void extension(std::string_view doc) {
    auto ack = json::read_document<LeaseExtendAck>(doc);
    if (!ack) return;
    TaskTicket ticket;
    ticket.task_id = "t";
    ticket.deadline = "2024-01-01T00:00:20Z";
    auto lease = hold_lease(ticket, fuzz_now, gateway_ms);
    auto step = apply_extension_reply(lease, *ack, fuzz_now + std::chrono::seconds(9), gateway_ms + 9000,
                                      std::chrono::seconds(2));
    if (!step.status || !step.extended || !step.event) __builtin_trap();
    check_order(lease);
    auto failed = apply_extension_reply(lease, std::unexpected(GatewayError{GatewayError::Unreachable{"x"}}),
                                        fuzz_now + std::chrono::seconds(10), 0, std::chrono::seconds(1));
    if (lease.half_lease_at && *lease.half_lease_at - (fuzz_now + std::chrono::seconds(10)) < std::chrono::milliseconds(100))
        __builtin_trap();
    (void)failed;
}

void commit_ack(std::string_view doc) {
    auto ack = json::read_document<TaskCommitAck>(doc);
    if (!ack || !ack->reveal_after) return;
    if (auto at = parse_rfc3339_ms(*ack->reveal_after)) {
        auto wait = lease_time_left(ack->server_time, *at, gateway_ms);
        if (wait.count() < 0) __builtin_trap();
    }
}

void outcome(std::string_view doc) {
    auto o = json::read_document<VerificationOutcome>(doc);
    if (!o) return;
    FraudProofQueue queue;
    VerificationTicket ticket;
    ticket.verification_id = o->verification_id;
    auto sink = [](std::string) {};
    bool added = enqueue_fraud_proof(queue, ticket, *o, std::string(64, 'a'), gateway_ms, sink);
    if (added != (o->fraud_proof_suggested && o->task_id && !o->task_id->empty())) __builtin_trap();
    if (enqueue_fraud_proof(queue, ticket, *o, "x", gateway_ms, sink)) __builtin_trap();
}

void queue_file(std::string_view doc) {
    auto saved = json::read_document<Saved>(doc);
    if (!saved) return;
    FraudProofQueue queue{std::move(saved->entries), std::nullopt};
    std::size_t pending = 0;
    for (const auto& e : queue.entries) pending += e.state == EntryState::Pending;
    save_fraud_proof_queue(queue, gateway_ms, [](std::string) {});
    if (queue.entries.size() > std::max(pending, fraud_proof_max_entries)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto picked = fuzz::pick_reader(data, size);
    if (!picked) return 0;
    switch (picked->pick % 5) {
        case 0: grant(picked->input); break;
        case 1: extension(picked->input); break;
        case 2: commit_ack(picked->input); break;
        case 3: outcome(picked->input); break;
        default: queue_file(picked->input); break;
    }
    return 0;
}
