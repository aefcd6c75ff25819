// The agent's control handle, its status and phase, the event log and task
// history with their JSON forms, the run summary, the agent context and the
// roles watch on a real profile file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "agent.hpp"
#include "control.hpp"
#include "event_log.hpp"
#include "profile.hpp"
#include "run_summary.hpp"
#include "support/fake_agent_clock.hpp"
#include "support/scratch.hpp"
#include "tickets.hpp"

namespace tolvek {
namespace {

using namespace std::chrono_literals;

// Waits for a condition with a deadline; never a fixed sleep.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds within = 20s) {
    // The condition is tested before the clock is read, so it runs at least once even with a zero
    // limit, and one that already holds returns without sleeping.
    const auto deadline = SteadyClock::now() + within;
    while (!pred()) {
        if (SteadyClock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Drops numbers and times, so a test can compare wording and order while the times come from a
// real clock.
std::vector<std::string> texts(const std::vector<EventLine>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.text);
    return out;
}

// ---- event log and task history -----------------------------------------------------------

TEST(EventLog, RingOf500NumberedFromOne) {
    EventLog log;
    EXPECT_TRUE(events_after(log, 0).empty());
    // One line more than the ring holds, so exactly one is pushed out. Line i carries the time
    // 1000 + i, which ties each surviving number to its own time and text.
    for (int i = 1; i <= 501; ++i) push_event_line(log, "line " + std::to_string(i), u128(1000 + i));
    auto all = events_after(log, 0);
    ASSERT_EQ(all.size(), 500u);
    EXPECT_EQ(all.front(), (EventLine{2, 1002, "line 2"}));  // line 1 dropped
    EXPECT_EQ(all.back(), (EventLine{501, 1501, "line 501"}));
    for (std::size_t i = 1; i < all.size(); ++i) ASSERT_EQ(all[i].seq, all[i - 1].seq + 1);

    struct Page {
        std::uint64_t after;
        std::size_t count;
        std::uint64_t first;
    } pages[] = {{0, 500, 2}, {1, 500, 2}, {2, 499, 3}, {250, 251, 251}, {500, 1, 501}, {501, 0, 0}, {9999, 0, 0}};
    for (const auto& p : pages) {
        auto got = events_after(log, p.after);
        ASSERT_EQ(got.size(), p.count) << p.after;
        if (p.count) {
            EXPECT_EQ(got.front().seq, p.first) << p.after;
        }
    }
    // The counter follows the lines ever pushed, not the lines held, so dropping old ones does not
    // disturb the numbering.
    EXPECT_EQ(log.event_seq, 501u);
}

TEST(TaskHistory, RowsTakeTheNextNumberAndKeepTheirTime) {
    TaskHistory history;
    TaskRow row = new_task_row_at(TaskRole::Provider, TaskOutcome::Leased, "t-1", "T-ECHO@1", 777);
    row.seq = 99;  // replaced at hand-over
    // 502 rows into 500 places: numbers 1 and 2 fall out and 3 becomes the oldest. Pushing the
    // same row again still gives it a new number each time.
    for (int i = 0; i < 502; ++i) push_task_row(history, row);
    auto rows = task_rows_after(history, 0);
    ASSERT_EQ(rows.size(), 500u);
    EXPECT_EQ(rows.front().seq, 3u);
    EXPECT_EQ(rows.back().seq, 502u);
    EXPECT_EQ(rows.back().at_ms, u128{777});  // the build time, not the hand-over time
    EXPECT_EQ(task_rows_after(history, 501).size(), 1u);
    EXPECT_TRUE(task_rows_after(history, 502).empty());
}

TEST(TaskHistory, Builders) {
    // The builder reads the real clock, so its time can only be bracketed between a reading before
    // and a reading after.
    const u128 before = now_unix_ms();
    TaskRow row = new_task_row(TaskRole::Checker, TaskOutcome::Skipped, "ch-1", "Liveness");
    EXPECT_GE(row.at_ms, before);
    EXPECT_LE(row.at_ms, now_unix_ms());
    // A row has number 0 until a history takes it in; the numbers handed out there start at 1.
    EXPECT_EQ(row.seq, 0u);
    EXPECT_FALSE(row.package || row.runtime_ms || row.check || row.code || row.reason);
    // Setting a code twice keeps the later one, and adding the check afterwards must leave the
    // code in place.
    row = with_code(with_code(row, "TN-3001"), "TN-3004");
    row = with_check(row, "answered");
    EXPECT_EQ(row.code, "TN-3004");
    EXPECT_EQ(row.check, "answered");

    TaskTicket ticket;
    ticket.task_id = "task-9";
    ticket.lease_id = "lease-9";
    ticket.task = "T-CORE@1";
    ticket.package = Package{"tcore", "1.0.0", std::string(64, 'a')};
    // A ticket carries two ids, and the row must show the task id, not the lease id. The package
    // is written as name@version, without the third member.
    TaskRow t = task_row_for_ticket(TaskOutcome::Leased, ticket);
    EXPECT_EQ(t.role, TaskRole::Provider);
    EXPECT_EQ(t.id, "task-9");
    EXPECT_EQ(t.task, "T-CORE@1");
    EXPECT_EQ(t.package, "tcore@1.0.0");
}

// The limit counts characters, not bytes, and a cut must not split a multi-byte character.
TEST(TaskHistory, ReasonKeeps200Characters) {
    const std::string e_acute = "\xC3\xA9";         // 2 bytes
    const std::string euro = "\xE2\x82\xAC";         // 3 bytes
    const std::string emoji = "\xF0\x9F\x98\x80";    // 4 bytes
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    // 200 two-byte characters (400 bytes) stay whole, while 201 three-byte ones lose just the
    // last. With 199 letters in front, the emoji is the 200th character: its four bytes are all
    // kept and "tail" goes. A byte that is not valid UTF-8 becomes the replacement character
    // U+FFFD, three bytes long.
    struct Case {
        std::string reason;
        std::string kept;
    } cases[] = {
        {std::string(250, 'x'), std::string(200, 'x')},
        {std::string(200, 'x'), std::string(200, 'x')},
        {repeat(e_acute, 200), repeat(e_acute, 200)},
        {repeat(euro, 201), repeat(euro, 200)},
        {std::string(199, 'x') + emoji + "tail", std::string(199, 'x') + emoji},
        {"", ""},
        {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},  // damaged input stays valid text
    };
    for (const auto& c : cases) {
        TaskRow row = with_reason(new_task_row_at(TaskRole::Provider, TaskOutcome::Failed, "i", "t", 0), c.reason);
        EXPECT_EQ(row.reason, c.kept) << c.reason.size();
    }
}

// Compares whole strings, so key order, spacing and escapes all count. A change in any of them
// fails here even if the JSON still means the same.
TEST(AgentJson, ExactBytes) {
    TaskRow bare = new_task_row_at(TaskRole::Provider, TaskOutcome::Leased, "lease-1", "T-ECHO@1", 1800000000123);
    TaskRow full = new_task_row_at(TaskRole::Checker, TaskOutcome::FraudProofSubmitted, "v-\"7\"", "T-CORE@1", 0);
    full.package = "tcore@1.0.0";
    // The largest 64-bit value must appear with all its digits; a detour through a double would
    // round it.
    full.runtime_ms = 18446744073709551615ull;
    full.check = "mismatch";
    full.code = "E-FEATURE-LOCKED";
    full.reason = "line\nbreak \\ tab\t \x01 \xC3\xA9";
    TaskHistory history;
    push_task_row(history, bare);
    push_task_row(history, full);
    // Going through the history is what gives the rows the numbers 1 and 2 expected below.
    auto rows = task_rows_after(history, 0);

    EventLog log;
    push_event_line(log, "Starting", 1800000000000);
    push_event_line(log, "Task t-1 done \u00b7 12 ms", 0);
    // 2 to the power 100 is far beyond 64 bits, so this pins that times are written at their full
    // 128-bit width.
    push_event_line(log, "\"quoted\"", u128(1) << 100);

    // Adjacent literals join into one string. Pieces that need byte escapes such as \xC2\xB7 are
    // ordinary literals, because a raw literal would keep the backslashes as text.
    struct Case {
        std::string got;
        std::string expected;
    } cases[] = {
        {event_lines_json({}), "[]"},
        {event_lines_json(events_after(log, 0)),
         R"([{"seq":1,"at_ms":1800000000000,"text":"Starting"},)"
         "{\"seq\":2,\"at_ms\":0,\"text\":\"Task t-1 done \xC2\xB7 12 ms\"},"
         R"({"seq":3,"at_ms":1267650600228229401496703205376,"text":"\"quoted\""}])"},
        {task_rows_json({}), "[]"},
        {task_rows_json(rows),
         R"([{"seq":1,"at_ms":1800000000123,"role":"provider","outcome":"leased","id":"lease-1","task":"T-ECHO@1",)"
         R"("package":null,"runtime_ms":null,"check":null,"code":null,"reason":null},)"
         R"({"seq":2,"at_ms":0,"role":"checker","outcome":"fraud_proof_submitted","id":"v-\"7\"","task":"T-CORE@1",)"
         R"("package":"tcore@1.0.0","runtime_ms":18446744073709551615,"check":"mismatch","code":"E-FEATURE-LOCKED",)"
         "\"reason\":\"line\\nbreak \\\\ tab\\t \\u0001 \xC3\xA9\"}]"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);

    // Every outcome and role word.
    const std::pair<TaskOutcome, std::string_view> words[] = {
        {TaskOutcome::Leased, "leased"},     {TaskOutcome::Committed, "committed"},
        {TaskOutcome::Submitted, "submitted"}, {TaskOutcome::Failed, "failed"},
        {TaskOutcome::Released, "released"}, {TaskOutcome::Skipped, "skipped"},
        {TaskOutcome::Dropped, "dropped"},   {TaskOutcome::FraudProofSubmitted, "fraud_proof_submitted"},
    };
    for (auto [outcome, word] : words) EXPECT_EQ(task_outcome_word(outcome), word);
    EXPECT_EQ(task_role_word(TaskRole::Provider), "provider");
    EXPECT_EQ(task_role_word(TaskRole::Checker), "checker");
}

TEST(AgentJson, StatusExactBytes) {
    AgentStatus initial;
    AgentStatus busy;
    busy.phase = AgentPhase::PausedByOwner;
    busy.pause_requested = true;
    // The members are filled by position, so reordering them in LiveStatus shifts the values here.
    // The counters run from 1 to 10 without repeats, so two of them swapped in the JSON would
    // show.
    busy.live = LiveStatus{1, 2, 3, 4, 5, 6, 7, 8, RunningTask{"task-1", "T-CORE@1"}, 9, 10, true, true, true,
                           Roles{true, false}, true};
    busy.error = "update Tolvek Node to continue";
    busy.error_code = "TN-2005";
    busy.started_at_ms = 1800000000000;
    // A std::string rather than a bare literal, because two literals cannot be joined with + in
    // the expectation that uses it.
    const std::string zero_live =
        R"({"heartbeats":0,"leased":0,"submitted":0,"skipped":0,"released":0,"extended":0,"verified":0,"errors":0,)"
        R"("running":null,"queued":0,"pending_results":0,"paused":false,"heartbeat_ok":false,"owner_paused":false,)"
        R"("roles":null,"feature_locked":false})";
    // Absent values are written as null and not left out, so a reader finds the same keys in both
    // states.
    EXPECT_EQ(agent_status_json(initial),
              R"({"phase":"stopped","pause_requested":false,"live":)" + zero_live +
                  R"(,"error":null,"error_code":null,"started_at_ms":null})");
    EXPECT_EQ(agent_status_json(busy),
              R"({"phase":"paused_by_owner","pause_requested":true,"live":{"heartbeats":1,"leased":2,"submitted":3,)"
              R"("skipped":4,"released":5,"extended":6,"verified":7,"errors":8,"running":["task-1","T-CORE@1"],)"
              R"("queued":9,"pending_results":10,"paused":true,"heartbeat_ok":true,"owner_paused":true,)"
              R"("roles":{"provider":true,"checker":false},"feature_locked":true},)"
              R"("error":"update Tolvek Node to continue","error_code":"TN-2005","started_at_ms":1800000000000})");
    // The form reads back.
    auto back = json::read_document<AgentStatus>(agent_status_json(busy));
    // Checked before the dereference below, since a failed read holds an error instead of a
    // status. The comparison then covers the whole status, including the nested roles and running
    // task.
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, busy);

    const std::pair<AgentPhase, std::string_view> phases[] = {
        {AgentPhase::Stopped, "stopped"},   {AgentPhase::Starting, "starting"},
        {AgentPhase::Running, "running"},   {AgentPhase::Pausing, "pausing"},
        {AgentPhase::Paused, "paused"},     {AgentPhase::PausedByOwner, "paused_by_owner"},
        {AgentPhase::NotOpen, "not_open"},  {AgentPhase::Stopping, "stopping"},
        {AgentPhase::Failed, "failed"},
    };
    for (auto [phase, word] : phases) EXPECT_EQ(agent_phase_word(phase), word);
}

// ---- run summary --------------------------------------------------------------------------------

TEST(RunSummary, DiagLogKeeps100AndCountsAll) {
    // `count` and `lines` part ways at the 101st push: the count goes on to 101 while the oldest
    // line is dropped to stay at 100.
    DiagLog log;
    for (int i = 1; i <= 101; ++i) push_diag_line(log, "TN-2001 heartbeat: " + std::to_string(i));
    EXPECT_EQ(log.count, 101u);
    ASSERT_EQ(log.lines.size(), 100u);
    EXPECT_EQ(log.lines.front(), "TN-2001 heartbeat: 2");
    EXPECT_EQ(log.lines.back(), "TN-2001 heartbeat: 101");
    // Set by hand, since the limit cannot be reached by pushing. One more line must leave the
    // count at its maximum and not wrap it round to 0.
    log.count = UINT64_MAX;
    push_diag_line(log, "more");
    EXPECT_EQ(log.count, UINT64_MAX);  // saturates
}

// ---- phase ---------------------------------------------------------------------------------------

TEST(AgentControl, PhaseTable) {
    // The rows fix an order of precedence. Without a run, an error decides between Failed and
    // Stopped, whatever the other flags say. In a run, stopping comes first, then Starting until a
    // status with a heartbeat was seen, then the owner's pause, then the feature lock, then the
    // local pause flag. With that flag set, the published `paused` tells Paused from Pausing;
    // without it, `paused` has no effect.
    struct Case {
        bool running, stopping, live_seen, has_error;
        std::uint64_t heartbeats;
        bool owner_paused, feature_locked, live_paused, pause_flag;
        AgentPhase phase;
    } cases[] = {
        // running stop  seen   error  hb  owner  locked paused flag
        {false, false, false, false, 0, false, false, false, false, AgentPhase::Stopped},
        {false, false, false, false, 0, false, false, false, true, AgentPhase::Stopped},
        {false, false, true, true, 5, true, true, true, true, AgentPhase::Failed},
        {false, true, true, false, 5, false, false, false, false, AgentPhase::Stopped},
        {true, true, true, false, 5, true, true, false, true, AgentPhase::Stopping},
        {true, true, false, false, 0, false, false, false, false, AgentPhase::Stopping},
        {true, false, false, false, 0, false, false, false, false, AgentPhase::Starting},
        {true, false, false, false, 3, false, false, false, false, AgentPhase::Starting},  // not published yet
        {true, false, true, false, 0, true, true, false, true, AgentPhase::Starting},     // no heartbeat yet
        {true, false, true, false, 1, false, false, false, false, AgentPhase::Running},
        {true, false, true, false, 1, true, false, false, false, AgentPhase::PausedByOwner},
        {true, false, true, false, 1, true, true, true, true, AgentPhase::PausedByOwner},  // owner wins
        {true, false, true, false, 1, false, false, false, true, AgentPhase::Pausing},
        {true, false, true, false, 1, false, false, true, true, AgentPhase::Paused},
        {true, false, true, false, 1, false, true, false, true, AgentPhase::NotOpen},  // pause while locked
        {true, false, true, false, 1, false, true, true, true, AgentPhase::NotOpen},
        {true, false, true, false, 1, false, true, false, false, AgentPhase::NotOpen},
        {true, false, true, false, 1, false, false, true, false, AgentPhase::Running},  // paused without the flag
        {true, false, true, true, 1, false, false, false, false, AgentPhase::Running},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        AgentShared s;
        s.running = c.running;
        s.stopping = c.stopping;
        s.live_seen = c.live_seen;
        // An error counts once the run is over: the last row has one while running and still gives
        // Running.
        if (c.has_error) s.error.emplace("internal error", "TN-3003");
        s.live.heartbeats = c.heartbeats;
        s.live.owner_paused = c.owner_paused;
        s.live.feature_locked = c.feature_locked;
        s.live.paused = c.live_paused;
        // The pause flag is passed separately from the shared state. Comparing words instead of
        // enum values makes a failure readable, and the index names the row.
        EXPECT_EQ(agent_phase_word(derive_phase(s, c.pause_flag)), agent_phase_word(c.phase)) << "case " << i;
    }
}

// ---- control handle --------------------------------------------------------------------------------

// An entry that publishes `status` once, then waits for the stop; counts its
// calls.
AgentEntry waiting_entry(std::shared_ptr<std::atomic<int>> calls = nullptr, std::optional<LiveStatus> status = {},
                         std::uint64_t diag_lines = 0) {
    // Captures by copy, because the entry runs on the agent's thread after this function has
    // returned and its parameters are gone.
    return [calls, status, diag_lines](const AgentHooks& hooks) -> AgentOutcome {
        if (calls) ++*calls;
        if (status) hooks.publish_status(*status);
        // Ten minutes is just an upper bound; the tests end this wait by requesting a stop. An
        // entry that ignored the stop would overrun their 60 s waits.
        sleep_until_or_stop(*system_agent_clock(), 10min, stop_condition(hooks));
        RunSummary summary;
        // These lines come back as the status's `errors` once the run has ended.
        for (std::uint64_t i = 0; i < diag_lines; ++i) push_diag_line(summary.diag, "diag");
        return summary;
    };
}

// A handle that has not run anything must still answer each call: empty status, no lines, and
// waits that succeed at once because there is nothing to wait for.
TEST(AgentControl, BeforeAnyStart) {
    AgentControl control;
    // The pause flag lives outside a run. The last check of this test gets the `true` set here
    // back, since exchange_pause returns the previous value.
    control.exchange_pause(true);
    AgentStatus status = control.status_snapshot();
    EXPECT_EQ(status.phase, AgentPhase::Stopped);
    EXPECT_TRUE(status.pause_requested);
    EXPECT_EQ(status.live, LiveStatus{});
    EXPECT_FALSE(status.error || status.error_code || status.started_at_ms);
    // False means there was no run to stop. Waiting is different: it succeeds, since the state it
    // waits for already holds.
    EXPECT_FALSE(control.request_stop());
    EXPECT_TRUE(control.stop_and_wait(0ms));
    EXPECT_TRUE(control.events_after(0).empty());
    EXPECT_TRUE(control.join_background_threads(0ms));
    EXPECT_TRUE(control.exchange_pause(false));
}

TEST(AgentControl, StartTwiceStopTwice) {
    // A fixed clock makes the start time exact, so it can be compared with a constant instead of a
    // range.
    auto clock = std::make_shared<test::FakeAgentClock>(1'800'000'000'000);
    AgentControl control(AgentControlOptions{clock, {}});
    auto first = std::make_shared<std::atomic<int>>(0);
    auto second = std::make_shared<std::atomic<int>>(0);
    // This run ends only when the test lets it, whatever the stop flag says.
    auto gate = std::make_shared<StopSignal>();
    // Ignores the hooks on purpose. An entry that obeyed the stop could end before the test looks
    // at the Stopping phase.
    auto gated = [first, gate](const AgentHooks&) -> AgentOutcome {
        ++*first;
        gate->wait_for(10min);
        return RunSummary{};
    };
    ASSERT_TRUE(control.start_agent(gated).has_value());
    auto again = control.start_agent(waiting_entry(second));
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(std::holds_alternative<AgentStartError::AlreadyRunning>(again.error().value));
    EXPECT_EQ(agent_start_error_message(again.error()), "the node is already running");
    EXPECT_EQ(control.status_snapshot().started_at_ms, u128{1'800'000'000'000});
    // The gated entry publishes no status, so the phase stays at Starting however long it runs.
    EXPECT_EQ(control.status_snapshot().phase, AgentPhase::Starting);
    // Waits until the body has really begun, because start_agent can return before the new thread
    // reaches it.
    ASSERT_TRUE(eventually([&] { return first->load() == 1; }));

    EXPECT_FALSE(control.stop_and_wait(0ms));  // still running
    EXPECT_TRUE(control.request_stop());
    // Repeating the request is allowed and returns true again while the run lasts, but just one
    // "Stopping" line may come of it; the list of texts below checks that.
    EXPECT_TRUE(control.request_stop());
    EXPECT_EQ(control.status_snapshot().phase, AgentPhase::Stopping);
    EXPECT_FALSE(control.stop_and_wait(30ms));
    // Has to come before the long wait. The entry is blocked on this gate, so without it the 60 s
    // would run out.
    gate->set();
    ASSERT_TRUE(control.stop_and_wait(60s));
    EXPECT_EQ(second->load(), 0);  // the refused entry never ran
    EXPECT_EQ(texts(control.events_after(0)),
              (std::vector<std::string>{"Starting", "Stopping \u00b7 returning held tasks", "Stopped"}));
    AgentStatus status = control.status_snapshot();
    EXPECT_EQ(status.phase, AgentPhase::Stopped);
    EXPECT_FALSE(status.error.has_value());
    EXPECT_EQ(status.started_at_ms, u128{1'800'000'000'000});  // kept after the stop
    // With the run over, a request returns false and logs nothing, which is why the count below is
    // still 3.
    EXPECT_FALSE(control.request_stop());
    EXPECT_EQ(control.events_after(0).size(), 3u);
}

// Follows one status through a run: published, combined with the pause flag, tidied at the end,
// and cleared by the next start.
TEST(AgentControl, LiveStatusAndTheEndOfARun) {
    AgentControl control;
    LiveStatus live;
    live.heartbeats = 3;
    live.submitted = 2;
    live.running = RunningTask{"t-1", "T-ECHO@1"};
    live.paused = true;
    live.heartbeat_ok = true;
    live.roles = Roles{true, true};
    ASSERT_TRUE(control.start_agent(waiting_entry(nullptr, live, 7)).has_value());
    // The status is published on the agent's thread, so the test has to poll until it arrives
    // before it can judge the phase.
    ASSERT_TRUE(eventually([&] { return control.status_snapshot().live == live; }));
    // The published status says paused, but without the handle's own flag that still counts as
    // Running. Setting the flag below turns the phase to Paused at once, with no new status
    // needed.
    EXPECT_EQ(control.status_snapshot().phase, AgentPhase::Running);
    control.exchange_pause(true);
    EXPECT_EQ(control.status_snapshot().phase, AgentPhase::Paused);
    control.request_stop();
    ASSERT_TRUE(control.stop_and_wait(60s));
    // The last status stays readable, with no task running, not paused, and
    // the run's diagnostic count.
    LiveStatus after = live;
    after.running.reset();
    after.paused = false;
    // The 7 diagnostic lines from the run's summary replace the 0 that was published. The
    // counters, heartbeat_ok and the roles stay as they were.
    after.errors = 7;
    EXPECT_EQ(control.status_snapshot().live, after);
    // A new start clears it.
    ASSERT_TRUE(control.start_agent(waiting_entry()).has_value());
    // The new entry publishes nothing, so an empty status here can only come from the start having
    // cleared the old one.
    EXPECT_EQ(control.status_snapshot().live, LiveStatus{});
    EXPECT_EQ(control.status_snapshot().phase, AgentPhase::Starting);
    control.request_stop();
    ASSERT_TRUE(control.stop_and_wait(60s));
}

TEST(AgentControl, EndsOnGatewayErrorsAndFailures) {
    // `line` is the closing event text. An empty `error` marks a clean end, and the expected phase
    // is derived from it: Failed with an error, Stopped without.
    struct Case {
        std::function<AgentOutcome(const AgentHooks&)> body;
        std::string line;
        std::optional<std::string> error;
        std::optional<std::string> code;
    } cases[] = {
        {[](const AgentHooks&) -> AgentOutcome {
             // This error has a fixed message and code, and the closing line repeats the message
             // after "Stopped".
             return std::unexpected(GatewayError{GatewayError::UpdateRequired{""}});
         },
         "Stopped \u00b7 update Tolvek Node to continue", "update Tolvek Node to continue", "TN-2005"},
        {[](const AgentHooks&) -> AgentOutcome {
             // Here the gateway's own code is passed on as the error code, while the message is
             // put together from the status and its text: HTTP 403 and "revoked".
             return std::unexpected(GatewayError{GatewayError::Http{std::nullopt, "E-NODE-REVOKED", "revoked", 403}});
         },
         "Stopped \u00b7 gateway refused the request (HTTP 403): revoked", "gateway refused the request (HTTP 403): revoked",
         "E-NODE-REVOKED"},
        {[](const AgentHooks&) -> AgentOutcome { throw std::runtime_error("boom"); },
         "Stopped \u00b7 internal error", "internal error", "TN-3003"},
        {[](const AgentHooks&) -> AgentOutcome { throw 42; }, "Stopped \u00b7 internal error", "internal error",
         "TN-3003"},
        {[](const AgentHooks&) -> AgentOutcome { return RunSummary{}; }, "Stopped", std::nullopt, std::nullopt},
    };
    // One handle serves all the cases, so they also check each other: the clean run at the end
    // must lose the error left by the throwing run before it. Both throwing cases give the same
    // general message; the text "boom" does not reach the status.
    AgentControl control;
    std::uint64_t seen = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(control.start_agent(AgentEntry(c.body)).has_value());
        // Waits without a request to stop, as these entries end by themselves. That leaves exactly
        // two lines for each run, with no "Stopping" between them.
        ASSERT_TRUE(control.stop_and_wait(60s));
        auto lines = control.events_after(seen);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].text, "Starting");
        EXPECT_EQ(lines[1].text, c.line);
        // Moves the cursor past this run, so the next round sees its own lines alone.
        seen = lines[1].seq;
        AgentStatus status = control.status_snapshot();
        EXPECT_EQ(status.error, c.error);
        EXPECT_EQ(status.error_code, c.code);
        EXPECT_EQ(status.phase, c.error ? AgentPhase::Failed : AgentPhase::Stopped);
    }
}

TEST(AgentControl, AThrowingEntryReleasesTheRunLock) {
    test::ScratchDir dir;
    // Taken by the test and then moved into the entry, so from there on its release depends on the
    // entry and not on this scope.
    auto lock = acquire_run_lock(dir.path(), "node-1");
    ASSERT_TRUE(lock.has_value());
    auto body = [](const AgentHooks& hooks) -> AgentOutcome {
        // Emitted before the throw to show that lines written earlier in a failing run are kept.
        hooks.emit_event("working");
        throw std::runtime_error("unexpected");
    };
    AgentControl control;
    ASSERT_TRUE(control.start_agent(run_then_release_lock(std::move(*lock), body)).has_value());
    ASSERT_TRUE(control.stop_and_wait(60s));
    EXPECT_EQ(texts(control.events_after(0)),
              (std::vector<std::string>{"Starting", "working", "Stopped \u00b7 internal error"}));
    EXPECT_EQ(control.status_snapshot().error_code, "TN-3003");
    EXPECT_EQ(control.status_snapshot().phase, AgentPhase::Failed);
    // Free as soon as the end is recorded.
    EXPECT_TRUE(acquire_run_lock(dir.path(), "node-1").has_value());

    // A refused start releases the lock of the entry it destroys.
    auto held = acquire_run_lock(dir.path(), "node-2");
    ASSERT_TRUE(held.has_value());
    // A run has to be active for the next start to be refused. This one holds no lock, so "node-2"
    // depends on the refused entry alone.
    ASSERT_TRUE(control.start_agent(waiting_entry()).has_value());
    ASSERT_FALSE(control.start_agent(run_then_release_lock(std::move(*held), waiting_entry())).has_value());
    EXPECT_TRUE(acquire_run_lock(dir.path(), "node-2").has_value());
    control.request_stop();
    ASSERT_TRUE(control.stop_and_wait(60s));
}

TEST(AgentControl, SpawnFailure) {
    auto clock = std::make_shared<test::FakeAgentClock>(1'800'000'000'000);
    AgentControlOptions options;
    options.clock = clock;
    // Stands in for thread creation and reports a failure, so the path can be tested without using
    // up the system's threads. The entry's body is never called.
    options.spawn = [](std::string, TrackedThread::Body, std::size_t) -> std::expected<TrackedThread, std::string> {
        return std::unexpected(std::string("Resource temporarily unavailable"));
    };
    AgentControl control(std::move(options));
    auto started = control.start_agent(waiting_entry());
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(agent_start_error_message(started.error()),
              "cannot start the background worker: Resource temporarily unavailable");
    // "Starting" is logged before the thread is created, so a failed start leaves that line
    // followed by the reason.
    EXPECT_EQ(texts(control.events_after(0)),
              (std::vector<std::string>{"Starting", "Cannot start \u00b7 Resource temporarily unavailable"}));
    AgentStatus status = control.status_snapshot();
    // The failure goes to the caller through the result of start_agent. The status stays Stopped
    // rather than Failed, though the start time has already been set.
    EXPECT_EQ(status.phase, AgentPhase::Stopped);  // no error recorded
    EXPECT_EQ(status.started_at_ms, u128{1'800'000'000'000});
    // The failed start must also undo the running state, or this request would find a run with no
    // thread behind it.
    EXPECT_FALSE(control.request_stop());
}

TEST(AgentControl, NumberingCarriesOnAcrossRuns) {
    AgentControl control;
    // The app's lines take numbers 1 to 41, so the first run logs 42 and 43 and the second begins
    // at 44. Numbers do not restart with a run, so a reader can keep its cursor across runs.
    for (int i = 0; i < 41; ++i) control.log_event("app line");
    TaskRow row = new_task_row_at(TaskRole::Provider, TaskOutcome::Leased, "t", "T-ECHO@1", 5);
    auto entry = [row](const AgentHooks& hooks) -> AgentOutcome {
        hooks.push_task_row(row);
        hooks.push_task_row(row);
        return RunSummary{};
    };
    ASSERT_TRUE(control.start_agent(entry).has_value());
    ASSERT_TRUE(control.stop_and_wait(60s));
    auto lines = control.events_after(41);
    ASSERT_EQ(lines.size(), 2u);
    // The time is taken from the line itself, since it comes from the real clock; just the number
    // and the text are being checked.
    EXPECT_EQ(lines[0], (EventLine{42, lines[0].at_ms, "Starting"}));
    ASSERT_TRUE(control.start_agent(entry).has_value());
    ASSERT_TRUE(control.stop_and_wait(60s));
    EXPECT_EQ(control.events_after(43).front().text, "Starting");
    EXPECT_EQ(control.events_after(43).front().seq, 44u);
    // Two rows from each of two runs, numbered 1 to 4 without a restart. They keep the time 5 they
    // were built with.
    auto rows = control.task_rows_after(0);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows.back().seq, 4u);
    EXPECT_EQ(rows.back().at_ms, u128{5});
}

TEST(AgentControl, AnEntryWaitingOnTheStopEndsSoon) {
    // The entry loops on the stop hook with sliced waits; it ends after the
    // request without the caller's deadline being reached.
    AgentControl control;
    auto passes = std::make_shared<std::atomic<int>>(0);
    auto entry = [passes](const AgentHooks& hooks) -> AgentOutcome {
        while (!hooks.stop_requested()) {
            ++*passes;
            // Each slice lasts up to 5 s and the loop then asks the stop hook again. The 60 s
            // limit below leaves room for a whole slice to run out, so the test does not depend on
            // how quickly the wait ends.
            sleep_until_or_stop(*system_agent_clock(), 5s, stop_condition(hooks));
        }
        return RunSummary{};
    };
    ASSERT_TRUE(control.start_agent(entry).has_value());
    // Makes sure the loop has been entered; a stop requested earlier could end the entry without a
    // single pass.
    ASSERT_TRUE(eventually([&] { return passes->load() > 0; }));
    ASSERT_TRUE(control.request_stop());
    EXPECT_TRUE(control.stop_and_wait(60s));
    EXPECT_EQ(control.status_snapshot().phase, AgentPhase::Stopped);
}

TEST(AgentControl, JoinBackgroundThreads) {
    AgentControl control;
    // Shared with the slow thread, so the signal stays alive for as long as that thread may still
    // wait on it.
    auto release = std::make_shared<StopSignal>();
    auto quick = TrackedThread::spawn("tolvek-lease-poll", [] {});
    auto slow = TrackedThread::spawn("tolvek-lease-poll", [release] { release->wait_for(10min); });
    ASSERT_TRUE(quick && slow);
    {
        // The list is shared with join_background_threads and guarded by its own mutex, so adding
        // to it takes the lock. The handles are moved in, which makes the list their owner.
        std::lock_guard lock(control.background_threads()->mutex);
        control.background_threads()->threads.push_back(std::move(*quick));
        control.background_threads()->threads.push_back(std::move(*slow));
    }
    // False because the slow thread outlasts the 120 ms. One unfinished thread must not keep the
    // finished one from being joined, hence the size of 1 below.
    EXPECT_FALSE(control.join_background_threads(120ms));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(control.background_threads()->mutex);
        return control.background_threads()->threads.size() == 1;  // the finished one was joined
    }));
    // Lets the slow thread end, so the second join can succeed and leave the list empty.
    release->set();
    EXPECT_TRUE(control.join_background_threads(60s));
    EXPECT_TRUE(control.background_threads()->threads.empty());
}

// ---- roles watch -----------------------------------------------------------------------------------

// The real profile file, with its saves counted.
class CountingProfile final : public ProfileStore {
public:
    // The counter is shared because the watch owns this store and the store goes away with the
    // entry, while the test reads the count after the run.
    CountingProfile(std::filesystem::path path, std::shared_ptr<std::atomic<int>> saves)
        : file_(std::move(path)), saves_(std::move(saves)) {}
    std::expected<Profile, ProfileError> load() override { return file_.load(); }
    std::expected<void, ProfileError> save(const Profile& profile) override {
        // Counted before the write, so an attempt that fails is counted as well.
        ++*saves_;
        return file_.save(profile);
    }

private:
    ProfileFile file_;
    std::shared_ptr<std::atomic<int>> saves_;
};

// An entry that publishes each status in turn, then ends.
AgentEntry publishing(std::vector<LiveStatus> statuses) {
    // The statuses are copied into the entry, which publishes them in order on the agent's thread.
    return [statuses](const AgentHooks& hooks) -> AgentOutcome {
        for (const auto& s : statuses) hooks.publish_status(s);
        return RunSummary{};
    };
}

// The heartbeat count lets two statuses differ while their roles are the same, as successive ones
// in a run would.
LiveStatus with_roles(std::optional<Roles> roles, std::uint64_t heartbeats = 1) {
    LiveStatus s;
    s.heartbeats = heartbeats;
    s.roles = roles;
    return s;
}

// Comparing inode numbers can show that a file was replaced by a new one even when its bytes are
// the same. 0 means that stat failed.
ino_t inode(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(RolesWatch, WritesChangedRolesOnce) {
    test::ScratchDir dir;
    const auto path = dir / "profile-node.json";
    Profile linked;
    linked.node_id = "node-1";
    linked.gateway_url = "https://gw.example";
    linked.roles = Roles{true, false};
    // Saved directly through ProfileFile, so preparing the file does not count as a save.
    ASSERT_TRUE(ProfileFile(path).save(linked).has_value());
    const std::string original = test::read_file(path);
    auto saves = std::make_shared<std::atomic<int>>(0);
    AgentControl control;
    // A failed ASSERT leaves just this lambda, not the test around it. Each call is a full run
    // with a fresh store on the same file, and the counter adds up across the calls.
    auto run = [&](std::vector<LiveStatus> statuses) {
        ASSERT_TRUE(control
                        .start_agent(with_roles_watch(publishing(std::move(statuses)),
                                                      std::make_unique<CountingProfile>(path, saves)))
                        .has_value());
        ASSERT_TRUE(control.stop_and_wait(60s));
    };

    // Same roles as the profile (and no roles at all): nothing written.
    const ino_t before = inode(path);
    // No roles, then the stored roles twice with different heartbeats. Neither a missing value nor
    // a new heartbeat count is a change of roles.
    run({with_roles(std::nullopt), with_roles(Roles{true, false}), with_roles(Roles{true, false}, 2)});
    EXPECT_EQ(saves->load(), 0);
    EXPECT_EQ(inode(path), before);
    EXPECT_EQ(test::read_file(path), original);

    // Provider only to provider and checker: exactly one write.
    run({with_roles(Roles{true, true}), with_roles(Roles{true, true}, 2), with_roles(std::nullopt, 3),
         with_roles(Roles{true, true}, 4)});
    // The new roles arrive three times, with a status without roles in between. That gap must not
    // make the watch forget what it has written, or there would be a second save.
    EXPECT_EQ(saves->load(), 1);
    auto saved = ProfileFile(path).load();
    ASSERT_TRUE(saved.has_value());
    // Differs from the first profile in its roles alone, so the comparison also shows that the
    // node id and the gateway address survive the save.
    Profile expected = linked;
    expected.roles = Roles{true, true};
    EXPECT_EQ(*saved, expected);
    // The statuses still reached the control handle.
    EXPECT_EQ(control.status_snapshot().live.heartbeats, 4u);

    // A new run forgets what it saw: its first roles compare against the
    // profile again, which already holds them.
    run({with_roles(Roles{true, true})});
    // Still 1, the total over all runs: the file already held these roles, so the last run added
    // no write.
    EXPECT_EQ(saves->load(), 1);
}

TEST(RolesWatch, NeverWritesAnUnlinkedOrDamagedProfile) {
    test::ScratchDir dir;
    // Three profiles the watch must leave alone: no file, a readable one without a node id, and
    // JSON cut off in the middle.
    struct Case {
        std::optional<std::string> content;  // none: no file
    } cases[] = {
        {std::nullopt},
        {std::string(R"({"gateway_url":"https://gw.example"})")},
        {std::string("{\"node_id\": ")},  // damaged: left untouched
    };
    for (const auto& c : cases) {
        const auto path = dir / "profile-node.json";
        // Clears what the case before left behind; removing a file that is not there is no error.
        std::filesystem::remove(path);
        if (c.content) test::write_file(path, *c.content);
        auto saves = std::make_shared<std::atomic<int>>(0);
        AgentControl control;
        ASSERT_TRUE(control
                        .start_agent(with_roles_watch(publishing({with_roles(Roles{true, true})}),
                                                      std::make_unique<CountingProfile>(path, saves)))
                        .has_value());
        ASSERT_TRUE(control.stop_and_wait(60s));
        EXPECT_EQ(saves->load(), 0);
        // Checks both directions: an existing file must not vanish, and a missing one must not be
        // created by the watch.
        EXPECT_EQ(std::filesystem::exists(path), c.content.has_value());
        if (c.content) {
            EXPECT_EQ(test::read_file(path), *c.content);
        }
        EXPECT_EQ(control.status_snapshot().phase, AgentPhase::Stopped);  // the run went on
    }
}

// The result has three outcomes: true when the file was written, false when there was nothing to
// do, and an error when the profile could not be read.
TEST(RolesWatch, PersistRoles) {
    test::ScratchDir dir;
    const auto path = dir / "p.json";
    ProfileFile file(path);
    EXPECT_EQ(persist_roles(file, Roles{true, false}), false);  // no file: not linked
    Profile p;
    p.node_id = "";  // an empty id still counts as linked
    ASSERT_TRUE(file.save(p).has_value());
    EXPECT_EQ(persist_roles(file, Roles{false, true}), true);
    // The same roles a second time give false, as the file already holds them.
    EXPECT_EQ(persist_roles(file, Roles{false, true}), false);
    EXPECT_EQ(file.load()->roles, (Roles{false, true}));
    // A lone bracket is incomplete JSON. It has to come back as an error and not as false, so that
    // a caller can tell a damaged profile from an unlinked one.
    test::write_file(path, "[");
    auto damaged = persist_roles(file, Roles{true, true});
    ASSERT_FALSE(damaged.has_value());
    EXPECT_TRUE(std::holds_alternative<ProfileError::Damaged>(damaged.error().value));
}

// ---- context ------------------------------------------------------------------------------------------

TEST(AgentContext, Settings) {
    // An empty environment keeps the machine's own variables out of the test. With neither a
    // configuration folder nor a home to build on, the fraud proof folder stays unset.
    AgentSettings none = default_agent_settings(FixedEnvironment{});
    EXPECT_EQ(none.task_groups, std::vector<std::string>{"tcore.cpu"});
    EXPECT_EQ(none.region, "local");
    EXPECT_FALSE(none.fraud_proof_dir.has_value());
    EXPECT_EQ(none.heartbeat_cap_s, 30u);
    EXPECT_EQ(none.run_for_s, 0u);
    EXPECT_EQ(none.max_tasks, 1u);
    EXPECT_TRUE(none.net_probe);

    // A configured folder is used directly with "fraud-proofs" below it, while HOME first gets
    // ".config/tolvek-node" added. Each case sets one of the two variables, so it says nothing
    // about which wins.
    AgentSettings configured = default_agent_settings(FixedEnvironment({{"TOLVEK_NODE_CONFIG_DIR", "/cfg"}}));
    EXPECT_EQ(configured.fraud_proof_dir, std::filesystem::path("/cfg/fraud-proofs"));
    AgentSettings home = default_agent_settings(FixedEnvironment({{"HOME", "/home/u"}}));
    EXPECT_EQ(home.fraud_proof_dir, std::filesystem::path("/home/u/.config/tolvek-node/fraud-proofs"));
}

TEST(AgentContext, BuildAndEntry) {
    Ed25519Seed seed{};
    seed[0] = 7;
    auto key = std::make_shared<const NodeSigningKey>(seed);
    AgentControl control;
    AgentContext context = build_agent_context("https://gw.example///", key, "node-1",
                                               control.background_threads(), FixedEnvironment{});
    // All three trailing slashes are removed, not just one.
    EXPECT_EQ(context.client.base_url(), "https://gw.example");
    EXPECT_EQ(context.client.node_id(), "node-1");
    EXPECT_EQ(context.client.request_timeout(), 10s);
    EXPECT_EQ(context.client.lease_timeout(), 35s);
    // The client uses the same thread list as the control handle, so join_background_threads also
    // covers the threads put there through the client.
    EXPECT_EQ(context.client.threads(), control.background_threads());
    // Compares pointers: the client must share this key object and not hold another one with equal
    // contents.
    EXPECT_EQ(context.client.key_handle(), key);
    ASSERT_TRUE(context.registry);
    // The size is asserted first because the next checks index into the list; they also fix the
    // order of the entries.
    ASSERT_EQ(context.registry->size(), 2u);
    EXPECT_EQ(context.registry->entries()[0]->id(), "T-ECHO@1");
    EXPECT_EQ(context.registry->entries()[1]->id(), "T-CORE@1");
    EXPECT_FALSE(context.settings.fraud_proof_dir.has_value());

    // The entry hands the loop its context and gives the outcome unchanged;
    // the context is gone once the entry has run.
    std::weak_ptr<const PackageRegistry> registry = context.registry;
    // Carries the address out of the loop, since the context it comes from is destroyed before the
    // test looks.
    auto seen_url = std::make_shared<std::string>();
    AgentEntry entry = make_agent_entry(std::move(context), [seen_url](AgentContext& ctx, const AgentHooks& hooks) {
        *seen_url = ctx.client.base_url();
        hooks.emit_event("loop ran");
        return AgentOutcome(std::unexpected(GatewayError{GatewayError::Unreachable{"the task worker stopped"}}));
    });
    // The context was moved into the entry and the entry is moved in here, so the test keeps no
    // owner of the registry. The weak pointer can then expire when the entry is destroyed after
    // its run.
    ASSERT_TRUE(control.start_agent(std::move(entry)).has_value());
    ASSERT_TRUE(control.stop_and_wait(60s));
    EXPECT_EQ(*seen_url, "https://gw.example");
    EXPECT_TRUE(registry.expired());
    // The loop's own text is appended to the general wording for an unreachable gateway, which
    // shows that its outcome came through unchanged.
    EXPECT_EQ(control.status_snapshot().error, "cannot reach the gateway: the task worker stopped");
    EXPECT_EQ(control.status_snapshot().error_code, "TN-2001");
}

TEST(AgentContext, FraudProofQueuePath) {
    // ASCII letters, digits and "-" are kept, and each other character becomes one "_", however
    // many bytes it has. Slashes and dots are replaced too, so "a.b/c_d" names one file and ".."
    // becomes "__.json" inside the queue folder instead of its parent.
    const std::pair<std::string, std::string> cases[] = {
        {"abc-123", "abc-123.json"},
        {"a.b/c_d", "a_b_c_d.json"},
        {"n\xC3\xA9", "n_.json"},           // one "_" for a two-byte character
        {"\xF0\x9F\x98\x80x", "_x.json"},   // and for a four-byte one
        {"", ".json"},
        {"..", "__.json"},
        {"ABC-xyz-09", "ABC-xyz-09.json"},
        {"a b\tc", "a_b_c.json"},
    };
    for (const auto& [id, name] : cases)
        EXPECT_EQ(fraud_proof_queue_path("/q", id), std::filesystem::path("/q") / name) << id;
}

}  // namespace
}  // namespace tolvek
