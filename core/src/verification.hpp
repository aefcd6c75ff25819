// Checker verification: re-running a task another machine ran, with the same
// built-in package, and reporting the node's own result the way a provider
// does: first a commitment to the result's hash, then the result with its
// salt. The gateway compares and answers with a `VerificationOutcome`; when
// it says a fraud proof is worth filing, one is queued (fraud_proof_queue.hpp).
//
// Everything before the gateway is involved is a skip: one more `skipped`,
// a checker row with the reason or code, one event line, and nothing sent.
// A package that throws from its validation or its run is a failed run like
// any other ("runner panicked", TN-3002): it never ends the agent's run. A
// commit or reveal the gateway does not take leaves a "dropped" row and goes
// back to the caller, which decides whether the run must end. Nothing is
// retried and nothing is kept between calls: the salt lives for one call.
//
// Runs on the agent thread, synchronously; time comes from the run's clock
// (the package's run time on the monotonic clock) and the caller (the
// gateway's time, for the commit deadline).
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "agent_routine.hpp"
#include "errors.hpp"
#include "event_log.hpp"
#include "gateway_checker.hpp"
#include "json.hpp"
#include "tickets.hpp"

namespace tolvek {

class PackageRegistry;
struct FraudProofQueue;

// The ticket the package sees: lease_id = the verification id, no task id,
// deadline = the commit deadline, the rest copied; no job time unit.
TaskTicket ticket_for_verification(const VerificationTicket& ticket);

// A checker row, outcome submitted, for the verification: id, task and
// "{name}@{version}" of the ticket's package.
TaskRow task_row_for_verification(std::string_view verification_id, const VerificationTicket& ticket);

// Verifies one ticket. `now_ms` is the gateway's time (unix ms). Gives
// nothing when it was skipped, the gateway's outcome when it was submitted,
// or the commit's or reveal's failure.
std::expected<std::optional<VerificationOutcome>, GatewayError> verify_task(const RoutineEnv& env,
                                                                            const PackageRegistry& registry,
                                                                            const VerificationTicket& ticket,
                                                                            u128 now_ms, FraudProofQueue& queue);

}  // namespace tolvek
