// The lease poll: one long poll for leases, run on a short-lived thread
// "tolvek-lease-poll" so that the agent thread can stop waiting within
// 200 ms while the HTTP request runs on to its end.
//
// Hand-over: the poll thread and the waiting agent share a channel that
// carries at most one message (the grant or the error) and an abandon flag
// under its own lock. The poll thread sends only under that lock and only
// while the flag is clear; the agent sets the flag under the same lock and
// takes out whatever was sent. So a grant is either handed over (and the
// agent, when it has given up, releases its tickets) or found by the poll
// thread with the flag set (and released there): every ticket is released
// exactly once, never twice, never left leased to an agent that no longer
// waits. Tickets handed back this way carry the reason "cancelled" and the
// detail "machine stopping" and leave no row and no line.
//
// A wait of 0 starts no thread. A thread that cannot be started falls back to
// the request on the calling thread. Each poll thread's handle goes into the
// client's background-thread list, which the control handle joins; finished
// handles are pruned on every new poll.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_clock.hpp"
#include "channel.hpp"
#include "gateway.hpp"
#include "gateway_leases.hpp"
#include "tracked_thread.hpp"

namespace tolvek {

// The agent gave up waiting (a stop was requested or the run's deadline came).
struct LeasePollStopped {};

using LeasePollOutcome = std::variant<LeaseGrant, GatewayError, LeasePollStopped>;

// The abandon flag and its lock.
struct LeasePollAbandon {
    std::mutex lock;
    bool abandoned = false;
};

using LeasePollMessage = std::expected<LeaseGrant, GatewayError>;

// Polls for up to `max_tasks` tickets, holding the request up to `wait_s`
// (at most 25 s) at the gateway. `stop` is asked between 200 ms slices on
// `clock`'s monotonic time; setting its `wake` signal ends the wait at once.
LeasePollOutcome poll_leases(const GatewayClient& client, std::uint32_t max_tasks, std::uint64_t wait_s,
                             const StopCondition& stop, AgentClock& clock, const ThreadSpawner& spawn = {});

// The body of "tolvek-lease-poll".
void lease_poll_thread_main(Sender<LeasePollMessage> sender, GatewayClient client,
                            std::shared_ptr<LeasePollAbandon> abandon, std::uint32_t max_tasks, std::uint64_t wait_s);

// Hands every ticket back: reason "cancelled", detail "machine stopping" (or
// the one given); failures are ignored; nothing is counted, logged or
// recorded.
inline constexpr std::string_view stopping_release_detail = "machine stopping";
inline constexpr std::string_view paused_release_detail = "machine paused";
void release_all_leases(const GatewayClient& client, const std::vector<TaskTicket>& tickets,
                        std::string_view detail = stopping_release_detail);

}  // namespace tolvek
