/*
 * Keeps two bounded histories, event lines and task rows, and serves them to readers that poll by
 * sequence number. A push hands out the next number and evicts the oldest entry when the ring is
 * full; a read copies the tail above the number the reader already holds. Task rows are built
 * first, by a constructor function and chained with_ steps, and get their number only on entry.
 * The word tables link the role and outcome enums to their JSON spelling in both directions.
 */
#include "event_log.hpp"

#include <array>
#include <utility>

#include "gateway.hpp"
#include "tickets.hpp"
#include "utf8_text.hpp"

namespace tolvek {

// ---- event log ---------------------------------------------------------------------------

void push_event_line(EventLog& log, std::string text, u128 at_ms) {
    // Counting up before use keeps 0 free to mean that a reader holds nothing yet.
    log.event_seq += 1;
    if (log.lines.size() >= history_capacity) log.lines.pop_front();
    log.lines.push_back(EventLine{log.event_seq, at_ms, std::move(text)});
}

namespace {

// The held entries numbered above `after`: a tail of the ring, since the
// numbers in a ring only grow.
template <class Entry>
std::vector<Entry> tail_after(const std::deque<Entry>& ring, std::uint64_t after) {
    // Walks back from the newest entry, so the cost follows the number of new entries and not the
    // ring's size. With 3 to 7 held and `after` 5, it stops at 6 and returns 6 and 7. If `after`
    // is 7 or more the result is empty; if it is 1, entry 2 is already gone and the result starts
    // at 3.
    auto first = ring.end();
    while (first != ring.begin() && std::prev(first)->seq > after) --first;
    return std::vector<Entry>(first, ring.end());
}

// Indexed by the enum's numeric value, so the order must match TaskRole. The same table serves
// writing and reading.
constexpr std::array<std::string_view, 2> role_words = {"provider", "checker"};
// Must follow the order of TaskOutcome, entry for entry: a swap would relabel rows without any
// compile error.
constexpr std::array<std::string_view, 8> outcome_words = {
    "leased", "committed", "submitted", "failed", "released", "skipped", "dropped", "fraud_proof_submitted",
};

}  // namespace

std::vector<EventLine> events_after(const EventLog& log, std::uint64_t after) { return tail_after(log.lines, after); }

// ---- task history ------------------------------------------------------------------------

std::string_view task_role_word(TaskRole role) noexcept { return role_words[static_cast<std::size_t>(role)]; }

std::string_view task_outcome_word(TaskOutcome outcome) noexcept {
    return outcome_words[static_cast<std::size_t>(outcome)];
}

void push_task_row(TaskHistory& history, const TaskRow& row) {
    // The number is set on a copy, so the caller's row keeps the `seq` it had.
    TaskRow copy = row;
    history.task_seq += 1;
    if (history.rows.size() >= history_capacity) history.rows.pop_front();
    copy.seq = history.task_seq;
    history.rows.push_back(std::move(copy));
}

std::vector<TaskRow> task_rows_after(const TaskHistory& history, std::uint64_t after) {
    return tail_after(history.rows, after);
}

// ---- row builders ---------------------------------------------------------------------------

TaskRow new_task_row_at(TaskRole role, TaskOutcome outcome, std::string_view id, std::string_view task, u128 at_ms) {
    TaskRow row;
    row.at_ms = at_ms;
    row.role = role;
    row.outcome = outcome;
    row.id = std::string(id);
    row.task = std::string(task);
    return row;
}

TaskRow new_task_row(TaskRole role, TaskOutcome outcome, std::string_view id, std::string_view task) {
    return new_task_row_at(role, outcome, id, task, now_unix_ms());
}

// The builders take and return the row by value, so calls can be nested and the caller's own row
// stays unchanged unless it is moved in.
TaskRow with_code(TaskRow row, std::string_view code) {
    row.code = std::string(code);
    return row;
}

TaskRow with_check(TaskRow row, std::string_view check) {
    row.check = std::string(check);
    return row;
}

TaskRow with_reason(TaskRow row, std::string_view reason) {
    // Valid text is cut straight from the view. Damaged text is repaired first, so the limit
    // counts the replacement characters too.
    if (is_valid_utf8(reason)) {
        row.reason = std::string(utf8_prefix(reason, task_reason_max_chars));
    } else {
        const std::string text = utf8_lossy(reason);
        // The kept part is copied into the row while `text` is still alive.
        row.reason = std::string(utf8_prefix(text, task_reason_max_chars));
    }
    return row;
}

TaskRow with_runtime_ms(TaskRow row, std::uint64_t runtime_ms) {
    row.runtime_ms = runtime_ms;
    return row;
}

std::string package_label(std::string_view name, std::string_view version) {
    std::string out;
    // One allocation at most: "core" and "1.2" need 4 + 1 + 3 = 8 characters.
    out.reserve(name.size() + 1 + version.size());
    out += name;
    out += '@';
    out += version;
    return out;
}

TaskRow task_row_for_ticket(TaskOutcome outcome, const TaskTicket& ticket) {
    TaskRow row = new_task_row(TaskRole::Provider, outcome, ticket.task_id, ticket.task);
    row.package = package_label(ticket.package.name, ticket.package.version);
    return row;
}

// ---- JSON forms ---------------------------------------------------------------------------------

std::string event_lines_json(const std::vector<EventLine>& lines) { return json::to_compact(lines); }

std::string task_rows_json(const std::vector<TaskRow>& rows) { return json::to_compact(rows); }

namespace {

// The position of the matching word becomes the enum value: "submitted" is at index 2, hence
// TaskOutcome::Submitted. The match is exact, including case, and `out` is left untouched when
// nothing matches.
template <class E, std::size_t N>
bool read_word(json::Reader& r, const std::array<std::string_view, N>& words, std::string_view what, E& out) {
    std::string word;
    if (!r.read_string(word)) return false;
    for (std::size_t i = 0; i < N; ++i) {
        if (words[i] == word) {
            out = static_cast<E>(i);
            return true;
        }
    }
    return r.fail("unknown " + std::string(what) + " `" + word + "`");
}

}  // namespace

}  // namespace tolvek

// Defined here because the word tables are local to this source file; the record in the header
// only declares the readers.
bool tolvek::json::record<tolvek::TaskRow>::read_role(Reader& r, TaskRole& out) {
    return read_word(r, role_words, "role", out);
}

bool tolvek::json::record<tolvek::TaskRow>::read_outcome(Reader& r, TaskOutcome& out) {
    return read_word(r, outcome_words, "outcome", out);
}
