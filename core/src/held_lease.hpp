// Held leases: a provider ticket the agent has accepted, with the gateway's
// deadline converted to the node's monotonic clock and the instant at which
// the lease is next extended.
//
// Conversion: remaining = deadline − the gateway's time (0 when past, at most
// 7 days); a safety margin of a quarter of it, never more than 2 s, is taken
// off; the local deadline is now + the rest and the lease is extended at half
// of that. All of it is exact to the nanosecond. A deadline the node cannot
// read gives a lease with no local deadline that is never extended.
//
// Extension (`apply_extension_reply`, used by `extend_lease`): an accepted
// extension re-arms the lease; with no extensions left, or a new deadline not
// meaningfully later, extending stops. 404, or 409 with any code but
// "E-LEASE-EXTEND-LIMIT", means the gateway no longer knows the lease
// (gone); "E-LEASE-EXTEND-LIMIT" keeps it unextended; authentication
// refusals end the run; anything else is retried after the back-off, never
// later than half the time left and never sooner than 100 ms.
//
// Everything here runs on the agent thread; time is passed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent_routine.hpp"
#include "errors.hpp"
#include "json.hpp"
#include "tickets.hpp"

namespace tolvek {

struct LeaseExtendAck;

using SteadyInstant = std::chrono::steady_clock::time_point;

inline constexpr u128 max_lease_remaining_ms = 604'800'000;  // 7 days
inline constexpr std::size_t release_detail_max_chars = 200;

struct HeldLease {
    TaskTicket ticket;
    std::optional<SteadyInstant> local_deadline;  // none: the ticket's deadline was unreadable
    std::optional<SteadyInstant> half_lease_at;   // none: no further extension
    std::uint32_t extend_failures = 0;            // saturating
};

HeldLease hold_lease(TaskTicket ticket, SteadyInstant now, u128 gateway_now_ms);
void rearm_lease(HeldLease& lease, u128 expiry_ms, SteadyInstant now, u128 gateway_now_ms);

// The time until a gateway deadline by the gateway's clock (`server_time`
// when readable, else `local_now_ms`), whole milliseconds, 0 when past.
std::chrono::milliseconds lease_time_left(const std::optional<std::string>& server_time, u128 deadline_ms,
                                          u128 local_now_ms);

// Whether the lease's local deadline is set and reached.
bool lease_expired(const HeldLease& lease, SteadyInstant now) noexcept;
// Whether an extension attempt is due: half_lease_at set and reached, and
// the local deadline none or ahead.
bool extension_due(const HeldLease& lease, SteadyInstant now) noexcept;

enum class LeaseStatus : std::uint8_t { Keep, Gone };

// What one extension reply does: the lease is changed in place; the rest
// says what to count and report.
struct ExtensionStep {
    std::expected<LeaseStatus, GatewayError> status;
    bool extended = false;             // one more accepted extension
    std::optional<std::string> diag;   // a diagnostic line
    std::optional<std::string> event;  // an event line
};

// `backoff` is `retry_backoff` of the lease's `extend_failures`;
// `local_now_ms` the wall clock, for an ack without server time.
ExtensionStep apply_extension_reply(HeldLease& lease, const std::expected<LeaseExtendAck, GatewayError>& reply,
                                    SteadyInstant now, u128 local_now_ms, std::chrono::milliseconds backoff);

// Extends the lease at its half-lease point: one request; the lease is
// changed as `apply_extension_reply` says, `extended` counted, the lines
// written. Keep, gone, or the authentication refusal that ends the run.
std::expected<LeaseStatus, GatewayError> extend_lease(const RoutineEnv& env, HeldLease& lease);

// Hands a lease back with a reason and a detail (cut to 200 characters). An
// accepted release counts `released` and says "Task {} released · {}"; the
// reason "cancelled" also leaves a released row. A failed one is logged and
// dropped: the gateway's lease runs out by itself.
void release_lease(const RoutineEnv& env, const TaskTicket& ticket, std::string_view reason, std::string_view detail);

// A release detail cut to its first 200 characters (damaged UTF-8 mended).
std::string release_detail(std::string_view detail);

}  // namespace tolvek
