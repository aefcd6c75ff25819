/*
 * Assembles the application's fixed description from build constants and checks the ones that can
 * fail to parse. build_app_context runs its checks first (version text, development server origin,
 * command permissions) and fills the context only once they pass, so a caller gets a complete
 * context or one error text. The version parser peels the optional suffixes off the text before it
 * splits the three numbers. The context keeps a view of the version text and a pointer to the
 * asset table, so both must outlive it.
 */
#include "app_context.hpp"

#include <charconv>

#include "key_store.hpp"
#include "window_icon.hpp"

namespace tolvek::app {

namespace {

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated identifiers, none empty; numeric ones without leading zeros
// when `numeric_rule` is set.
bool valid_identifiers(std::string_view text, bool numeric_rule) {
    if (text.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        auto dot = text.find('.', start);
        std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty()) return false;
        bool digits = true;
        for (char c : part) {
            if (!is_identifier_char(c)) return false;
            digits = digits && c >= '0' && c <= '9';
        }
        // The rule concerns identifiers made only of digits: "0" and "01a" pass, "01" is refused.
        // Build metadata is checked without it, so "+001" is accepted.
        if (numeric_rule && digits && part.size() > 1 && part[0] == '0') return false;
        if (dot == std::string_view::npos) return true;
        // After a trailing dot this equals the text's size: for "rc." it becomes 3, substr gives
        // an empty part, and the next turn refuses the text.
        start = dot + 1;
    }
}

bool parse_number(std::string_view text, std::uint64_t& out) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    // The digits are already checked, so what can still fail here is overflow:
    // 18446744073709551615 fits, one more is refused.
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && ptr == text.data() + text.size();
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    SemanticVersion version;
    // The build part must be cut off first because it may itself contain "-": "1.0.0+a-b" has the
    // build "a-b" and no pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        version.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(version.build, false)) return std::nullopt;
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(text.substr(dash + 1));
        if (!valid_identifiers(version.pre_release, true)) return std::nullopt;
        text = text.substr(0, dash);
    }
    auto first = text.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    auto second = text.find('.', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    if (!parse_number(text.substr(0, first), version.major) ||
        !parse_number(text.substr(first + 1, second - first - 1), version.minor) ||
        !parse_number(text.substr(second + 1), version.patch))
        return std::nullopt;
    return version;
}

WindowIcon default_window_icon() {
    // The span does not own the pixels, so the storage behind window_icon_rgba() has to outlive
    // every copy of the icon.
    return WindowIcon{window_icon_size, window_icon_size, window_icon_rgba()};
}

std::expected<AppContext, std::string> build_app_context(const AssetTable& assets, std::string_view version_text) {
    auto version = parse_semantic_version(version_text);
    if (!version) return std::unexpected("the version `" + std::string(version_text) + "` is not a semantic version");
    if (dev_server_build && url_origin(dev_server_url) != dev_server_origin)
        return std::unexpected("the development server URL `" + std::string(dev_server_url) + "` does not parse");
    auto permissions = build_permission_authority();
    if (!permissions) return std::unexpected(permissions.error());

    AppContext context;
    context.identity = AppIdentity{"Tolvek Node", version_text, tolvek::application_id};
    context.main_window = MainWindowSettings{
        .label = "main",
        .title = "Tolvek Node",
        .size = {1280, 820},
        .min_size = {960, 600},
        .centred = true,
        .visible_at_start = false,
        .resizable = true,
        .decorations = true,
    };
    context.production_policy = production_policy();
    context.development_policy = development_policy();
    context.dev_server = dev_server_build;
    context.page_url = dev_server_build ? dev_server_url : app_start_url;
    context.package = PackageRecord{
        .name = "Tolvek Node",
        .version = *version,
        .authors = "",
        .description = "Tolvek Node bản desktop: Provider & Checker · không giữ ví (ADR-0007)",
        .package_name = "tolvek-node-app",
    };
    context.icon = default_window_icon();
    context.permissions = std::move(*permissions);
    context.assets = &assets;
    return context;
}

std::expected<AppContext, std::string> build_app_context() {
    return build_app_context(embedded_assets(), TOLVEK_VERSION);
}

}  // namespace tolvek::app
