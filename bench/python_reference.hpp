// Runs an independent Python reference (core/tests/reference/) for a
// benchmark that compares against it: the interpreter configure checked, the
// arguments handed over as they are (no shell), standard output captured.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace tolvek::bench {

// What reference/<script> printed, or none when it could not be run or failed.
inline std::optional<std::string> python_reference_output(const std::string& script, std::vector<std::string> args) {
    args.insert(args.begin(), {"-B", std::string(TOLVEK_REFERENCE_DIR) + "/" + script});
    auto ran = run_child(TOLVEK_PYTHON, args, ChildOptions{.in = ChildStream::Null, .out = ChildStream::Capture});
    if (!ran || ran->signaled || ran->status != 0) return std::nullopt;
    return std::move(ran->out);
}

}  // namespace tolvek::bench
