/*
 * Holds the page policies as ordered directive lists and writes them out as header text.
 * `page_policy` copies a base policy, adds hashes to its script sources and returns the text, so
 * the base itself is never changed.
 */
#include "content_policy.hpp"

namespace tolvek::app {

// The pointer refers into `directives` and is valid only until that list changes; an unknown name
// gives null.
const CspDirective* ContentPolicy::find(std::string_view name) const {
    for (const auto& directive : directives)
        if (directive.name == name) return &directive;
    return nullptr;
}

std::string ContentPolicy::text() const {
    std::string out;
    for (const auto& directive : directives) {
        // The separator goes between directives only: two of them give "default-src 'self';
        // img-src 'self'".
        if (!out.empty()) out += "; ";
        out += directive.name;
        for (const auto& source : directive.sources) {
            out += ' ';
            out += source;
        }
    }
    return out;
}

// The single quotes belong to the policy syntax; without them self would be read as a host name.
ContentPolicy production_policy() {
    return ContentPolicy{{
        {"default-src", {"'self'"}},
        {"script-src", {"'self'"}},
        {"style-src", {"'self'"}},
        {"img-src", {"'self'"}},
        // The bridge travels over the web view's script messages: the page
        // needs no connection at all, to the gateway or anywhere else.
        {"connect-src", {"'none'"}},
        {"object-src", {"'none'"}},
        {"base-uri", {"'none'"}},
        {"form-action", {"'none'"}},
        {"frame-ancestors", {"'none'"}},
        // Nothing is framed, the page itself included.
        {"frame-src", {"'none'"}},
        {"require-trusted-types-for", {"'script'"}},
        {"trusted-types", {"'none'"}},
    }};
}

ContentPolicy development_policy() {
    return ContentPolicy{{
        {"default-src", {"'self'"}},
        {"script-src", {"'self'"}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"img-src", {"'self'"}},
        // The development server's module requests and live-reload socket.
        {"connect-src", {"'self'", "ws://127.0.0.1:1420"}},
        {"object-src", {"'none'"}},
        {"base-uri", {"'none'"}},
    }};
}

std::string page_policy(const ContentPolicy& base, std::span<const std::string_view> script_hashes,
                        std::span<const std::string_view> page_hashes) {
    ContentPolicy policy = base;
    for (auto& directive : policy.directives) {
        // Hashes go only to an existing script-src; a base without one is written unchanged.
        // Sources are written verbatim, so each hash must arrive already in its quoted form.
        if (directive.name != "script-src") continue;
        for (auto hash : script_hashes) directive.sources.emplace_back(hash);
        for (auto hash : page_hashes) directive.sources.emplace_back(hash);
    }
    return policy.text();
}

}  // namespace tolvek::app
