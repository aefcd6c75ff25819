/*
 * Keeps a bounded window of recent lines beside a total that still counts the dropped ones.
 */
#include "run_summary.hpp"

#include <limits>
#include <utility>

namespace tolvek {

void push_diag_line(DiagLog& log, std::string text) {
    if (log.lines.size() >= diag_log_capacity) log.lines.pop_front();
    log.lines.push_back(std::move(text));
    if (log.count != std::numeric_limits<std::uint64_t>::max()) log.count += 1;
}

}  // namespace tolvek
