// Provider results on their way to the gateway: commitment, commit and
// reveal.
//
// Several machines run the same task and the gateway compares their results;
// so that no machine can copy another's, a provider first commits to its
// result (SHA-256 over the result's hash bytes and a secret 32-byte salt,
// commitment.hpp) and reveals result and salt only once the gateway opens
// the reveal. Each finished run becomes a `PendingResult` that keeps its
// lease (still extended at each half-lease point) until it is submitted,
// refused for good, or its lease ends.
//
// Waiting is never slept: every step that must wait sets `wake_at`, and
// `service_pending_results`, called once per turn of the main loop, looks at
// a result again when it is due (never later than 30 s, never sooner than
// 100 ms for a reveal, never past the local deadline minus 200 ms).
//
// Retries: transport failures, 429, 5xx and replayed timestamps are retried
// after the back-off (shortened by a Retry-After, and, with a local deadline,
// to half the time left but at least 100 ms); without a local deadline the
// fourth failure in a row gives up. A reveal answered "E-COMMIT-REQUIRED"
// (the gateway lost the commitment) commits again, at most twice per result
// whatever commits are accepted in between, each after the retry delay; a
// third is given up with a dropped row. Only authentication refusals leave
// these routines as errors; everything else ends in a retry or a final row.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "agent_routine.hpp"
#include "commitment.hpp"
#include "held_lease.hpp"
#include "runner.hpp"
#include "task_worker.hpp"

namespace tolvek {

// Re-commits one result may make after "E-COMMIT-REQUIRED".
inline constexpr std::uint32_t max_recommits = 2;

struct PendingResult {
    HeldLease lease;
    RunOutput run_output;
    std::string commitment;              // 64 lowercase hexadecimal characters
    SteadyInstant wake_at{};             // next commit or reveal attempt
    std::optional<SteadyInstant> reveal_at;
    std::uint64_t runtime_ms = 0;
    Salt salt{};
    std::uint32_t attempts = 0;          // retries; 0 again after an accepted commit
    bool committed = false;
    std::uint32_t recommits = 0;         // commits again after "E-COMMIT-REQUIRED"; never reset
};

enum class ResultStep : std::uint8_t { Done, Keep };

// What becomes of a worker's result: finished with (none), a pending result
// for the caller's list, or the authentication refusal that ends the run.
// `lease` is the running lease, `lease_lost` the main loop's mark that the
// gateway no longer knows it.
std::expected<std::optional<PendingResult>, GatewayError> handle_run_result(const RoutineEnv& env, HeldLease lease,
                                                                            bool lease_lost, WorkerResult result);

// One commit or reveal attempt.
std::expected<ResultStep, GatewayError> commit_and_reveal(const RoutineEnv& env, PendingResult& pending);

// Retries a failed commit or reveal ("commit" or "result") or gives it up.
ResultStep schedule_submit_retry(const RoutineEnv& env, PendingResult& pending, const GatewayError& error,
                                 std::string_view step);

// Extends the leases that are due, then makes the commit and reveal steps
// that are due; finished results leave the list (the last one moves into
// the gap).
std::expected<void, GatewayError> service_pending_results(const RoutineEnv& env, std::vector<PendingResult>& pending);

// min(wait, 30 s), no later than the local deadline minus 200 ms, at least
// 100 ms.
std::chrono::nanoseconds next_check_delay(std::optional<SteadyInstant> local_deadline, SteadyInstant now,
                                          std::chrono::nanoseconds wait);

}  // namespace tolvek
