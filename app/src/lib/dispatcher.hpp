// The program's side of the command bridge: how one call from the page
// reaches a command and how its reply goes back.
//
// The bridge (bridge.hpp) checks the bridge key, the page's origin and the
// permissions, then hands every call for a program command to the
// `CommandDispatcher`. The dispatcher either takes the call (returns true)
// and answers it exactly once through its `ReplyChannel`, now or later from
// any thread, or leaves it untouched (returns false); the bridge then answers
// "Command {name} not found".
//
// A reply is a JSON value written by the command (compact text) or an error
// text, which the page receives as the rejection of its call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tolvek::app {

struct CommandReply {
    bool ok = false;
    std::string body;  // ok: the JSON text of the value; otherwise the error text

    static CommandReply value(std::string json_text) { return {true, std::move(json_text)}; }
    static CommandReply null() { return {true, "null"}; }
    static CommandReply error(std::string text) { return {false, std::move(text)}; }
    bool operator==(const CommandReply&) const = default;
};

// Answers one call exactly once. Move-only; `send` may be called from any
// thread. A channel destroyed without an answer answers with
// "command {name} ended without a reply", so the page's call never hangs.
class ReplyChannel {
public:
    using Sink = std::function<void(CommandReply)>;

    ReplyChannel() = default;
    ReplyChannel(std::string command, Sink sink);
    // The moved-from channel is left without a sink (a moved-from
    // std::function need not be empty), so it never answers.
    ReplyChannel(ReplyChannel&& other) noexcept;
    ReplyChannel& operator=(ReplyChannel&& other) noexcept;
    ReplyChannel(const ReplyChannel&) = delete;
    ReplyChannel& operator=(const ReplyChannel&) = delete;
    ~ReplyChannel();

    // False when the channel was answered already (or is empty).
    bool send(CommandReply reply);
    bool answered() const noexcept { return !sink_; }

private:
    std::string command_;
    Sink sink_;
};

struct CommandCall {
    std::string name;  // exactly as the page sent it
    std::string args;  // the argument value as JSON text ("{}" when the page sent none)
    ReplyChannel reply;
};

class CommandDispatcher {
public:
    virtual ~CommandDispatcher() = default;
    // True: the call is taken and will be answered. False: unknown name, the
    // call is left untouched.
    virtual bool dispatch(CommandCall& call) = 0;
};

}  // namespace tolvek::app
