// The task worker: the thread "tolvek-task-worker", one per agent run, that
// runs one task package at a time and reports each run back.
//
// Jobs (whole tickets) arrive over an unbounded first-in-first-out channel
// and results leave over another. A package that has started runs to its
// end: the worker never looks at stop or pause requests; the agent decides
// afterwards what to do with the result. An exception escaping a package
// becomes the failure "runner panicked" and the worker carries on. The
// worker ends when the job channel is closed and drained (a job in progress
// is finished and reported first) or when the agent has dropped the result
// channel.
//
// Downloads made on this thread (the market snapshot of T-CORE@1) are held
// to the download cap: the worker binds the agent's throttle to its thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "bandwidth.hpp"
#include "channel.hpp"
#include "errors.hpp"
#include "runner.hpp"
#include "tickets.hpp"

namespace tolvek {

struct WorkerResult {
    std::string lease_id;
    std::expected<RunOutput, TaskError> result;
    std::uint64_t runtime_ms = 0;  // from just before the package lookup to just after the run
};

void task_worker_main(Receiver<TaskTicket> jobs, Sender<WorkerResult> results, ThrottleHandle throttle,
                      std::shared_ptr<const PackageRegistry> registry);

// One job as the worker runs it (also used directly by tests).
WorkerResult run_job(const PackageRegistry& registry, const TaskTicket& ticket);

}  // namespace tolvek
