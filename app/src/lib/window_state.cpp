/*
 * Stores the main window's state as a small JSON object and reads it back, strictly. Saving turns
 * the state into text and hands it to the state file writer; loading reads the text and passes it
 * to the parser, which yields either a complete state or none. The folder lookup and the first-run
 * test stand apart from both and help the caller decide where the file lies and whether one
 * exists.
 */
#include "window_state.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "state_file.hpp"

namespace tolvek::app {

namespace {

// The JSON integer member `name` when it lies in [low, high].
template <class T>
std::optional<T> integer_member(const nlohmann::json& doc, const char* name, std::int64_t low, std::int64_t high) {
    auto it = doc.find(name);
    // Numbers written with a fraction, such as 800.0, are not integers to the JSON library and are
    // refused.
    if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
    std::int64_t value = 0;
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        // Compared while still unsigned, because a value above the signed 64-bit range would turn
        // negative in the cast and could pass as a small number. The bound high must not be
        // negative for this.
        if (u > static_cast<std::uint64_t>(high)) return std::nullopt;
        value = static_cast<std::int64_t>(u);
    } else {
        value = it->get<std::int64_t>();
    }
    if (value < low || value > high) return std::nullopt;
    return static_cast<T>(value);
}

}  // namespace

std::optional<std::filesystem::path> app_config_dir(std::string_view identifier, const Environment& env) {
    if (auto xdg = env.get("XDG_CONFIG_HOME"); xdg && !xdg->empty())
        return std::filesystem::path(*xdg) / std::string(identifier);
    if (auto home = env.get("HOME"); home && !home->empty())
        return std::filesystem::path(*home) / ".config" / std::string(identifier);
    return std::nullopt;
}

std::string window_state_json(const SavedWindowState& state) {
    // The library's default object sorts its keys, so the text does not follow the order given
    // here.
    nlohmann::json doc = {{"x", state.x},
                          {"y", state.y},
                          {"width", state.width},
                          {"height", state.height},
                          {"maximized", state.maximized}};
    return doc.dump() + "\n";
}

std::optional<SavedWindowState> parse_window_state(std::string_view text) {
    // With exceptions turned off, malformed text comes back as a discarded value, which the next
    // line tests.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    constexpr std::int64_t i32_min = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t i32_max = std::numeric_limits<std::int32_t>::max();
    constexpr std::int64_t u32_max = std::numeric_limits<std::uint32_t>::max();
    auto x = integer_member<std::int32_t>(doc, "x", i32_min, i32_max);
    auto y = integer_member<std::int32_t>(doc, "y", i32_min, i32_max);
    auto width = integer_member<std::uint32_t>(doc, "width", 1, u32_max);
    auto height = integer_member<std::uint32_t>(doc, "height", 1, u32_max);
    auto maximized = doc.find("maximized");
    // One missing or unfit member rejects the whole state, so a width of 0 also drops a good
    // position.
    if (!x || !y || !width || !height || maximized == doc.end() || !maximized->is_boolean()) return std::nullopt;
    return SavedWindowState{*x, *y, *width, *height, maximized->get<bool>()};
}

bool window_first_run(const std::optional<std::filesystem::path>& window_state_file) {
    if (!window_state_file) return true;
    std::error_code ec;
    const auto status = std::filesystem::status(*window_state_file, ec);
    // An error other than a missing file, such as a folder that may not be searched, counts as a
    // first run too. The file's contents play no part.
    return static_cast<bool>(ec) || !std::filesystem::exists(status);
}

std::optional<SavedWindowState> load_window_state(const std::filesystem::path& file) {
    auto text = read_state_file(file, 64 * 1024);
    // Two layers are tested: the read may have failed, or it may have succeeded without giving any
    // text. The caller cannot tell these apart from text that does not parse.
    if (!text || !*text) return std::nullopt;
    return parse_window_state(**text);
}

std::expected<void, std::error_code> save_window_state(const std::filesystem::path& file,
                                                       const SavedWindowState& state) {
    return write_state_file(file, window_state_json(state));
}

}  // namespace tolvek::app
