/*
 * Turns tickets into results one at a time. The loop binds the throttle before its first receive,
 * so no job runs without it, then passes each ticket to `run_job`, which looks up the package,
 * runs it and turns a thrown exception into a `TaskError`.
 */
#include "task_worker.hpp"

#include <chrono>

namespace tolvek {

WorkerResult run_job(const PackageRegistry& registry, const TaskTicket& ticket) {
    using Clock = std::chrono::steady_clock;
    // A placeholder: each path below assigns the real result before returning.
    WorkerResult out{ticket.lease_id, std::unexpected(TaskError{TaskError::Failed{"runner panicked"}}), 0};
    auto started = Clock::now();
    auto found = find_package(registry, ticket.task, ticket.package);
    if (!found) {
        out.result = std::unexpected(TaskError{TaskError::Invalid{"no runner for " + ticket.task}});
    } else {
        try {
            out.result = (*found)->run(ticket);
        } catch (...) {
            // What the failure carried is not kept.
            out.result = std::unexpected(TaskError{TaskError::Failed{"runner panicked"}});
        }
    }
    auto ended = Clock::now();
    // Whole milliseconds, rounded down: 1.9 ms is reported as 1, and equal clock readings leave 0.
    if (ended > started)
        out.runtime_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(ended - started).count());
    return out;
}

void task_worker_main(Receiver<TaskTicket> jobs, Sender<WorkerResult> results, ThrottleHandle throttle,
                      std::shared_ptr<const PackageRegistry> registry) {
    install_thread_throttle(std::move(throttle));
    for (;;) {
        auto job = jobs.recv_for(std::chrono::hours(1));
        if (!job) {
            if (job.error() == RecvError::Closed) return;
            continue;  // no job yet: wait again
        }
        if (!results.send(run_job(*registry, *job))) return;
    }
}

}  // namespace tolvek
