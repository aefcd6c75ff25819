/*
 * Converts the queue's records to and from JSON. A state is accepted as a plain word or as an
 * object keyed by that word, but written only as the plain word. The entry list and the whole file
 * go through the generic JSON functions, which follow the record tables and call back here for the
 * state.
 */
#include "fraud_proof_records.hpp"

namespace tolvek {

namespace {

// Indexed by the enum's value in both directions, so the order must match EntryState: index 1 is
// "submitted" and EntryState::Submitted. A new state needs its word here and in the error text
// below.
constexpr std::string_view state_words[] = {"pending", "submitted", "failed"};

bool state_from_word(json::Reader& r, const std::string& word, EntryState& out) {
    for (std::size_t i = 0; i < std::size(state_words); ++i) {
        if (word == state_words[i]) {
            out = static_cast<EntryState>(i);
            return true;
        }
    }
    return r.fail("unknown variant `" + word + "`, expected one of `pending`, `submitted`, `failed`");
}

}  // namespace

std::string_view entry_state_word(EntryState state) noexcept {
    return state_words[static_cast<std::size_t>(state)];
}

bool read_entry_state(json::Reader& r, EntryState& out) {
    char c;
    // Only peeks, so the string or object reader chosen next still finds its opening character.
    if (!r.peek_non_ws(c)) return r.fail_peek("EOF while parsing a value");
    if (c == '"') {
        std::string word;
        return r.read_string(word) && state_from_word(r, word, out);
    }
    if (c != '{') return r.fail_peek("expected value");
    // {"word": null}: the word as the only key, with null as its value.
    json::Reader::Form form;
    if (!r.open_record("enum EntryState", form)) return false;
    if (!r.peek_non_ws(c)) return r.fail_peek("EOF while parsing a value");
    if (c != '"') return r.fail_invalid_type("variant identifier");
    std::string word;
    if (!r.read_string(word) || !state_from_word(r, word, out) || !r.colon()) return false;
    bool is_null = false;
    if (!r.take_null(is_null)) return false;
    if (!is_null) return r.fail_invalid_type("unit variant");
    // A failure ends the whole document, so the open nesting level needs no
    // closing on the way out.
    if (!r.peek_non_ws(c)) return r.fail_peek("EOF while parsing an object");
    // Only the closing brace may follow the null, so an object with a second member is refused
    // here.
    if (c != '}') return r.fail_peek("expected value");
    return r.close_record(form);
}

void write_entry_state(json::Writer& w, const EntryState& state) { w.string(entry_state_word(state)); }

bool read_entry_list(json::Reader& r, std::vector<Entry>& out) { return json::read_value(r, out); }

std::string saved_queue_json(const Saved& saved) { return json::to_pretty(saved); }

}  // namespace tolvek
