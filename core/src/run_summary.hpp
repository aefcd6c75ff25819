// What one agent run accumulates: its counters, its diagnostic log, and the
// task rows waiting to be handed to the task history.
//
// A run starts from a new, empty `RunSummary`; the counters only grow. The
// main loop publishes the seven counters, and the diagnostic log's `count`
// as `errors`, in the live status (control.hpp), and hands the rows over at
// the start of each pass, before each wait that publishes the status, and
// once more at the end. Only the agent thread touches a summary: no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "event_log.hpp"

namespace tolvek {

// The diagnostic log keeps the latest 100 lines.
inline constexpr std::size_t diag_log_capacity = 100;

// Diagnostic lines are never shown; only their count is (as the status's
// `errors`).
struct DiagLog {
    std::deque<std::string> lines;  // oldest first
    std::uint64_t count = 0;        // lines ever added in the run, saturating
};

// Appends a line, dropping the oldest when 100 are held; counts it.
void push_diag_line(DiagLog& log, std::string text);

struct RunSummary {
    DiagLog diag;
    std::vector<TaskRow> rows;  // made since the last hand-over, in order
    std::uint64_t heartbeats = 0;
    std::uint64_t leased = 0;
    std::uint64_t submitted = 0;
    std::uint64_t skipped = 0;
    std::uint64_t released = 0;
    std::uint64_t extended = 0;
    std::uint64_t verified = 0;
};

}  // namespace tolvek
