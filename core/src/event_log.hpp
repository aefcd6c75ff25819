// The event log and the task history: the two short, append-only histories
// the desktop app shows and pages through.
//
// The event log keeps the last 500 one-line texts written by the agent and
// the app; the task history the last 500 rows, one for each thing that
// happened to a task, verification, liveness challenge or fraud proof. Every
// entry carries a sequence number that only grows (the first entry ever gets
// 1), so a reader asks for the entries after the last number it holds and
// appends what comes back. The counters and rings outlive agent runs: they
// belong to the control handle (control.hpp), under whose lock every ring
// operation here runs. The row builders need no lock.
//
// Time enters as an explicit argument (unix ms, 0 before 1970), except in
// the builders, which read the system clock as the rows are made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace tolvek {

struct TaskTicket;

// Both rings hold at most this many entries.
inline constexpr std::size_t history_capacity = 500;
// A row's reason is cut to this many characters.
inline constexpr std::size_t task_reason_max_chars = 200;

// ---- event log ---------------------------------------------------------------------------

struct EventLine {
    std::uint64_t seq = 0;
    u128 at_ms = 0;
    std::string text;

    bool operator==(const EventLine&) const = default;
};

struct EventLog {
    std::deque<EventLine> lines;  // oldest first
    std::uint64_t event_seq = 0;  // the last number handed out
};

// Appends one line numbered one past the last, dropping the oldest when 500
// are held. The text is taken over as it is.
void push_event_line(EventLog& log, std::string text, u128 at_ms);

// Copies of the held lines numbered above `after`, oldest first; 0 gives
// every held line.
std::vector<EventLine> events_after(const EventLog& log, std::uint64_t after);

// ---- task history ---------------------------------------------------------------------------

enum class TaskRole : std::uint8_t { Provider, Checker };
// "provider" or "checker".
std::string_view task_role_word(TaskRole role) noexcept;

enum class TaskOutcome : std::uint8_t {
    Leased,               // a provider lease was taken and held
    Committed,            // a result's commitment was accepted
    Submitted,            // a result revealed; a verification submitted; a challenge answered
    Failed,               // a task failed; a liveness answer refused
    Released,             // a lease handed back
    Skipped,              // a ticket, verification or challenge not worked on
    Dropped,              // work given up
    FraudProofSubmitted,  // the gateway accepted a fraud proof
};
// "leased", "committed", "submitted", "failed", "released", "skipped",
// "dropped", "fraud_proof_submitted".
std::string_view task_outcome_word(TaskOutcome outcome) noexcept;

struct TaskRow {
    std::uint64_t seq = 0;   // given when the row enters the history
    u128 at_ms = 0;          // when the row was built
    TaskRole role = TaskRole::Provider;
    TaskOutcome outcome = TaskOutcome::Leased;
    std::string id;          // lease, task, verification or challenge id
    std::string task;        // e.g. "T-CORE@1"; "Liveness" for challenges
    std::optional<std::string> package;  // "{name}@{version}"
    std::optional<std::uint64_t> runtime_ms;
    std::optional<std::string> check;    // a short result word
    std::optional<std::string> code;     // a node error code or the gateway's code
    std::optional<std::string> reason;   // at most 200 characters

    bool operator==(const TaskRow&) const = default;
};

struct TaskHistory {
    std::deque<TaskRow> rows;    // oldest first
    std::uint64_t task_seq = 0;  // the last number handed out
};

// Appends a copy of the row with the next number (any `seq` it carried is
// replaced), dropping the oldest when 500 are held. The row keeps its
// `at_ms`.
void push_task_row(TaskHistory& history, const TaskRow& row);

// Copies of the held rows numbered above `after`, oldest first.
std::vector<TaskRow> task_rows_after(const TaskHistory& history, std::uint64_t after);

// ---- row builders ---------------------------------------------------------------------------

// A row stamped with the wall clock now, `seq` 0, every optional member
// absent.
TaskRow new_task_row(TaskRole role, TaskOutcome outcome, std::string_view id, std::string_view task);
// The same with an explicit time.
TaskRow new_task_row_at(TaskRole role, TaskOutcome outcome, std::string_view id, std::string_view task, u128 at_ms);

TaskRow with_code(TaskRow row, std::string_view code);
TaskRow with_check(TaskRow row, std::string_view check);
// Keeps the first 200 characters (Unicode scalar values) of the text; text
// that is not valid UTF-8 is read with its damaged sequences replaced.
TaskRow with_reason(TaskRow row, std::string_view reason);
TaskRow with_runtime_ms(TaskRow row, std::uint64_t runtime_ms);

// "{name}@{version}" of a package identity.
std::string package_label(std::string_view name, std::string_view version);

// A provider row about a ticket: id = its task_id, task = its task,
// package = "{name}@{version}".
TaskRow task_row_for_ticket(TaskOutcome outcome, const TaskTicket& ticket);

// ---- JSON forms ---------------------------------------------------------------------------------

// {"seq":…,"at_ms":…,"text":…} and the row with every member, absent ones as
// null; arrays oldest first, compact.
std::string event_lines_json(const std::vector<EventLine>& lines);
std::string task_rows_json(const std::vector<TaskRow>& rows);

}  // namespace tolvek

template <>
struct tolvek::json::record<tolvek::EventLine> {
    static constexpr std::string_view name = "EventLine";
    static constexpr auto members = std::to_array<Member<EventLine>>({
        field<&EventLine::seq>("seq"),
        field<&EventLine::at_ms>("at_ms"),
        field<&EventLine::text>("text"),
    });
};

template <>
struct tolvek::json::record<tolvek::TaskRow> {
    static constexpr std::string_view name = "TaskRow";
    static bool read_role(Reader& r, TaskRole& out);
    static void write_role(Writer& w, const TaskRole& v) { w.string(task_role_word(v)); }
    static bool read_outcome(Reader& r, TaskOutcome& out);
    static void write_outcome(Writer& w, const TaskOutcome& v) { w.string(task_outcome_word(v)); }
    static constexpr auto members = std::to_array<Member<TaskRow>>({
        field<&TaskRow::seq>("seq"),
        field<&TaskRow::at_ms>("at_ms"),
        custom_field<&TaskRow::role, &read_role, &write_role>("role"),
        custom_field<&TaskRow::outcome, &read_outcome, &write_outcome>("outcome"),
        field<&TaskRow::id>("id"),
        field<&TaskRow::task>("task"),
        field<&TaskRow::package>("package"),
        field<&TaskRow::runtime_ms>("runtime_ms"),
        field<&TaskRow::check>("check"),
        field<&TaskRow::code>("code"),
        field<&TaskRow::reason>("reason"),
    });
};
