/*
 * Carries fraud proofs from a finished verification to the gateway through a queue held in memory
 * and mirrored to a file. Enqueueing adds a pending entry; a submission pass sends the due ones
 * and asks the retry function how long to wait after a failure. Both end in the save function,
 * which is also the one place where entries are erased. The pass therefore edits entries in place
 * while it loops, and saves only after the loop or just before returning.
 */
#include "fraud_proof_queue.hpp"

#include <algorithm>

#include "event_log.hpp"
#include "gateway_checker.hpp"
#include "run_summary.hpp"
#include "state_file.hpp"
#include "tickets.hpp"

namespace tolvek {

FraudProofQueue load_fraud_proof_queue(std::optional<std::filesystem::path> path,
                                       const std::function<void(std::string)>& emit) {
    FraudProofQueue queue;
    // Set before anything can return, so a queue that starts empty still knows where its next save
    // goes.
    queue.path = std::move(path);
    if (!queue.path) return queue;
    auto text = read_state_file(*queue.path);
    if (!text || !*text) return queue;  // missing or unreadable: start empty, silently
    auto saved = json::read_document<Saved>(**text);
    if (!saved) {
        emit("Fraud Proof queue unreadable · starting empty · " + saved.error().text());
        return queue;
    }
    queue.entries = std::move(saved->entries);
    return queue;
}

void save_fraud_proof_queue(FraudProofQueue& queue, u128 now_ms, const std::function<void(std::string)>& emit) {
    auto finished = [](const Entry& e) { return e.state == EntryState::Submitted || e.state == EntryState::Failed; };
    // An entry without done_ms does not age out. Testing done_ms against now_ms first keeps the
    // unsigned subtraction from wrapping when the clock was set back. An entry done at 1,000 goes
    // once now_ms reaches 1,209,601,000.
    std::erase_if(queue.entries, [&](const Entry& e) {
        return finished(e) && e.done_ms && *e.done_ms <= now_ms && now_ms - *e.done_ms >= fraud_proof_keep_ms;
    });
    if (queue.entries.size() > fraud_proof_max_entries) {
        // The finished entries, oldest done first (absent done_ms counts as
        // 0; ties keep their queue order), go until 1000 remain.
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < queue.entries.size(); ++i)
            if (finished(queue.entries[i])) order.push_back(i);
        // Sorts indexes and not the entries themselves, so the survivors keep their queue order.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return queue.entries[a].done_ms.value_or(0) < queue.entries[b].done_ms.value_or(0);
        });
        // Pending entries are not dropped for room: with 1003 entries of which 2 are finished, the
        // excess is 3, both finished ones go and 1001 remain.
        std::size_t excess = queue.entries.size() - fraud_proof_max_entries;
        order.resize(std::min(excess, order.size()));
        std::vector<bool> drop(queue.entries.size(), false);
        for (std::size_t i : order) drop[i] = true;
        // The predicate is given no index, so `at` counts entries as they are visited from the
        // front. It is captured by reference, so copies of the lambda share the one counter.
        std::size_t at = 0;
        std::erase_if(queue.entries, [&](const Entry&) { return drop[at++]; });
    }
    // An in-memory queue is pruned like the others; only the writing needs a path.
    if (!queue.path) return;
    Saved saved;
    saved.v = 1;
    saved.entries = queue.entries;
    // A failed write changes nothing in memory, so the next save writes the full queue again.
    if (auto written = write_state_file(*queue.path, saved_queue_json(saved)); !written)
        emit("Fraud Proof queue not saved · " + io_error_text(written.error()));
}

bool enqueue_fraud_proof(FraudProofQueue& queue, const VerificationTicket& ticket, const VerificationOutcome& outcome,
                         std::string_view checker_output_hash, u128 now_ms,
                         const std::function<void(std::string)>& emit) {
    if (!outcome.fraud_proof_suggested) return false;
    if (!outcome.task_id || outcome.task_id->empty()) {
        emit("Verification " + ticket.verification_id +
             " · Fraud Proof not sent · the gateway did not send the task (gateway update needed)");
        return false;
    }
    // An entry in any state counts as a match, so a proof that failed is not queued again while
    // its entry is kept.
    for (const auto& e : queue.entries)
        if (e.verification_id == ticket.verification_id) return false;
    Entry entry;
    entry.verification_id = ticket.verification_id;
    entry.task_id = *outcome.task_id;
    entry.task = ticket.task;
    entry.package = ticket.package.name + "@" + ticket.package.version;
    entry.input_hash = ticket.input.snapshot_hash;
    entry.checker_output_hash = checker_output_hash;
    entry.created_ms = now_ms;
    entry.next_ms = now_ms;
    entry.state = EntryState::Pending;
    queue.entries.push_back(std::move(entry));
    save_fraud_proof_queue(queue, now_ms, emit);
    return true;
}

std::optional<u128> fraud_proof_retry_delay_ms(const GatewayError& error, std::uint32_t attempts) {
    auto exponential = [&]() -> u128 {
        // Attempt 1 waits 5 s, attempt 2 waits 10 s, attempt 7 waits 320 s, and from attempt 8 on
        // (640 s) the 600 s cap applies. Limiting the doublings to 10 keeps the shift small
        // however large `attempts` grows.
        std::uint32_t doublings = std::min<std::uint32_t>(attempts == 0 ? 0 : attempts - 1, 10);
        return std::min<u128>(u128{5'000} << doublings, 600'000);
    };
    if (std::holds_alternative<GatewayError::Unreachable>(error.value) ||
        std::holds_alternative<GatewayError::Unreadable>(error.value))
        return exponential();
    const auto* http = std::get_if<GatewayError::Http>(&error.value);
    if (!http) return std::nullopt;  // update required
    if (http->status == 401 && http->code == "E-NODE-REPLAY") return exponential();
    if (http->status == 429 || http->status >= 500) {
        if (!http->retry_after) return exponential();
        u128 ms = u128{*http->retry_after} * 1000;  // cannot overflow 128 bits
        // A Retry-After of 0 still waits 1 s, and one of 7200 waits 600 s.
        return std::clamp<u128>(ms, 1'000, 600'000);
    }
    return std::nullopt;
}

std::expected<void, GatewayError> submit_fraud_proofs(const RoutineEnv& env, FraudProofQueue& queue) {
    // One reading of the clock decides what is due for the whole pass, so entries that fall due
    // while it runs wait for the next one.
    const u128 now = env.clock.wall_ms();
    auto due = [&](const Entry& e) { return e.state == EntryState::Pending && e.next_ms <= now; };
    if (std::none_of(queue.entries.begin(), queue.entries.end(), due)) return {};
    bool changed = false;
    for (auto& e : queue.entries) {
        if (!due(e)) continue;
        auto row = [&](TaskOutcome outcome) {
            TaskRow r = new_task_row_at(TaskRole::Checker, outcome, e.verification_id, e.task, env.clock.wall_ms());
            r.package = e.package;
            return r;
        };
        auto sent = env.client.post_fraud_proof(e.task_id, e.verification_id, e.input_hash, e.checker_output_hash);
        if (sent) {
            // State and done_ms are set together on both finishing branches, because pruning by
            // age needs done_ms.
            e.state = EntryState::Submitted;
            e.proof_id = sent->id;
            e.status = sent->status;
            e.done_ms = env.clock.wall_ms();
            env.summary.rows.push_back(with_check(row(TaskOutcome::FraudProofSubmitted), sent->status));
            env.emit("Verification " + e.verification_id + " · Fraud Proof submitted · status " + sent->status);
            changed = true;
            continue;
        }
        const GatewayError& error = sent.error();
        // Tested before `attempts` is raised, so a refusal of the node itself does not lengthen
        // this entry's later waits.
        if (is_auth_failure(error)) {
            // This entry stays as it is and is sent again in the next run.
            if (changed) save_fraud_proof_queue(queue, env.clock.wall_ms(), env.emit);
            return std::unexpected(error);
        }
        changed = true;
        // Stops at the maximum; wrapping to 0 would start the waits again from 5 s.
        if (e.attempts < 0xFFFFFFFFu) ++e.attempts;
        std::string text = message(error);
        auto delay = fraud_proof_retry_delay_ms(error, e.attempts);
        const u128 now2 = env.clock.wall_ms();
        // A clock set back to before the entry's creation gives age 0; a wrapped difference would
        // fail the entry at once.
        const u128 age = now2 > e.created_ms ? now2 - e.created_ms : 0;
        push_diag_line(env.summary.diag, "fraud proof " + e.verification_id + ": " + text);
        // The age is taken now, not at the next attempt: an entry 47 h 59 min old is still
        // rescheduled, so its last attempt can come after the 48 hours.
        if (delay && age < fraud_proof_retry_window_ms) {
            e.next_ms = now2 + *delay;
            env.emit("Verification " + e.verification_id + " · Fraud Proof not sent yet · retrying in " +
                     u128_to_string(*delay / 1000) + " s · " + text);
            continue;
        }
        // The view can point into `error`, so the entry needs its own copy.
        std::string code(gateway_error_code(error));
        e.state = EntryState::Failed;
        e.code = code;
        e.done_ms = now2;
        env.summary.rows.push_back(with_reason(with_code(row(TaskOutcome::Dropped), code), "fraud_proof"));
        env.emit("Verification " + e.verification_id + " · Fraud Proof not accepted · " + text);
    }
    save_fraud_proof_queue(queue, env.clock.wall_ms(), env.emit);
    return {};
}

}  // namespace tolvek
