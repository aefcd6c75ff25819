// The shell's end of the command bridge: key, origin and permission checks,
// replies through each message's own reply (also late, from other threads,
// and after the page changed), events, and what is evaluated in the page.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge.hpp"
#include "bridge_script.hpp"
#include "command_acl.hpp"

namespace tolvek::app {
namespace {

const std::string bridge_key = std::string(64, 'a');

// A dispatcher that knows `machine` (answers at once) and `slow` (keeps the
// call for the test to answer later).
struct FakeDispatcher final : CommandDispatcher {
    std::vector<std::string> seen;
    std::vector<CommandCall> kept;
    // A false return leaves the call with the bridge, which then reports the command as not found.
    // The name is recorded before it is looked at, so unknown commands count as dispatched too.
    bool dispatch(CommandCall& call) override {
        seen.push_back(call.name + " " + call.args);
        if (call.name == "machine") {
            call.reply.send(CommandReply::value(R"({"linked":false})"));
            return true;
        }
        if (call.name == "slow" || call.name == "silent") {
            // Moving the call out keeps its reply channel alive after dispatch returns. Destroying
            // the kept call unanswered is what rejects it.
            kept.push_back(std::move(call));
            return true;
        }
        return false;
    }
};

// The bridge is the last member because its setup points at the authority and dispatcher and its
// callbacks use the lists and the queue. Members are built in order and destroyed in reverse, so
// those exist for the bridge's whole life.
struct Harness {
    PermissionAuthority authority = *build_permission_authority();
    FakeDispatcher dispatcher;
    std::string uri = "tolvek://app/index.html";
    std::vector<std::string> scripts;  // evaluated in the page
    std::vector<std::string> replies;  // handed to the messages' replies, as reply()
    // Covers the queue alone, since post may be called from another thread. The lists of scripts
    // and replies are filled on the test's own thread, inside on_message, emit or drain.
    std::mutex queue_mutex;
    std::deque<std::function<void()>> queue;  // the bridge thread's tasks
    Bridge bridge{Bridge::Setup{
        .key = bridge_key,
        .own_origins = {"tolvek://app"},
        .authority = &authority,
        .dispatcher = &dispatcher,
        .run_script = [this](std::string s) { scripts.push_back(std::move(s)); },
        .post =
            [this](std::function<void()> task) {
                std::lock_guard lock(queue_mutex);
                queue.push_back(std::move(task));
            },
        .current_uri = [this] { return uri; },
    }};

    // Runs the queued tasks on the calling thread until none is left, including tasks that are
    // added meanwhile.
    void drain() {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(queue_mutex);
                if (queue.empty()) return;
                task = std::move(queue.front());
                queue.pop_front();
            }
            // Run with the mutex released: a task that posts another one would otherwise lock the
            // same mutex twice and hang.
            task();
        }
    }
    // Delivers one message and drains the queue, so an immediate answer is in replies on return. A
    // with_key of nullopt leaves the key member out, while an empty string sends an empty key.
    void send(std::uint64_t id, std::string_view cmd, const nlohmann::json& args = nlohmann::json::object(),
              std::optional<std::string> with_key = bridge_key) {
        nlohmann::json m = {{"id", id}, {"cmd", cmd}, {"args", args}};
        if (with_key) m["key"] = *with_key;
        bridge.on_message(m.dump(), respond(id));
        drain();
    }
    // The id is bound into the recorded text, so an answer that goes through the wrong message's
    // reply shows up by its number.
    Bridge::Respond respond(std::uint64_t id) {
        return [this, id](const CommandReply& r) { replies.push_back(reply(id, r.ok, r.body)); };
    }
    static std::string reply(std::uint64_t id, bool ok, std::string_view body) {
        return std::to_string(id) + (ok ? " ok " : " error ") + std::string(body);
    }
};

std::string receive(std::uint64_t id, bool ok, std::string_view body) { return Harness::reply(id, ok, body); }

TEST(Bridge, PermissionMatrix) {
    enum class Kind { program, granted, ungranted, unknown };
    struct Expect {
        std::string reply;  // what the message's reply carries; empty: nothing
        bool dispatched;
    };
    const std::pair<Kind, std::string> commands[] = {{Kind::program, "machine"},
                                                     {Kind::granted, "platform:event.listen"},
                                                     {Kind::ungranted, "platform:window.hide"},
                                                     {Kind::unknown, "frobnicate"}};
    // Two origins, four kinds of command and two key states give 16 cases, each with a new Harness
    // so that the counters start at zero.
    for (bool own : {true, false}) {
        for (const auto& [kind, cmd] : commands) {
            for (bool with_key : {true, false}) {
                SCOPED_TRACE(std::string(own ? "own page, " : "foreign page, ") + cmd +
                             (with_key ? ", key" : ", no key"));
                Harness h;
                h.uri = own ? "tolvek://app/index.html" : "https://127.0.0.1:9/";
                h.send(7, cmd, {{"event", "tolvek://navigate"}}, with_key ? std::optional(bridge_key) : std::nullopt);
                // This default stands for every case with a foreign page or without the key: no
                // reply at all, not even an error, and no dispatch.
                Expect expect{"", false};
                if (own && with_key) {
                    switch (kind) {
                    case Kind::program: expect = {receive(7, true, R"({"linked":false})"), true}; break;
                    // The bridge answers this command itself, so the dispatcher does not see it.
                    case Kind::granted: expect = {receive(7, true, "1"), false}; break;
                    case Kind::ungranted:
                        expect = {receive(7, false, "Command platform:window.hide not allowed by ACL"), false};
                        break;
                    // Dispatched is true here because the dispatcher has to be asked before the
                    // name can be called unknown.
                    case Kind::unknown: expect = {receive(7, false, "Command frobnicate not found"), true}; break;
                    }
                }
                EXPECT_EQ(h.replies, expect.reply.empty() ? std::vector<std::string>{}
                                                          : std::vector<std::string>{expect.reply});
                EXPECT_TRUE(h.scripts.empty());
                EXPECT_EQ(!h.dispatcher.seen.empty(), expect.dispatched);
                BridgeStats s = h.bridge.stats();
                EXPECT_EQ(s.refused_key, with_key ? 0u : 1u);
                // The key is checked before the origin: a foreign page without the key counts 1 in
                // refused_key and 0 here, so one message is not counted twice.
                EXPECT_EQ(s.refused_origin, with_key && !own ? 1u : 0u);
            }
        }
    }
}

TEST(Bridge, WrongKeysAndMalformedMessagesAreDropped) {
    Harness h;
    h.send(1, "machine", {}, std::string(64, 'b'));
    // One character short, and in the next line one too many: a comparison that stops at the
    // shorter length would let these pass.
    h.send(2, "machine", {}, bridge_key.substr(1));
    h.send(3, "machine", {}, bridge_key + "a");
    h.send(4, "machine", {}, "");
    for (const std::string& text : std::vector<std::string>{"", "not json", "[]", R"({"key":")" + bridge_key + R"(","id":-1,"cmd":"machine"})",
                      R"({"key":")" + bridge_key + R"(","id":1,"cmd":7})", R"({"key":")" + bridge_key + R"(","cmd":"machine"})",
                      R"({"key":)" + std::string("1") + R"(,"id":1,"cmd":"machine"})"}) {
        h.bridge.on_message(text, h.respond(0));
        h.drain();
    }
    EXPECT_TRUE(h.replies.empty());
    EXPECT_TRUE(h.dispatcher.seen.empty());
    BridgeStats s = h.bridge.stats();
    // Four wrong keys sent above plus the last text, whose key is the number 1 and not a string,
    // make 5.
    EXPECT_EQ(s.refused_key, 5u);
    // The other six texts: empty, not JSON, an array, a negative id, a numeric cmd and a missing
    // id. The last three carry the right key, so a valid key does not excuse a bad shape.
    EXPECT_EQ(s.malformed, 6u);
    EXPECT_EQ(s.accepted, 0u);
}

TEST(Bridge, ArgumentsReachTheDispatcherAsJson) {
    Harness h;
    h.send(1, "machine", {{"linkId", "x"}, {"after", 5}});
    h.send(2, "machine", nullptr);
    nlohmann::json m = {{"key", bridge_key}, {"id", 3}, {"cmd", "machine"}};  // no args member
    h.bridge.on_message(m.dump(), h.respond(3));
    // An explicit null stays null, while a missing args member becomes an empty object. The
    // members of the first call come out sorted because nlohmann::json keeps objects in key order,
    // so "after" precedes "linkId".
    EXPECT_EQ(h.dispatcher.seen, (std::vector<std::string>{R"(machine {"after":5,"linkId":"x"})", "machine null",
                                                           "machine {}"}));
}

TEST(Bridge, LateRepliesFromOtherThreadsAndStaleRepliesAfterNavigation) {
    Harness h;
    h.send(1, "slow");
    h.send(2, "slow");
    ASSERT_EQ(h.dispatcher.kept.size(), 2u);
    EXPECT_TRUE(h.replies.empty());
    // Answered on another thread: evaluated only once the bridge thread runs.
    std::thread([&] { h.dispatcher.kept[0].reply.send(CommandReply::value("[1,2]")); }).join();
    // The thread has been joined, so the send is complete and the reply can only be waiting in the
    // queue.
    EXPECT_TRUE(h.replies.empty());
    h.drain();
    EXPECT_EQ(h.replies, std::vector<std::string>{receive(1, true, "[1,2]")});
    // A second answer on the same channel goes nowhere.
    EXPECT_FALSE(h.dispatcher.kept[0].reply.send(CommandReply::null()));
    // The page is replaced: the old page's call 2 must not resolve call 2 of
    // the new page.
    h.bridge.on_page_load_started();
    // Uses id 2 again on purpose. An answer matched by id alone would let the old call resolve
    // this one.
    h.send(2, "machine");
    h.dispatcher.kept[1].reply.send(CommandReply::value("\"stale\""));
    h.drain();
    // One reply for call 1 and one for the new page's call 2; the stale one added nothing.
    EXPECT_EQ(h.replies.size(), 2u);
    EXPECT_EQ(h.replies.back(), receive(2, true, R"({"linked":false})"));
    EXPECT_EQ(h.bridge.stats().stale_replies, 1u);
    EXPECT_TRUE(h.scripts.empty());  // no reply is ever a script
}

TEST(Bridge, ReplyToAPageThatTurnedForeignIsDropped) {
    Harness h;
    h.send(1, "slow");
    // No page load is announced here, only the address changes. The origin therefore has to be
    // looked at again for the reply, not just when the call was accepted.
    h.uri = "https://127.0.0.1:9/";
    h.dispatcher.kept[0].reply.send(CommandReply::value("1"));
    h.drain();
    EXPECT_TRUE(h.replies.empty());
    EXPECT_EQ(h.bridge.stats().stale_replies, 1u);
}

TEST(Bridge, ACallNeverAnsweredIsRejectedWhenItsChannelGoes) {
    Harness h;
    h.send(5, "silent");
    // Destroying the call sends the error through the same queue as an ordinary reply, so it
    // appears after the drain.
    h.dispatcher.kept.clear();
    h.drain();
    EXPECT_EQ(h.replies, std::vector<std::string>{receive(5, false, "command silent ended without a reply")});
}

TEST(Bridge, EventsReachOnlyListeningPages) {
    Harness h;
    EXPECT_FALSE(h.bridge.emit("tolvek://navigate", "\"diagnostics\""));
    h.send(1, "platform:event.listen", {{"event", "tolvek://navigate"}});
    h.send(2, "platform:event.listen", {{"event", "tolvek://confirm-stop"}});
    // An event that is not a string. It must not disturb the two listeners registered before it.
    h.send(3, "platform:event.listen", {{"event", 5}});
    h.scripts.clear();
    EXPECT_TRUE(h.bridge.emit("tolvek://navigate", "\"diagnostics\""));
    EXPECT_TRUE(h.bridge.emit("tolvek://confirm-stop", "null"));
    EXPECT_EQ(h.scripts, (std::vector<std::string>{event_script("tolvek://navigate", "\"diagnostics\""),
                                                   event_script("tolvek://confirm-stop", "null")}));
    // Listener 1 is the one for navigate: the first listen of a page is answered with 1, as the
    // permission matrix shows.
    h.send(4, "platform:event.unlisten", {{"event", "tolvek://navigate"}, {"id", 1}});
    EXPECT_FALSE(h.bridge.emit("tolvek://navigate", "\"diagnostics\""));
    // A new document starts with no listeners.
    h.bridge.on_page_load_started();
    // The listener for confirm-stop was not removed by hand, so this false comes from the page
    // load.
    EXPECT_FALSE(h.bridge.emit("tolvek://confirm-stop", "null"));
    // A foreign page never gets an event.
    h.send(5, "platform:event.listen", {{"event", "tolvek://navigate"}});
    h.uri = "https://127.0.0.1:9/";
    // The listener was registered after the page load and on the program's own page, so the
    // foreign address alone explains this false.
    EXPECT_FALSE(h.bridge.emit("tolvek://navigate", "\"diagnostics\""));
}

TEST(Bridge, EventScriptsCarryTextsAsAsciiStringLiterals) {
    // Hostile texts stay data: a JSON string literal, ASCII only (U+2028 and
    // U+2029 escaped), which the page parses as JSON.
    const std::string hostile = "\");alert(1);//</script><img src=x onerror=alert(2)>\u2028\u2029\xff";
    // The lone \xff is not valid UTF-8, which nlohmann's dump rejects with an exception by
    // default. The script has to come out regardless, and in printable ASCII.
    const std::string script = event_script(hostile, hostile);
    for (unsigned char c : script) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << script;
    EXPECT_NE(script.find("\\u2028"), std::string::npos);
    std::string s = event_script("a\"b", "1");
    EXPECT_EQ(s, R"(window.__TOLVEK_BRIDGE__.receiveEvent("a\"b", "1");)");
    // Cuts from the first quote up to the comma, which gives "a\"b" with its quotes. This works
    // because the text itself holds no comma followed by a space.
    std::string literal = s.substr(s.find('"'), s.find(", ") - s.find('"'));
    EXPECT_EQ(nlohmann::json::parse(literal).get<std::string>(), "a\"b");
}

TEST(Bridge, KeysAndPageScript) {
    auto a = make_bridge_key(), b = make_bridge_key();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 64u);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    std::string script = bridge_script(*a);
    // The key stands between plain single quotes in the script, which is why its alphabet matters.
    EXPECT_NE(script.find("const key = '" + *a + "';"), std::string::npos);
    EXPECT_NE(script.find("configurable: false"), std::string::npos);
    EXPECT_NE(script.find("writable: false"), std::string::npos);
    // Anything but lowercase hex never reaches the page's script.
    EXPECT_NE(bridge_script("x'; alert(1); '").find("const key = '';"), std::string::npos);
}

}  // namespace
}  // namespace tolvek::app
