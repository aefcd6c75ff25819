/*
 * Reads and writes the server's verdict on a benchmark as JSON, and writes saved benchmarks. A
 * verdict is a state word plus one member that depends on it, and it is accepted as an object or
 * as a sequence. Both forms reduce the input to a variant number and one buffered value, which
 * `make_verdict` turns into the result. The variant number ties everything together: it indexes
 * the word tables, picks the member's name and matches the position of the alternative in
 * `ServerVerdict`.
 */
#include "bench_records.hpp"

#include <array>

namespace tolvek {

namespace {

// The order is fixed by use: `write_value` indexes this table with the variant's `index()`, and
// the reader treats position 0 as the one with a `reason`. A new state must take the same place in
// both tables and in the variant.
constexpr std::array<std::string_view, 3> verdict_words = {"pending", "verified", "mismatch"};
constexpr std::array<std::string_view, 3> verdict_variant_names = {
    "struct variant ServerVerdict::Pending with 1 element",
    "struct variant ServerVerdict::Verified with 1 element",
    "struct variant ServerVerdict::Mismatch with 1 element",
};
constexpr std::string_view verdict_name = "internally tagged enum ServerVerdict";

// How the reader's messages describe a value that was read into a tree.
std::string describe(const nlohmann::json& value) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
        case T::null: return "null";
        case T::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        // The JSON library stores parsed integers without a minus sign as unsigned and negative
        // ones as signed, so each needs its own getter to keep its full range.
        case T::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case T::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case T::number_float: return "floating point `" + json::describe_float(value.get<double>()) + "`";
        case T::string: {
            std::string out = "string \"";
            for (char c : value.get_ref<const std::string&>()) {
                // Only quotes, backslashes and newlines are escaped, so a"b is shown as "a\"b";
                // other control characters pass through as they are.
                if (c == '"' || c == '\\') out += '\\';
                if (c == '\n') out += "\\n";
                else out += c;
            }
            return out + "\"";
        }
        case T::array: return "sequence";
        default: return "map";
    }
}

// Reads one buffered member value of the verdict's variant: `reason` (a text)
// or `tier` (an optional text). Gives the failure message, or empty.
std::string take_text(const nlohmann::json& value, bool optional, std::optional<std::string>& out) {
    if (value.is_string()) {
        out = value.get<std::string>();
        return {};
    }
    // Null counts as no text only for an optional member; for a required one it falls through to
    // the type error.
    if (optional && value.is_null()) {
        out.reset();
        return {};
    }
    return "invalid type: " + describe(value) + ", expected a string";
}

// Builds the variant from its one member; gives the failure message, or empty.
std::string make_verdict(std::size_t variant, const std::optional<nlohmann::json>& member, ServerVerdict& out) {
    std::optional<std::string> text;
    // Variant 0 is `Pending`, whose `reason` must be there. For the other two, a missing `tier`
    // and a null one give the same empty value.
    if (variant == 0) {
        if (!member) return "missing field `reason`";
        if (auto error = take_text(*member, false, text); !error.empty()) return error;
        out.value = ServerVerdict::Pending{*text};
        return {};
    }
    if (member) {
        if (auto error = take_text(*member, true, text); !error.empty()) return error;
    }
    if (variant == 1) out.value = ServerVerdict::Verified{text};
    else out.value = ServerVerdict::Mismatch{text};
    return {};
}

}  // namespace

bool read_verdict_state(json::Reader& r, std::size_t& variant) {
    char c;
    if (!r.peek_non_ws(c)) return r.fail_peek("EOF while parsing a value");
    if (c != '"') return r.fail_invalid_type("variant identifier");
    std::string word;
    if (!r.read_string(word)) return false;
    for (std::size_t i = 0; i < verdict_words.size(); ++i) {
        // The match is exact, so "Pending" is an unknown variant. `variant` is set only on a
        // match.
        if (word == verdict_words[i]) {
            variant = i;
            return true;
        }
    }
    return r.fail("unknown variant `" + word + "`, expected one of `pending`, `verified`, `mismatch`");
}

bool read_server_verdict(json::Reader& r, ServerVerdict& out) {
    json::Reader::Form form;
    if (!r.open_record(verdict_name, form)) return false;
    std::optional<std::size_t> variant;
    // The result is built here and moved to `out` after the record has closed, so a failed read
    // leaves the caller's value as it was.
    ServerVerdict value;

    if (form == json::Reader::Form::Object) {
        // "state" may stand anywhere: every other member is kept until the
        // object ends, then read as the variant's record.
        std::vector<std::pair<std::string, nlohmann::json>> buffered;
        std::string key;
        for (;;) {
            bool done = false;
            if (!r.next_key(key, done)) return false;
            if (done) break;
            if (key == "state") {
                // The repeat is refused on its key alone, before its value is read.
                if (variant) return r.fail("duplicate field `state`");
                std::size_t v = 0;
                if (!r.colon() || !read_verdict_state(r, v)) return false;
                variant = v;
                continue;
            }
            // Members with other names are read as well, since their values must be consumed to
            // reach the next key. The search below then passes over them without an error.
            nlohmann::json item;
            if (!r.colon() || !r.read_any(item)) return false;
            buffered.emplace_back(key, std::move(item));
        }
        if (!variant) {
            r.fail_record("missing field `state`");
            return r.close_record(form);
        }
        // For {"tier":"gold","state":"verified"} the tier is buffered first, the state gives
        // variant 1, and "tier" is then looked up. A `reason` beside that state would be ignored.
        const std::string_view member_name = *variant == 0 ? "reason" : "tier";
        std::optional<nlohmann::json> member;
        for (auto& [name, item] : buffered) {
            if (name != member_name) continue;
            if (member) {
                r.fail_record("duplicate field `" + std::string(member_name) + "`");
                return r.close_record(form);
            }
            // A wrong type is refused at once, before any later repeat.
            std::optional<std::string> probe;
            // The text in `probe` is thrown away, as `make_verdict` reads the member again. For a
            // pending verdict with `reason` given as 1 and then as "x", the message is about the
            // integer, not the duplicate.
            if (auto error = take_text(item, *variant != 0, probe); !error.empty()) {
                r.fail_record(error);
                return r.close_record(form);
            }
            member = std::move(item);
        }
        if (auto error = make_verdict(*variant, member, value); !error.empty()) {
            r.fail_record(error);
            return r.close_record(form);
        }
    } else {
        bool present = false;
        if (!r.next_element(present)) return false;
        if (!present) {
            r.fail_record("missing field `state`");
            return r.close_record(form);
        }
        // In a sequence the state must come first, because nothing but its position marks it.
        std::size_t v = 0;
        if (!read_verdict_state(r, v)) return false;
        variant = v;
        // All remaining elements are read before judging them, so that the message can give their
        // number.
        std::vector<nlohmann::json> rest;
        for (;;) {
            if (!r.next_element(present)) return false;
            if (!present) break;
            nlohmann::json item;
            if (!r.read_any(item)) return false;
            rest.push_back(std::move(item));
        }
        std::string error;
        // Unlike the object form, a sequence cannot leave the tier out: ["verified"] fails with
        // length 0, while ["verified", null] is a verdict without a tier.
        if (rest.empty()) {
            error = "invalid length 0, expected " + std::string(verdict_variant_names[v]);
        } else if (rest.size() > 1) {
            error = "invalid length " + std::to_string(rest.size()) + ", expected 1 element in sequence";
        } else {
            error = make_verdict(v, rest.front(), value);
        }
        if (!error.empty()) {
            r.fail_record(error);
            return r.close_record(form);
        }
    }
    if (!r.close_record(form)) return false;
    out = std::move(value);
    return true;
}

void json_pretty_cores_field(json::Writer& w, std::uint64_t cores) {
    w.key("cores");
    w.unsigned_number(cores);
}

namespace json {
void write_value(Writer& w, const ServerVerdict& v) {
    w.begin_object();
    w.key("state");
    w.string(verdict_words[v.value.index()]);
    if (const auto* pending = std::get_if<ServerVerdict::Pending>(&v.value)) {
        w.key("reason");
        w.string(pending->reason);
    } else {
        // The index must be tested first, since `std::get` throws when asked for an alternative
        // that is not held.
        const auto& tier = v.value.index() == 1 ? std::get<ServerVerdict::Verified>(v.value).tier
                                                : std::get<ServerVerdict::Mismatch>(v.value).tier;
        w.key("tier");
        // A missing tier is written as null and not left out; `take_text` reads that null back as
        // no tier.
        if (tier) w.string(*tier);
        else w.null();
    }
    w.end_object();
}
}  // namespace json

void write_saved_bench(const SavedBench& saved, json::Writer& w) { json::write_value(w, saved); }

std::string saved_bench_json(const SavedBench& saved) { return json::to_pretty(saved); }

}  // namespace tolvek
