// The records of the fraud-proof queue file: one `Entry` per queued proof and
// the file's outer record `Saved`. Loading, saving, retrying and submitting
// belong to the agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace tolvek {

enum class EntryState : std::uint8_t { Pending, Submitted, Failed };

// "pending", "submitted" or "failed".
std::string_view entry_state_word(EntryState state) noexcept;

// Reads a JSON string naming the state, or an object whose only member is
// the word with the value null ({"failed": null}).
bool read_entry_state(json::Reader& r, EntryState& out);
void write_entry_state(json::Writer& w, const EntryState& state);

struct Entry {
    std::string verification_id;
    std::string task_id;
    std::string task;
    std::optional<std::string> package;
    std::string input_hash;
    std::string checker_output_hash;
    u128 created_ms = 0;
    EntryState state = EntryState::Pending;
    std::uint32_t attempts = 0;
    u128 next_ms = 0;
    std::optional<std::string> proof_id;
    std::optional<std::string> status;
    std::optional<std::string> code;
    std::optional<u128> done_ms;

    bool operator==(const Entry&) const = default;
};

// The queue file: format version (written as 1) and the entries.
struct Saved {
    std::uint32_t v = 1;
    std::vector<Entry> entries;

    bool operator==(const Saved&) const = default;
};

template <>
struct json::record<Entry> {
    static constexpr std::string_view name = "Entry";
    static constexpr auto members = std::to_array<json::Member<Entry>>({
        json::field<&Entry::verification_id>("verification_id"),
        json::field<&Entry::task_id>("task_id"),
        json::field<&Entry::task>("task"),
        json::field<&Entry::package>("package", json::Presence::Default),
        json::field<&Entry::input_hash>("input_hash"),
        json::field<&Entry::checker_output_hash>("checker_output_hash"),
        json::field<&Entry::created_ms>("created_ms"),
        json::custom_field<&Entry::state, read_entry_state, write_entry_state>("state"),
        json::field<&Entry::attempts>("attempts", json::Presence::Default),
        json::field<&Entry::next_ms>("next_ms", json::Presence::Default),
        json::field<&Entry::proof_id>("proof_id", json::Presence::Default),
        json::field<&Entry::status>("status", json::Presence::Default),
        json::field<&Entry::code>("code", json::Presence::Default),
        json::field<&Entry::done_ms>("done_ms", json::Presence::Default),
    });
};

template <>
struct json::record<Saved> {
    static constexpr std::string_view name = "Saved";
    static constexpr auto members = std::to_array<json::Member<Saved>>({
        json::field<&Saved::v>("v"),
        json::field<&Saved::entries>("entries"),
    });
};

// Reads the value of `entries`: a JSON array of entries.
bool read_entry_list(json::Reader& r, std::vector<Entry>& out);

// The queue file's pretty text.
std::string saved_queue_json(const Saved& saved);

}  // namespace tolvek
