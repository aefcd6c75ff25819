// What the agent's routines work with besides their own arguments: the run's
// gateway client, where time and chance come from, the run's counters,
// diagnostic lines and buffered task rows, and the event callback. The main
// loop builds one per pass from its context and hooks; everything in it is
// used on the agent thread only.
#pragma once

#include <functional>
#include <string>

#include "agent_clock.hpp"
#include "gateway.hpp"
#include "run_summary.hpp"

namespace tolvek {

struct RoutineEnv {
    const GatewayClient& client;
    AgentClock& clock;
    RandomSource& random;
    RunSummary& summary;
    const std::function<void(std::string)>& emit;
};

}  // namespace tolvek
