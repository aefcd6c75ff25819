/*
 * Keeps a call's reply to a single answer by treating a non-empty sink as "still unanswered":
 * sending or moving empties it, and destruction or assignment over it answers with an error first.
 */
#include "dispatcher.hpp"

#include <utility>

namespace tolvek::app {

ReplyChannel::ReplyChannel(std::string command, Sink sink) : command_(std::move(command)), sink_(std::move(sink)) {}

ReplyChannel::ReplyChannel(ReplyChannel&& other) noexcept
    : command_(std::move(other.command_)), sink_(std::exchange(other.sink_, nullptr)) {}

ReplyChannel& ReplyChannel::operator=(ReplyChannel&& other) noexcept {
    if (this != &other) {
        if (sink_) send(CommandReply::error("command " + command_ + " ended without a reply"));
        command_ = std::move(other.command_);
        sink_ = std::exchange(other.sink_, nullptr);
    }
    return *this;
}

ReplyChannel::~ReplyChannel() {
    if (sink_) send(CommandReply::error("command " + command_ + " ended without a reply"));
}

bool ReplyChannel::send(CommandReply reply) {
    if (!sink_) return false;
    // Emptied before the call, so a nested `send` from within the sink returns false.
    Sink sink = std::exchange(sink_, nullptr);
    sink(std::move(reply));
    return true;
}

}  // namespace tolvek::app
