#include "lease_poll.hpp"

#include <algorithm>

namespace tolvek {

namespace {

std::expected<TrackedThread, std::string> spawn_thread(const ThreadSpawner& spawn, std::string name,
                                                       TrackedThread::Body body) {
    if (spawn) return spawn(std::move(name), std::move(body), 0);
    return TrackedThread::spawn(std::move(name), std::move(body));
}

LeasePollOutcome as_outcome(LeasePollMessage message) {
    if (message) return std::move(*message);
    return std::move(message.error());
}

// Keeps the handle in the client's list, after joining the finished ones.
void keep_handle(const GatewayClient& client, TrackedThread thread) {
    const auto& list = client.threads();
    if (!list) return;  // the handle detaches itself; the thread keeps what it uses
    std::lock_guard lock(list->mutex);
    std::erase_if(list->threads, [](TrackedThread& t) { return t.join_if_finished(); });
    list->threads.push_back(std::move(thread));
}

}  // namespace

void release_all_leases(const GatewayClient& client, const std::vector<TaskTicket>& tickets,
                        std::string_view detail) {
    for (const auto& ticket : tickets)
        (void)client.post_lease_release(ticket.lease_id, "cancelled", std::string(detail));
}

void lease_poll_thread_main(Sender<LeasePollMessage> sender, GatewayClient client,
                            std::shared_ptr<LeasePollAbandon> abandon, std::uint32_t max_tasks, std::uint64_t wait_s) {
    LeasePollMessage outcome = client.post_leases(max_tasks, wait_s);  // no lock held
    std::lock_guard lock(abandon->lock);
    if (abandon->abandoned) {
        if (outcome) release_all_leases(client, outcome->tickets);
        return;
    }
    // Sent while the lock is held: the agent either finds it when it gives
    // up, or has given up before and we released above.
    sender.send(std::move(outcome));
}

LeasePollOutcome poll_leases(const GatewayClient& client, std::uint32_t max_tasks, std::uint64_t wait_s,
                             const StopCondition& stop, AgentClock& clock, const ThreadSpawner& spawn) {
    if (wait_s == 0) return as_outcome(client.post_leases(max_tasks, 0));

    auto [sender, receiver] = make_channel<LeasePollMessage>();
    auto abandon = std::make_shared<LeasePollAbandon>();
    auto thread = spawn_thread(spawn, "tolvek-lease-poll",
                               [reply_end = std::move(sender), copy = client.clone(), abandon, max_tasks,
                                wait_s]() mutable {
                                   lease_poll_thread_main(std::move(reply_end), std::move(copy), abandon, max_tasks,
                                                          wait_s);
                               });
    if (!thread) return as_outcome(client.post_leases(max_tasks, wait_s));
    keep_handle(client, std::move(*thread));

    // A stop request ends the current wait at once instead of at the end of
    // its slice.
    const auto woken = stop.wake ? stop.wake->on_set([&receiver] { receiver.interrupt(); }) : nullptr;
    for (;;) {
        auto message = receiver.recv_for(max_wait_slice);
        if (message) return as_outcome(std::move(*message));
        if (message.error() == RecvError::Closed)
            return GatewayError{GatewayError::Unreachable{"lease poll thread ended"}};
        if (should_stop(stop, clock.steady_now())) break;
    }
    // Give up: set the flag and take out what was sent before, both under
    // the lock the poll thread sends under.
    std::optional<LeaseGrant> orphan;
    {
        std::lock_guard lock(abandon->lock);
        abandon->abandoned = true;
        if (auto late = receiver.try_recv(); late && *late) orphan = std::move(**late);
    }
    if (orphan) release_all_leases(client, orphan->tickets);
    return LeasePollStopped{};
}

}  // namespace tolvek
