// Reading a command's arguments from the page.
//
// The page sends one JSON object whose keys are camelCase. Each argument is
// looked up by its exact key (a repeated key keeps its last value) and read
// strictly: text arguments take only a JSON string, flags only true or false,
// counts only a non-negative integer that fits (no fraction, no exponent).
// Keys a command does not read are ignored.
//
// A refused argument gives the text the page receives:
//   "invalid args `{key}` for command `{command}`: {reason}"
// where the reason is "command {command} missing required key {key}" for an
// absent key (or arguments that are not a JSON object), and the JSON
// reader's message (without its position) for a value of the wrong kind or
// out of range. Nothing here has an effect, so a command that reads all its
// arguments before it acts leaves every state untouched on a refusal.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek::app {

class CommandArgs {
public:
    // `args_json` is the argument value as the page sent it; anything but a
    // well-formed JSON object counts as an object without keys.
    CommandArgs(std::string_view command, std::string_view args_json);

    std::expected<std::string, std::string> text(std::string_view key) const;
    std::expected<bool, std::string> flag(std::string_view key) const;
    // Absent or null: false; otherwise true or false.
    std::expected<bool, std::string> optional_flag(std::string_view key) const;
    std::expected<std::uint32_t, std::string> u32(std::string_view key) const;
    std::expected<std::uint64_t, std::string> u64(std::string_view key) const;
    // Absent or null: none; otherwise an unsigned 32-bit integer.
    std::expected<std::optional<std::uint32_t>, std::string> optional_u32(std::string_view key) const;

    bool is_object() const noexcept { return object_; }

private:
    // The raw JSON text of the key's value, or the missing-key refusal.
    std::expected<std::string_view, std::string> raw(std::string_view key) const;
    std::string refusal(std::string_view key, std::string_view reason) const;
    // Reads a present key's value with `read`, or refuses it.
    template <class T, class Read>
    std::expected<T, std::string> required(std::string_view key, Read read) const;

    std::string command_;
    std::string document_;
    bool object_ = false;
    std::map<std::string, std::string_view, std::less<>> values_;
};

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

}  // namespace tolvek::app
