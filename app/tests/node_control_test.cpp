// Node control from the app: starting the agent under the run lock, the
// pause and its file, the end of a timed pause, opening companion pages.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_fixture.hpp"
#include "child_process.hpp"
#include "desktop.hpp"
#include "node_control.hpp"
#include "profile.hpp"
#include "support/scratch.hpp"
#include "support/scripted_gateway.hpp"

namespace tolvek::app {
namespace {

using namespace std::chrono_literals;
using test::TestApp;
using tolvek::test::read_file;
using tolvek::test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A stand-in main loop that reports itself online and runs until stopped.
AgentOutcome idle_until_stopped(AgentContext&, const AgentHooks& hooks) { return test::online_until_stopped(hooks); }

// Replaces the agent loop alone, so a start still passes the app's own profile check, key load and
// run lock, while the run itself does no work and waits for a stop.
AppPlatform idle_agent() {
    AppPlatform platform;
    platform.agent_loop = idle_until_stopped;
    return platform;
}

// Polls on the calling thread, so the condition may run many times and must bear repetition. A
// condition that blocks is not cut short by the timeout.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        // The deadline is looked at only after a failed check, so the condition is tried at least
        // once even with a timeout of zero.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Writes the profile that makes the app count as linked. The gateway address is only a filler for
// the idle loop, which ignores its context.
void link_as(const TestApp& app, const std::string& node_id) {
    std::filesystem::create_directories(app.config());
    Profile profile;
    profile.node_id = node_id;
    profile.gateway_url = "http://127.0.0.1:9";
    // A failed ASSERT leaves this helper alone, not the calling test, which then goes on with an
    // unlinked app.
    ASSERT_TRUE(ProfileFile(app.config() / "profile-node.json").save(profile).has_value());
}

std::vector<std::string> event_texts(const AppState& state) {
    std::vector<std::string> texts;
    // Sequence number 0 lies before the first line, so this asks for the log from its start.
    for (const EventLine& line : state.control().events_after(0)) texts.push_back(line.text);
    return texts;
}

// Whether another process can take the flock of the file right now.
bool another_process_can_lock(const std::filesystem::path& path) {
    ChildOptions quiet;
    quiet.out = ChildStream::Null;
    quiet.err = ChildStream::Null;
    // With -n flock gives up at once instead of waiting, and -E sets the exit status for a held
    // lock to 75. A missing file is created by flock, so a true result means the lock is free, not
    // that the file was there before.
    auto result = run_child("/usr/bin/flock", {"-n", "-E", "75", path.string(), "true"}, quiet);
    // A flock program that cannot be run also gives false, the same answer as a held lock. The
    // probe's own lock ends with its process, so asking does not disturb a later start.
    return result && !result->signaled && result->status == 0;
}

// ---- start_node ----------------------------------------------------------------------------------

TEST(StartNode, UnlinkedMachineIsRefusedAndLeavesNoLock) {
    TestApp app(std::nullopt, idle_agent());
    auto answer = app.call("agent_start");
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->body, "This machine is not linked yet");
    // The refusal comes before anything is written: not even the config folder may appear for an
    // unlinked machine.
    EXPECT_FALSE(std::filesystem::exists(app.config()));

    // A damaged profile reads as not linked too.
    std::filesystem::create_directories(app.config());
    // The object is never closed and the id is a number, so no node id can be taken from it.
    write_file(app.config() / "profile-node.json", "{\"node_id\": 12");
    EXPECT_EQ(app.call("agent_start")->body, "This machine is not linked yet");
    // The machine page needs a node id as well, so the same damaged profile refuses the link.
    EXPECT_EQ(app.call("open_app", R"({"target":"machine"})")->body, "unknown link");
}

TEST(StartNode, HoldsTheRunLockForTheWholeRunAndStartsAgainAfterAStop) {
    TestApp app(std::nullopt, idle_agent());
    // The slash in the id would split the lock's path into a folder and a file. The lock name
    // therefore carries an underscore, node/7 giving run-node_7.lock, while messages keep the id
    // as it is.
    link_as(app, "node/7");
    const auto lock_path = app.config() / "run-node_7.lock";

    auto started = app.call("agent_start");
    ASSERT_TRUE(started->ok) << started->body;
    EXPECT_EQ(started->body, "null");
    // The holder writes its process id and a newline into the lock file.
    EXPECT_EQ(read_file(lock_path), std::to_string(::getpid()) + "\n");
    EXPECT_FALSE(another_process_can_lock(lock_path));
    // A successful answer to agent_start does not promise that the loop is online yet, so the
    // phase is polled before later checks rely on it.
    ASSERT_TRUE(eventually([&] { return app.state().control().status_snapshot().phase == AgentPhase::Running; }))
        << agent_status_json(app.state().control().status_snapshot());

    // A second start in the same process meets the run lock.
    auto twice = app.call("agent_start");
    EXPECT_FALSE(twice->ok);
    EXPECT_EQ(twice->body, "Tolvek Node is already running for node/7 on this computer (the desktop app or another "
                           "`tolvek run`) · stop it first (TN-3005)");
    // The refused second start must leave the first run as it was.
    EXPECT_EQ(app.state().control().status_snapshot().phase, AgentPhase::Running);

    EXPECT_EQ(app.call("agent_stop")->body, "true");
    // Repeating the stop is accepted while the run is still winding down. Once stop_and_wait has
    // returned there is no run left, and the same command answers "false".
    EXPECT_EQ(app.call("agent_stop")->body, "true");
    ASSERT_TRUE(app.state().control().stop_and_wait(10s));
    EXPECT_EQ(app.call("agent_stop")->body, "false");
    auto texts = event_texts(app.state());
    // Two accepted stops give one log line, since only the first one changes anything.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Stopping · returning held tasks"), 1);
    // Checked only after the wait, because the run keeps its lock until it has really ended.
    EXPECT_TRUE(another_process_can_lock(lock_path));
    EXPECT_TRUE(std::filesystem::exists(lock_path));

    ASSERT_TRUE(app.call("agent_start")->ok);
    EXPECT_FALSE(another_process_can_lock(lock_path));
    app.state().control().request_stop();
    ASSERT_TRUE(app.state().control().stop_and_wait(10s));
}

TEST(StartNode, AKeyStoreFailureLeavesTheLockFree) {
    TestApp app(std::nullopt, idle_agent());
    link_as(app, "node-1");
    // The key folder is a plain file: no key can be read or stored.
    write_file(app.keys(), "not a folder");
    auto answer = app.call("agent_start");
    ASSERT_FALSE(answer->ok);
    // The message must name the key path, so that a user can tell which folder is at fault.
    EXPECT_THAT(answer->body, HasSubstr(app.keys().string()));
    // A start that fails must not keep the lock, or the retry below would be told that the node is
    // already running.
    EXPECT_TRUE(another_process_can_lock(app.config() / "run-node-1.lock"));
    EXPECT_EQ(app.state().control().status_snapshot().phase, AgentPhase::Stopped);

    // With the folder back, the next attempt starts.
    std::filesystem::remove(app.keys());
    // The retry uses the same app without a restart, so it also shows that the failed attempt left
    // no state that blocks a new run.
    ASSERT_TRUE(app.call("agent_start")->ok);
    app.state().control().request_stop();
    ASSERT_TRUE(app.state().control().stop_and_wait(10s));
}

TEST(StartNode, AnotherHolderOfTheLockRefusesTheStart) {
    TestApp app(std::nullopt, idle_agent());
    link_as(app, "node-2");
    // The test holds the lock itself in place of another program. Two separate opens of one file
    // conflict under flock even within a single process.
    auto held = acquire_run_lock(app.config(), "node-2");
    ASSERT_TRUE(held.has_value());
    auto answer = app.call("agent_start");
    EXPECT_EQ(answer->body, "Tolvek Node is already running for node-2 on this computer (the desktop app or another "
                           "`tolvek run`) · stop it first (TN-3005)");
    // Released by hand, since otherwise the lock would last as long as this variable and refuse
    // the next start too.
    held->release();
    ASSERT_TRUE(app.call("agent_start")->ok);
    app.state().control().request_stop();
    ASSERT_TRUE(app.state().control().stop_and_wait(10s));
}

TEST(StartNode, RunsTheNodesOwnAgentAgainstTheGateway) {
    AppPlatform platform;
    // The node's own main loop; only the network probe is left out, which
    // the scripted gateway does not serve.
    platform.agent_loop = [](AgentContext& context, const AgentHooks& hooks) {
        context.settings.net_probe = false;
        return run_agent(context, hooks);
    };
    TestApp app(std::nullopt, platform);
    // The key is loaded before the gateway exists because the gateway has to be given its public
    // half. The later start reads the same key store and so signs in with the matching key.
    auto key = load_node_key(app.state().platform());
    ASSERT_TRUE(key.has_value());
    tolvek::test::ScriptedGateway gw({.node_key = (*key)->public_key(), .node_id = "node-e2e"});
    std::filesystem::create_directories(app.config());
    // Written out here instead of through link_as, which would put its fixed address in place of
    // the scripted gateway's.
    Profile profile;
    profile.node_id = "node-e2e";
    profile.gateway_url = gw.base_url();
    ASSERT_TRUE(ProfileFile(app.config() / "profile-node.json").save(profile).has_value());
    // Granted before the start, so the ticket is already waiting when the agent first asks for
    // work.
    gw.grant({.tickets = {tolvek::test::ScriptedGateway::echo_ticket("t-1", 60s)}});

    auto started = app.call("agent_start");
    ASSERT_TRUE(started->ok) << started->body;
    ASSERT_TRUE(eventually([&] { return gw.submitted("t-1"); }, 30s));
    // The gateway can have the result before the app has counted it, so the app's own status is
    // waited for separately.
    ASSERT_TRUE(eventually([&] {
        auto status = nlohmann::json::parse(app.call("agent_status")->body);
        return status.at("live").at("submitted") == 1 && status.at("phase") == "running";
    }, 30s)) << app.call("agent_status")->body;

    auto rows = nlohmann::json::parse(app.call("agent_tasks", R"({"after":0})")->body);
    std::vector<std::string> outcomes;
    for (const auto& row : rows)
        if (row.at("id") == "t-1") outcomes.push_back(row.at("outcome"));
    // A task gets a new row for each outcome rather than one row that is rewritten, and the order
    // of the rows tells its course.
    EXPECT_THAT(outcomes, ElementsAre("leased", "submitted"));
    auto events = nlohmann::json::parse(app.call("agent_events", R"({"after":0})")->body);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].at("text"), "Starting");
    std::uint64_t last = events.back().at("seq");
    // The number given as "after" is itself excluded, so asking with the last one seen returns
    // nothing.
    EXPECT_EQ(app.call("agent_events", "{\"after\":" + std::to_string(last) + "}")->body, "[]");

    // The page's one-message poll answers what the four commands answer.
    std::uint64_t last_row = rows.back().at("seq");
    // Asking for tasks after last_row - 1 gives just the last row: with a last number of 2, "after
    // 1" returns row 2 and leaves out row 1.
    auto poll = nlohmann::json::parse(
        app.call("agent_poll", "{\"eventsAfter\":0,\"tasksAfter\":" + std::to_string(last_row - 1) + "}")->body);
    EXPECT_EQ(poll.at("status").at("live").at("submitted"), 1);
    EXPECT_EQ(poll.at("events").at(0), events[0]);
    EXPECT_EQ(poll.at("tasks"), nlohmann::json::array({rows.back()}));
    // Whether the bench status can be read may differ by machine, so both results are accepted.
    // The poll carries a failure under its own key and still delivers the other parts.
    auto bench = app.call("bench_status");
    if (bench->ok)
        EXPECT_EQ(poll.at("bench"), nlohmann::json::parse(bench->body));
    else
        EXPECT_EQ(poll.at("bench_error"), bench->body);
    // The agent is still running and may log between the calls, so the lists need not be empty.
    // What must hold is that no line already seen comes back.
    poll = nlohmann::json::parse(app.call("agent_poll", "{\"eventsAfter\":" + std::to_string(last) +
                                                            ",\"tasksAfter\":" + std::to_string(last_row) + "}")
                                     ->body);
    for (const auto& line : poll.at("events")) EXPECT_GT(line.at("seq").get<std::uint64_t>(), last);
    for (const auto& row : poll.at("tasks")) EXPECT_GT(row.at("seq").get<std::uint64_t>(), last_row);

    EXPECT_EQ(app.call("agent_stop")->body, "true");
    ASSERT_TRUE(app.state().control().stop_and_wait(30s));
    EXPECT_TRUE(another_process_can_lock(app.config() / "run-node-e2e.lock"));
    // Read after the run has ended, so that requests made while stopping are covered as well.
    EXPECT_THAT(gw.faults(), ::testing::IsEmpty());
    EXPECT_EQ(nlohmann::json::parse(app.call("agent_status")->body).at("phase"), "stopped");
}

// ---- pause ---------------------------------------------------------------------------------------

// The tray's pass over a timed pause: the end time read under the settings
// lock, compared with the clock, then ended unless it changed meanwhile.
bool tray_pass(AppState& state, u128 now_ms) {
    // Works on a copy of the settings, which can be out of date by the time the pause is ended
    // below.
    DesktopSettings settings = state.settings();
    // An open-ended pause has no end time and is never due here. Reaching the end exactly counts
    // as due: an end of 5 is over at 5, not at 4.
    if (!settings.paused || !settings.pause_until_ms || now_ms < *settings.pause_until_ms) return false;
    // The end time that was read goes along, so a pause set in between is recognised as a
    // different one and stays.
    if (!end_timed_pause(state, *settings.pause_until_ms)) return false;
    // Logged only after a real end, so a pause that was lifted or replaced leaves no such line.
    state.control().log_event("Pause ended · taking tasks again");
    return true;
}

TEST(Pause, CommandsKeepTheFlagTheSettingsAndTheFileTogether) {
    TestApp app;
    const auto file = app.config() / "desktop.json";
    app.state().platform();

    ASSERT_EQ(app.call("agent_pause", R"({"paused":true})")->body, "null");
    // Compared byte for byte: an open-ended pause writes no end time, and the file has no newline
    // at its end.
    EXPECT_EQ(read_file(file), "{\n  \"start_on_open\": true,\n  \"paused\": true\n}");
    EXPECT_TRUE(app.state().control().pause_requested());

    ASSERT_EQ(app.call("agent_pause_for", R"({"minutes":60})")->body, "null");
    DesktopSettings timed = load_desktop_settings(file);
    ASSERT_TRUE(timed.paused && timed.pause_until_ms);
    u128 now = app.state().platform().now_ms();
    // The clock is read after the command, so the end is at most 60 * 60000 = 3600000 ms ahead of
    // it. The lower bound allows a slow machine up to one minute between the two.
    EXPECT_LE(*timed.pause_until_ms, now + 3600000u);
    EXPECT_GT(*timed.pause_until_ms, now + 3600000u - 60000u);
    EXPECT_EQ(app.state().settings(), timed);

    ASSERT_EQ(app.call("agent_pause", R"({"paused":false})")->body, "null");
    // Resuming also drops the end time of the timed pause, so no stale end is left for the tray to
    // find.
    EXPECT_EQ(read_file(file), "{\n  \"start_on_open\": true,\n  \"paused\": false\n}");
    EXPECT_FALSE(app.state().control().pause_requested());

    // Two pauses, one line; resuming logs once as well.
    EXPECT_THAT(event_texts(app.state()), ElementsAre("Pausing · running tasks finish first", "Resuming"));

    // A refused argument changes nothing.
    EXPECT_FALSE(app.call("agent_pause_for", "{}")->ok);
    // The number 1 is not taken for true; the flag has to be a JSON boolean.
    EXPECT_FALSE(app.call("agent_pause", R"({"paused":1})")->ok);
    EXPECT_FALSE(app.state().control().pause_requested());
    EXPECT_EQ(read_file(file), "{\n  \"start_on_open\": true,\n  \"paused\": false\n}");
}

TEST(Pause, LargestMinutesDoNotOverflowAndZeroEndsAtOnce) {
    TestApp app;
    ASSERT_TRUE(app.call("agent_pause_for", R"({"minutes":4294967295})")->ok);
    u128 until = *app.state().settings().pause_until_ms;
    // 4294967295 minutes are 257698037700000 ms, while a 32-bit product would wrap to 4294907296.
    // The current time is added on top, hence "at least".
    EXPECT_GE(until, u128{4294967295u} * 60000u);

    ASSERT_TRUE(app.call("agent_pause_for", R"({"minutes":0})")->ok);
    // With zero minutes the end is the moment of the command, so a clock read afterwards is
    // already at or past it.
    EXPECT_TRUE(tray_pass(app.state(), app.state().platform().now_ms()));
    EXPECT_FALSE(app.state().control().pause_requested());
    auto texts = event_texts(app.state());
    // Ending the pause logs "Resuming" and the tray pass adds its own line after it. Only the last
    // two are compared, as the first pause has logged a line before them.
    EXPECT_THAT(std::vector<std::string>(texts.end() - 2, texts.end()),
                ElementsAre("Resuming", "Pause ended · taking tasks again"));
}

TEST(Pause, WithoutAConfigFolderThePauseStillChanges) {
    TestApp app;
    app.env.unset("TOLVEK_NODE_CONFIG_DIR");
    app.env.unset("HOME");
    auto answer = app.call("agent_pause", R"({"paused":true})");
    EXPECT_FALSE(answer->ok);
    // The failure to save is reported, yet the flag and the settings in memory change all the
    // same, so the user's wish to pause takes effect for this run.
    EXPECT_EQ(answer->body, "no config directory (HOME or APPDATA is not set)");
    EXPECT_TRUE(app.state().control().pause_requested());
    EXPECT_TRUE(app.state().settings().paused);
}

TEST(Pause, EndingATimedPauseLeavesAPauseChosenMeanwhile) {
    TestApp app;
    // One clock reading serves the whole test; the other times are offsets from it, so nothing has
    // to wait for real time to pass.
    const u128 now = app.state().platform().now_ms();
    const auto file = app.config() / "desktop.json";
    // Not due yet: nothing ends.
    ASSERT_TRUE(set_paused(app.state(), true, now + 60000).has_value());
    EXPECT_FALSE(tray_pass(app.state(), now));

    // The tray read the end time, then the user chose another pause before
    // the tray ended it: an open-ended one, or another end time.
    const u128 read_end = now + 60000;
    ASSERT_TRUE(set_paused(app.state(), true).has_value());
    // The open-ended pause has cleared the end time, so there is nothing that equals the end read
    // earlier.
    EXPECT_FALSE(end_timed_pause(app.state(), read_end));
    EXPECT_TRUE(app.state().control().pause_requested());
    EXPECT_TRUE(load_desktop_settings(file).paused);
    ASSERT_TRUE(set_paused(app.state(), true, now + 120000).has_value());
    // Still paused, but until now + 120000 and not now + 60000, so the older end must not cut it
    // short.
    EXPECT_FALSE(end_timed_pause(app.state(), read_end));
    EXPECT_EQ(load_desktop_settings(file).pause_until_ms, now + 120000);
    // The user resumed meanwhile: nothing more to end, nothing logged.
    ASSERT_TRUE(set_paused(app.state(), false).has_value());
    auto lines = app.state().control().events_after(0).size();
    // The end time given is the last one set, so it is the resume, not a differing time, that
    // makes this a refusal.
    EXPECT_FALSE(end_timed_pause(app.state(), now + 120000));
    EXPECT_EQ(app.state().control().events_after(0).size(), lines);

    // The same pause still set: it ends, flag and file together.
    ASSERT_TRUE(set_paused(app.state(), true, now + 5).has_value());
    EXPECT_TRUE(end_timed_pause(app.state(), now + 5));
    EXPECT_FALSE(app.state().control().pause_requested());
    // Equal to the defaults means not paused and no end time left in the file.
    EXPECT_EQ(load_desktop_settings(file), DesktopSettings{});
}

TEST(Pause, ConcurrentPausesAndEndsLeaveTheFlagEqualToTheFile) {
    TestApp app;
    const auto file = app.config() / "desktop.json";
    // Each round starts a pause, a resume and the tray's end of a due timed
    // pause at the same moment; whichever order they take, the flag the
    // agent reads must equal what "desktop.json" keeps once they are done.
    for (int round = 0; round < 60; ++round) {
        // Each round starts from a pause that ended at 1, which the tray pass with its clock at 2
        // finds due.
        ASSERT_TRUE(set_paused(app.state(), true, u128{1}).has_value());
        std::atomic<int> ready{0};
        // Each thread counts itself in and spins until all three are there, so the actions overlap
        // as closely as possible. The 3 must match the number of threads: with fewer they would
        // spin forever. The action is copied because the parameter is gone once the thread has
        // been returned.
        auto at_once = [&](auto action) {
            return std::thread([&ready, action] {
                ++ready;
                while (ready < 3) {
                }
                action();
            });
        };
        std::thread a = at_once([&] { (void)set_paused(app.state(), true); });
        std::thread b = at_once([&] { (void)set_paused(app.state(), false); });
        std::thread c = at_once([&] { (void)tray_pass(app.state(), u128{2}); });
        a.join();
        b.join();
        c.join();
        DesktopSettings saved = load_desktop_settings(file);
        // Any order of the three may win, so the test does not ask whether the app ends up paused,
        // only that file, settings and flag agree.
        ASSERT_EQ(saved, app.state().settings()) << "round " << round;
        ASSERT_EQ(saved.paused, app.state().control().pause_requested()) << "round " << round;
    }
}

TEST(Pause, StartUpPutsTheSavedPauseIntoTheFlag) {
    TestApp app;
    // An end time of 5 ms on the clock is long past, so the saved pause is already over when the
    // app starts again.
    ASSERT_TRUE(set_paused(app.state(), true, u128{5}).has_value());
    app.restart();
    EXPECT_TRUE(app.state().control().pause_requested());
    // One line only: the log starts afresh with the app, and this line comes from start-up
    // applying the saved pause.
    EXPECT_THAT(event_texts(app.state()), ElementsAre("Pausing · running tasks finish first"));
    // The elapsed end time is left to the tray's first pass.
    EXPECT_TRUE(tray_pass(app.state(), app.state().platform().now_ms()));
    EXPECT_THAT(event_texts(app.state()), ElementsAre("Pausing · running tasks finish first", "Resuming",
                                                      "Pause ended · taking tasks again"));

    app.restart();
    EXPECT_FALSE(app.state().control().pause_requested());
    // The ended pause was saved too, so this start has nothing to apply and logs nothing.
    EXPECT_TRUE(event_texts(app.state()).empty());
}

// ---- companion pages ---------------------------------------------------------------------------------

TEST(OpenLink, BuildsThePageUrlFromTheProfile) {
    // Declared before the app, so it outlives the callback that holds a reference to it.
    std::vector<std::string> opened;
    AppPlatform platform;
    platform.open_url = [&](const std::string& url) -> std::expected<void, std::string> {
        opened.push_back(url);
        return {};
    };
    TestApp app(std::nullopt, platform);
    app.env.set("TOLVEK_APP_URL", "https://app.example.test/");
    // Without a profile there is no node id for a machine page, but the plain app page below needs
    // none. Refused targets must not reach open_url, as the list at the end shows.
    EXPECT_EQ(app.call("open_app", R"({"target":"machine"})")->body, "unknown link");
    EXPECT_EQ(app.call("open_app", R"({"target":"nope"})")->body, "unknown link");
    EXPECT_EQ(app.call("open_app", R"({"target":"app"})")->body, "null");
    link_as(app, "node-9");
    EXPECT_EQ(app.call("open_app", R"({"target":"machine_rename"})")->body, "null");
    // The slash that ends the configured address is cut off, so adding the path does not double
    // it.
    EXPECT_THAT(opened, ElementsAre("https://app.example.test", "https://app.example.test/fleet-desk/node-9?rename=1"));
}

// Children of this process that have ended but were not collected.
int zombie_children() {
    int zombies = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // Entries that are not processes have no such line to read, and a process may vanish
        // during the walk; both are passed over.
        if (!std::getline(stat, line)) continue;
        // The program name stands in parentheses and may itself contain spaces or a closing one,
        // so the last one in the line marks where the name ends.
        auto close = line.rfind(')');
        if (close == std::string::npos || close + 4 > line.size()) continue;
        // After the name come a space, the state letter, a space and the parent's id. In "12 (sh)
        // Z 7" the parenthesis is at 6, the state at 8 and the parent at 10.
        char state = line[close + 2];
        long ppid = std::strtol(line.c_str() + close + 4, nullptr, 10);
        if (ppid == ::getpid() && state == 'Z') ++zombies;
    }
    return zombies;
}

TEST(OpenLink, RunsXdgOpenWithTheUrlAsOneArgumentAndCollectsIt) {
    tolvek::test::ScratchDir bin;
    const auto out = bin / "argv";
    // The script writes to a temporary name and renames it at the end, so once the file exists its
    // content is complete. The brackets show where each argument starts and stops.
    write_file(bin / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > " + out.string() + ".tmp\nmv " +
                                     out.string() + ".tmp " + out.string() + "\n",
               0755);
    // Copied into a string, because the pointer from getenv may no longer hold once PATH is set.
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
    // The space, semicolon, command substitution and quotes would be split or expanded by a shell.
    // A single bracketed argument shows that none was involved.
    auto opened = open_in_browser("https://app.example.test/a b?x=1;$(id)&y='2'");
    ::setenv("PATH", bin.path().string().c_str(), 1);
    auto missing_dir = std::filesystem::path(bin.path()) / "empty";
    std::filesystem::create_directories(missing_dir);
    ::setenv("PATH", missing_dir.string().c_str(), 1);
    // PATH now names only an empty folder, so no xdg-open can be found and the call itself has to
    // report that.
    auto missing = open_in_browser("https://app.example.test");
    ::setenv("PATH", old_path.c_str(), 1);

    // The results are checked only now that PATH is restored, since a failed ASSERT returns at
    // once and would leave the changed PATH to later tests.
    ASSERT_TRUE(opened.has_value()) << opened.error();
    // The call does not wait for the script to finish, so its output is polled for.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out); }));
    EXPECT_EQ(read_file(out), "[https://app.example.test/a b?x=1;$(id)&y='2']");
    // The count covers the whole test process, so an uncollected child of an earlier test would
    // show up here as well.
    EXPECT_TRUE(eventually([] { return zombie_children() == 0; }));

    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "cannot open the browser: No such file or directory");
}

}  // namespace
}  // namespace tolvek::app
