// The agent's main loop (`run_agent`, declared in agent.hpp) and the small
// rules it decides by.
//
// One run: announce the capabilities (retrying only after a 429), start the
// task worker, then loop. Each pass does a fixed sequence of short steps —
// stop check, pause check, hand over the task rows and publish the status,
// heartbeat, capabilities refresh, the running lease's extension and end,
// queued leases that ran out, the worker's result, the pending results'
// commit and reveal, queue and worker — and ends by either starting the next
// pass at once or waiting: for the worker and the next timer (busy wait), or
// in the lease long poll, or in a pause or "not open" wait. No wait lasts
// past the next due timer and none sleeps more than 200 ms before looking at
// the stop flag, except a gateway request made on the agent thread (at most
// the client's 10 s timeout).
//
// Every end after the start goes through the stop sequence once: the running
// lease is handed back unless its result is already there, queued leases are
// handed back, committed results are given up to 60 s to be revealed, the
// worker is joined when it is idle and otherwise left to finish on its own.
// An authentication refusal (HTTP 403, or 401 other than "E-NODE-REPLAY")
// sends nothing more.
//
// All loop state lives on the agent thread; the worker and the lease-poll
// threads meet it only through channels. Time comes from the context's
// clock, chance from its random source.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "agent.hpp"
#include "gateway_capabilities.hpp"
#include "provider_results.hpp"

namespace tolvek {

// No lease request while this many results are pending.
inline constexpr std::size_t max_pending_results = 4;
// A lease request needs every pending result to be quiet this long.
inline constexpr std::chrono::seconds lease_quiet_time{3};
// A verification needs every pending result to be quiet this long.
inline constexpr std::chrono::seconds checker_quiet_time{21};
// How long the stop sequence waits for committed results.
inline constexpr std::chrono::seconds stop_results_window{60};

// What the capabilities announce: the registry's package identities, the
// settings' task groups and region, the program version; nothing else.
CapabilitiesRequest build_capabilities(const PackageRegistry& registry, const AgentSettings& settings);

// The earliest instant at which a pending result needs attention: its next
// attempt, its lease's next extension, its lease's end. None for none.
std::optional<SteadyClock::time_point> earliest_pending_wake(const std::vector<PendingResult>& pending);

// Whether a verification may run now: no pending result needs attention
// within 21 s.
bool checker_may_run(const std::vector<PendingResult>& pending, SteadyClock::time_point now);

// The lease refusal of a network not open to the node yet: HTTP 404
// "E-FEATURE-LOCKED".
bool is_feature_locked(const GatewayError& error) noexcept;

// The spacing of lease requests while the network is not open: 300 s plus
// 0 to 599,999 ms drawn uniformly.
std::chrono::milliseconds feature_lock_retry_delay(RandomSource& random);

}  // namespace tolvek
