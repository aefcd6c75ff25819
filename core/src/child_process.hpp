// Starting other programs: always with an argument list handed straight to
// the program, never through a shell, so no argument is ever read as shell
// syntax. The child's standard streams are inherited, connected to the null
// device, or captured through pipes.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <sys/types.h>

#include "unique_fd.hpp"

namespace tolvek {

enum class ChildStream { Inherit, Null, Capture };

struct ChildOptions {
    ChildStream in = ChildStream::Inherit;   // Capture counts as Null here
    ChildStream out = ChildStream::Inherit;
    ChildStream err = ChildStream::Inherit;
    // Look a program name without "/" up on the search path.
    bool search_path = false;
    // When a descriptor: the child's standard input (in place of `in`).
    int in_fd = -1;
};

// How a child ended, with what it wrote when its streams were captured
// (at most 1 MiB of each; the rest is read and dropped).
struct ChildResult {
    bool signaled = false;
    int status = 0;  // the exit status, or the signal number when signaled
    std::string out;
    std::string err;
};

// Starts `program` with `args` (argv[0] is the program itself) and does not
// wait for it. Captured streams count as Null. The error is the reason the
// program could not be started (it does not exist, cannot be executed).
std::expected<pid_t, std::error_code> start_child(const std::string& program, const std::vector<std::string>& args,
                                                  const ChildOptions& options);

// A started child whose captured streams the caller reads (the descriptors
// are invalid for streams that are not captured) and waits for.
struct PipedChild {
    pid_t pid = -1;
    UniqueFd out;
    UniqueFd err;
};

// Starts `program` like start_child, with the captured streams handed to
// the caller: for callers that read under their own limits and deadline.
std::expected<PipedChild, std::error_code> start_piped_child(const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            const ChildOptions& options);

// Starts the program, reads what it writes to captured streams and waits
// for it to end.
std::expected<ChildResult, std::error_code> run_child(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      const ChildOptions& options);

}  // namespace tolvek
