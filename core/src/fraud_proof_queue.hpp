// The fraud-proof queue: proofs the checker files after a verification that
// the gateway says is worth disputing. The queue outlives restarts and
// gateway outages: it is one JSON file per node ("fraud-proofs/{node id}.json"
// in the configuration folder), loaded when a run starts and saved after
// every enqueue and every submission pass that sent something.
//
// An entry is born pending and due at once; retryable failures move its next
// attempt forward (5 s doubling to 10 min, or the gateway's Retry-After) for
// up to 48 hours after it was created; it ends submitted, or failed on a
// permanent refusal or when the 48 hours are over. Finished entries stay
// 14 days (so a repeated verification id is still recognised), and at most
// 1000 entries are kept, finished ones going first.
//
// Saving goes through the atomic writer of the state files (state_file.hpp):
// the file is either the old or the new queue, never a torn one. Loading
// never fails: a missing or unreadable file starts an empty queue (a damaged
// one with an event line), and the next save replaces it.
//
// Time is unix milliseconds passed in by the caller (the wall clock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_routine.hpp"
#include "errors.hpp"
#include "fraud_proof_records.hpp"

namespace tolvek {

struct VerificationTicket;
struct VerificationOutcome;

inline constexpr u128 fraud_proof_retry_window_ms = 172'800'000;  // 48 hours
inline constexpr u128 fraud_proof_keep_ms = 1'209'600'000;        // 14 days
inline constexpr std::size_t fraud_proof_max_entries = 1000;

struct FraudProofQueue {
    std::vector<Entry> entries;
    std::optional<std::filesystem::path> path;  // none: in memory only
};

// Reads the queue; see the header comment. `emit` gets the event line of an
// unreadable file.
FraudProofQueue load_fraud_proof_queue(std::optional<std::filesystem::path> path,
                                       const std::function<void(std::string)>& emit);

// Drops finished entries 14 days or more past done_ms, then the oldest
// finished ones beyond 1000 entries, then writes the file when there is a
// path. A failed write emits "Fraud Proof queue not saved · {}".
void save_fraud_proof_queue(FraudProofQueue& queue, u128 now_ms, const std::function<void(std::string)>& emit);

// Queues a proof when the outcome suggests one and names the task, unless the
// verification id is already queued; saves and gives true when it added one.
bool enqueue_fraud_proof(FraudProofQueue& queue, const VerificationTicket& ticket, const VerificationOutcome& outcome,
                         std::string_view checker_output_hash, u128 now_ms,
                         const std::function<void(std::string)>& emit);

// The wait before the next attempt after a failed send, or none when the
// failure is permanent. `attempts` already counts this failure. Outright
// refusals (HTTP 403, 401 other than "E-NODE-REPLAY") are not classified
// here: the caller stops before.
std::optional<u128> fraud_proof_retry_delay_ms(const GatewayError& error, std::uint32_t attempts);

// Sends every due entry once, in queue order (see the header comment), and
// saves the queue. An outright refusal (HTTP 403, or 401 other than
// "E-NODE-REPLAY") leaves its entry untouched, saves what changed before it
// and is given back for the caller to end the run.
std::expected<void, GatewayError> submit_fraud_proofs(const RoutineEnv& env, FraudProofQueue& queue);

}  // namespace tolvek
