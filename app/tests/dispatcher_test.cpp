// The dispatcher of the page's commands: which names it takes, how it reads
// arguments and what a refused argument answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "app_fixture.hpp"
#include "support/scratch.hpp"

namespace tolvek::app {
namespace {

using test::TestApp;

// Drives the page's commands at two levels. The first tests go through the app's call, whose
// result is empty for a name it does not take and otherwise holds an answer, which may itself be a
// refusal with ok false. The later ones run a single command body, or build a dispatcher over a
// job pool that the test controls, and collect what the reply channels deliver. There the order of
// calls matters: replies are told apart by their position in the list.
TEST(Dispatcher, TakesExactlyTheCommandNames) {
    TestApp app;
    for (std::string_view name : command_names) {
        std::string exact(name);
        // Called without arguments, some commands can only refuse; that still counts as taking the
        // name, so ok is not looked at.
        EXPECT_TRUE(app.call(exact).has_value()) << exact;
        std::string upper = exact;
        // Shifts the first letter by the distance between the two ASCII cases, agent_status
        // becoming Agent_status; this relies on names starting with a lowercase letter.
        upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
        // Near misses that a trimming, case-blind or prefix match would let through. The zero byte
        // is added as a one-character string because a "\0" literal would append nothing; it
        // catches a comparison that stops at the first zero.
        for (const std::string& near : {upper, exact + " ", " " + exact, exact.substr(0, exact.size() - 1),
                                         exact + "\n", exact + std::string(1, '\0')}) {
            EXPECT_FALSE(app.call(near).has_value()) << '"' << near << '"';
        }
    }
    EXPECT_FALSE(app.call("").has_value());
    EXPECT_FALSE(app.call("unknown_command").has_value());
}

// One row of the table below: the command, its raw argument text and the complete answer expected.
struct Refusal {
    std::string command;
    std::string args;
    std::string text;
};

TEST(Dispatcher, RefusedArgumentsAnswerTheInvalidArgsText) {
    // The wording depends on how the number parses. -1 is an integer out of range, so "invalid
    // value"; 1.5 is "invalid type". 18446744073709551616 is 2^64, one above the largest u64, and
    // is reported as floating point, while 4294967296, one above the largest u32, is still an
    // integer and so "invalid value". Keys match exactly, so Minutes or link_id leaves the real
    // key missing. An array or text that is not JSON also reads as a missing key, but an explicit
    // null is a wrong type.
    const std::vector<Refusal> cases = {
        {"agent_events", R"({"after":-1})",
         "invalid args `after` for command `agent_events`: invalid value: integer `-1`, expected u64"},
        {"agent_events", R"({"after":1.5})",
         "invalid args `after` for command `agent_events`: invalid type: floating point `1.5`, expected u64"},
        {"agent_tasks", R"({"after":"3"})",
         "invalid args `after` for command `agent_tasks`: invalid type: string \"3\", expected u64"},
        {"agent_tasks", R"({"after":18446744073709551616})",
         "invalid args `after` for command `agent_tasks`: invalid type: floating point `18446744073709551616.0`, "
         "expected u64"},
        {"agent_poll", R"({"eventsAfter":-1,"tasksAfter":0})",
         "invalid args `eventsAfter` for command `agent_poll`: invalid value: integer `-1`, expected u64"},
        {"agent_poll", R"({"eventsAfter":0})",
         "invalid args `tasksAfter` for command `agent_poll`: command agent_poll missing required key tasksAfter"},
        {"agent_poll", R"({"eventsAfter":0,"tasksAfter":0,"update":"true"})",
         "invalid args `update` for command `agent_poll`: invalid type: string \"true\", expected a boolean"},
        {"agent_poll", R"({"eventsAfter":0,"tasksAfter":0,"update":1})",
         "invalid args `update` for command `agent_poll`: invalid type: integer `1`, expected a boolean"},
        {"agent_pause_for", "{}",
         "invalid args `minutes` for command `agent_pause_for`: command agent_pause_for missing required key "
         "minutes"},
        {"agent_pause_for", R"({"minutes":4294967296})",
         "invalid args `minutes` for command `agent_pause_for`: invalid value: integer `4294967296`, expected u32"},
        {"agent_pause_for", R"({"Minutes":5})",
         "invalid args `minutes` for command `agent_pause_for`: command agent_pause_for missing required key "
         "minutes"},
        {"agent_pause", R"({"paused":"true"})",
         "invalid args `paused` for command `agent_pause`: invalid type: string \"true\", expected a boolean"},
        {"agent_pause", R"({"paused":null})",
         "invalid args `paused` for command `agent_pause`: invalid type: null, expected a boolean"},
        {"agent_pause", "[true]",
         "invalid args `paused` for command `agent_pause`: command agent_pause missing required key paused"},
        {"agent_pause", "not json",
         "invalid args `paused` for command `agent_pause`: command agent_pause missing required key paused"},
        {"link_with_code", R"({"code":"123456","provider":"true","checker":false})",
         "invalid args `provider` for command `link_with_code`: invalid type: string \"true\", expected a boolean"},
        {"link_with_code", R"({"code":123456,"provider":true,"checker":false})",
         "invalid args `code` for command `link_with_code`: invalid type: integer `123456`, expected a string"},
        {"link_with_code", R"({"code":"123456","provider":true})",
         "invalid args `checker` for command `link_with_code`: command link_with_code missing required key checker"},
        {"link_poll", R"({"link_id":"L1"})",
         "invalid args `linkId` for command `link_poll`: command link_poll missing required key linkId"},
        {"settings_set", R"({"startOnOpen":true,"openAtLogin":1})",
         "invalid args `openAtLogin` for command `settings_set`: invalid type: integer `1`, expected a boolean"},
        {"bandwidth_set", R"({"downloadMbps":-5})",
         "invalid args `downloadMbps` for command `bandwidth_set`: invalid value: integer `-5`, expected u32"},
        {"bandwidth_set", R"({"downloadMbps":10,"uploadMbps":2.5})",
         "invalid args `uploadMbps` for command `bandwidth_set`: invalid type: floating point `2.5`, expected u32"},
        {"open_app", R"({"target":["app"]})",
         "invalid args `target` for command `open_app`: invalid type: sequence, expected a string"},
    };
    TestApp app;
    for (const Refusal& c : cases) {
        auto answer = app.call(c.command, c.args);
        // A refusal is still an answer; an empty result would mean the name was not taken, and
        // reading it below would be undefined.
        ASSERT_TRUE(answer.has_value()) << c.command;
        EXPECT_FALSE(answer->ok) << c.command << " " << c.args;
        EXPECT_EQ(answer->body, c.text) << c.command << " " << c.args;
    }
}

}  // namespace
}  // namespace tolvek::app

namespace tolvek::app {
namespace {

// Has the signature of a command body, so it can be passed where a real one goes.
CommandResult throwing_body(const CommandArgs&, const AppHandle&) { throw std::runtime_error("disk on fire"); }

TEST(Dispatcher, ABodyThatThrowsIsAnsweredWithItsFailure) {
    TestApp app;
    // The body is passed in directly, so the name serves only for the error text. The exception
    // must come back as an error value, made of the command's name and the exception's what().
    auto result = run_command_body(throwing_body, "agent_status", "{}", app.handle);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "command agent_status failed: disk on fire");
}

// A pool that keeps the jobs until the test runs them.
class HeldJobs final : public JobRunner {
public:
    // Returning true tells the dispatcher that the job was accepted; the pool owns it from then
    // on.
    bool post(std::move_only_function<void()> job) override {
        jobs.push_back(std::move(job));
        return true;
    }
    // Public so that the test can choose between running a job and destroying it unrun.
    std::vector<std::move_only_function<void()>> jobs;
};

TEST(Dispatcher, SlowCommandsAreAnsweredFromThePoolAndNeverOnTheCallingThread) {
    TestApp app;
    auto pool = std::make_shared<HeldJobs>();
    AppDispatcher dispatcher(app.handle, pool);
    std::vector<CommandReply> replies;
    // (The two slow commands that stay on this machine: the self-tests of
    // the other two would reach for the network.)
    for (std::string name : {"gpu_list", "unlink_machine"}) {
        CommandCall call{name, "{}", ReplyChannel(name, [&](CommandReply r) { replies.push_back(std::move(r)); })};
        // True means only that the name was taken; the answer comes later through the channel.
        ASSERT_TRUE(dispatcher.dispatch(call)) << name;
    }
    EXPECT_TRUE(replies.empty());
    // Both calls have become jobs, and none has run, as the empty reply list shows.
    ASSERT_EQ(pool->jobs.size(), 2u);
    // A fast command is answered at once while the slow ones wait.
    CommandCall status{"agent_status", "{}", ReplyChannel("agent_status", [&](CommandReply r) { replies.push_back(std::move(r)); })};
    ASSERT_TRUE(dispatcher.dispatch(status));
    // The status call came third but is answered first, so it holds position 0.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].ok);
    // Runs the jobs in the order they were posted, so gpu_list fills position 1 and unlink_machine
    // position 2.
    for (auto& job : pool->jobs) job();
    ASSERT_EQ(replies.size(), 3u);
    // The test app has no linked machine, so unlinking ends in an error, and that error reaches
    // the page like any other reply.
    EXPECT_EQ(replies[2], CommandReply::error("This machine is not linked"));

    // A job the pool drops unrun still answers the page.
    pool->jobs.clear();
    CommandCall dropped{"gpu_list", "{}", ReplyChannel("gpu_list", [&](CommandReply r) { replies.push_back(std::move(r)); })};
    ASSERT_TRUE(dispatcher.dispatch(dropped));
    // Destroys the job without running it. The reply channel goes with it and has to send the
    // closing error, or the page would wait forever.
    pool->jobs.clear();
    // Four, not more: clearing the jobs that had already run added no second reply for them.
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies.back(), CommandReply::error("command gpu_list ended without a reply"));
}

}  // namespace
}  // namespace tolvek::app
