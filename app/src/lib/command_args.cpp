/*
 * Splits a command's JSON object once, in the constructor, into one raw text slice per top-level
 * key, and converts a slice to a type only when a getter asks for it. Each getter runs a fresh
 * reader over its slice and turns a failure into the refusal text. The slices are views into the
 * stored document text, so that text must stay unchanged for as long as they are used.
 */
#include "command_args.hpp"


#include "json.hpp"

namespace tolvek::app {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
    std::string text = "invalid args `";
    text.append(key).append("` for command `").append(command).append("`: ").append(reason);
    return text;
}

CommandArgs::CommandArgs(std::string_view command, std::string_view args_json)
    : command_(command), document_(args_json) {
    json::Reader reader(document_);
    json::Reader::Form form{};
    char first = 0;
    if (!reader.peek_non_ws(first) || first != '{' || !reader.open_record("a map", form)) return;
    // Collected locally and moved into the member only after the whole object has been read, so an
    // early return leaves no keys behind and `object_` false.
    std::map<std::string, std::string_view, std::less<>> values;
    for (;;) {
        std::string key;
        bool done = false;
        if (!reader.next_key(key, done)) return;
        if (done) break;
        if (!reader.colon()) return;
        char next = 0;
        if (!reader.peek_non_ws(next)) return;
        std::size_t begin = reader.index();
        if (!reader.skip_value()) return;
        // Assignment replaces an earlier slice: {"a":1,"a":2} leaves "2" under a.
        values[std::move(key)] = std::string_view(document_).substr(begin, reader.index() - begin);
    }
    if (!reader.close_record(form) || !reader.finish()) return;
    object_ = true;
    values_ = std::move(values);
}

std::string CommandArgs::refusal(std::string_view key, std::string_view reason) const {
    return invalid_args_text(key, command_, reason);
}

std::expected<std::string_view, std::string> CommandArgs::raw(std::string_view key) const {
    auto it = values_.find(key);
    // The command is named twice in the result: key k of command c gives "invalid args `k` for
    // command `c`: command c missing required key k".
    if (it == values_.end())
        return std::unexpected(refusal(key, "command " + command_ + " missing required key " + std::string(key)));
    return it->second;
}

namespace {

// Reads one value of the raw text with the reader's strict rules.
template <class T, class Read>
std::expected<T, std::string> read_raw(std::string_view raw, Read read) {
    json::Reader reader(raw);
    T value{};
    // Finishing after the read makes the value fill the whole slice; either failure reports the
    // reader's message.
    if (!read(reader, value) || !reader.finish()) return std::unexpected(reader.error().message);
    return value;
}

}  // namespace

template <class T, class Read>
std::expected<T, std::string> CommandArgs::required(std::string_view key, Read read) const {
    auto raw_value = raw(key);
    // This error is already the full refusal, so it passes on unchanged; the one from `read_raw`
    // below is a bare reason and still needs the prefix.
    if (!raw_value) return std::unexpected(std::move(raw_value.error()));
    auto value = read_raw<T>(*raw_value, read);
    if (!value) return std::unexpected(refusal(key, value.error()));
    return std::move(*value);
}

std::expected<std::string, std::string> CommandArgs::text(std::string_view key) const {
    return required<std::string>(key, [](json::Reader& r, std::string& v) { return r.read_string(v); });
}

std::expected<bool, std::string> CommandArgs::flag(std::string_view key) const {
    return required<bool>(key, [](json::Reader& r, bool& v) { return r.read_bool(v); });
}

std::expected<bool, std::string> CommandArgs::optional_flag(std::string_view key) const {
    // Looks in the map directly because `raw` would turn an absent key into an error.
    auto it = values_.find(key);
    if (it == values_.end()) return false;
    auto value = read_raw<bool>(it->second, [](json::Reader& r, bool& v) {
        bool is_null = false;
        if (!r.take_null(is_null)) return false;
        // On null the value keeps its initial false; otherwise only a boolean is accepted.
        return is_null || r.read_bool(v);
    });
    if (!value) return std::unexpected(refusal(key, value.error()));
    return *value;
}

std::expected<std::uint32_t, std::string> CommandArgs::u32(std::string_view key) const {
    return required<std::uint32_t>(key, [](json::Reader& r, std::uint32_t& v) { return r.read_u32(v); });
}

std::expected<std::uint64_t, std::string> CommandArgs::u64(std::string_view key) const {
    return required<std::uint64_t>(key, [](json::Reader& r, std::uint64_t& v) { return r.read_u64(v); });
}

std::expected<std::optional<std::uint32_t>, std::string> CommandArgs::optional_u32(std::string_view key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::optional<std::uint32_t>{};
    auto value = read_raw<std::optional<std::uint32_t>>(it->second, [](json::Reader& r, std::optional<std::uint32_t>& v) {
        bool is_null = false;
        if (!r.take_null(is_null)) return false;
        // Succeeds with `v` still empty, which tells null apart from a number such as 0.
        if (is_null) return true;
        std::uint32_t n = 0;
        if (!r.read_u32(n)) return false;
        v = n;
        return true;
    });
    if (!value) return std::unexpected(refusal(key, value.error()));
    return *value;
}

}  // namespace tolvek::app
