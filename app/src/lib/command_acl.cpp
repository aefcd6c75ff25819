/*
 * Decides whether a command may run, from the page's address and the caller's labels.
 * `page_context` reduces the address to an origin and compares it with the application's own;
 * `check_command` combines that result with the grants of `build_permission_authority`. Anything
 * not expressly matched ends in a refusal text, and an address without a usable origin counts as
 * remote.
 */
#include "command_acl.hpp"

#include <algorithm>

namespace tolvek::app {

bool is_platform_command(std::string_view name) { return name.starts_with(platform_command_prefix); }

std::optional<LabelPattern> LabelPattern::compile(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        // Other characters are refused here, so a mistyped pattern fails when it is built rather
        // than silently matching nothing.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                  c == '*' || c == '?' || c == '.' || c == '/' || c == ':';
        if (!ok) return std::nullopt;
    }
    LabelPattern pattern;
    pattern.text_ = std::string(text);
    return pattern;
}

// Works in place, without recursion. With `*in` and `iin`, the star first takes nothing and `i`
// matches; `n` then fails against the second `i`, so the star takes one character and the rest
// matches.
bool LabelPattern::matches(std::string_view label) const {
    // Iterative glob match with one back-tracking point per "*".
    std::size_t p = 0, s = 0, star = std::string::npos, mark = 0;
    const std::string& pat = text_;
    while (s < label.size()) {
        if (p < pat.size() && (pat[p] == '?' || pat[p] == label[s])) {
            ++p;
            ++s;
        } else if (p < pat.size() && pat[p] == '*') {
            // Remembers the star and tries it with no characters first.
            star = p++;
            mark = s;
        } else if (star != std::string::npos) {
            // Gives the last star one more character and retries the pattern right after it.
            p = star + 1;
            s = ++mark;
        } else {
            return false;
        }
    }
    while (p < pat.size() && pat[p] == '*') ++p;
    // Leftover stars may stand for nothing, so `main*` matches `main`; other leftovers mean that
    // the label was too short.
    return p == pat.size();
}

std::expected<PermissionAuthority, std::string> build_permission_authority() {
    constexpr std::string_view window_pattern = "main";
    auto window = LabelPattern::compile(window_pattern);
    if (!window) return std::unexpected("window label pattern `" + std::string(window_pattern) + "` does not compile");
    PermissionAuthority authority;
    for (auto command : {event_listen_command, event_unlisten_command})
        authority.grants.push_back(CommandGrant{std::string(command), *window, std::nullopt, PageContext::local});
    return authority;
}

std::string acl_refusal_text(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

std::optional<std::string> check_command(const PermissionAuthority& authority, const Caller& caller,
                                         std::string_view command) {
    // The program's own commands need no grant on the application's pages.
    if (!is_platform_command(command) && caller.context == PageContext::local) return std::nullopt;
    // One matching grant is enough. The program's own commands also get here from a remote page,
    // and are refused unless a grant names them for that context.
    for (const auto& grant : authority.grants) {
        if (grant.command != command || grant.context != caller.context) continue;
        if (!grant.window.matches(caller.window_label)) continue;
        // A grant without a web-view pattern skips this test.
        if (grant.webview && !grant.webview->matches(caller.webview_label)) continue;
        return std::nullopt;
    }
    return acl_refusal_text(command);
}

std::string url_origin(std::string_view url) {
    auto colon = url.find("://");
    // Without "://", or with nothing before it, there is no origin.
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string_view scheme = url.substr(0, colon);
    std::string_view rest = url.substr(colon + 3);
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    // User information before an "@" is refused outright rather than stripped.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return {};
    auto lower = [](std::string_view text) {
        std::string out(text);
        // Lowers ASCII letters without regard to the locale.
        std::ranges::transform(out, out.begin(), [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
        return out;
    };
    return lower(scheme) + "://" + lower(authority);
}

PageContext page_context(std::string_view page_url, std::span<const std::string_view> own_origins) {
    std::string origin = url_origin(page_url);
    // Returns before the comparison, so an empty entry in `own_origins` cannot make such a page
    // local.
    if (origin.empty()) return PageContext::remote;
    for (auto own : own_origins)
        if (origin == own) return PageContext::local;
    // The comparison is exact: `own_origins` must hold lower-case origins without a trailing
    // slash, or their pages count as remote.
    return PageContext::remote;
}

}  // namespace tolvek::app
