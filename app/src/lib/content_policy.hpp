// Content security policies of the application's pages.
//
// Every HTML page the shell serves carries the production policy as its
// "Content-Security-Policy" response header, with the script hashes of the
// embedded front end added to script-src. The page can load scripts, styles,
// images and fonts only from the application's own origin, runs no inline
// script, makes no network connection of its own (the command bridge uses
// the web view's script messages, not the network), embeds no object, sends
// no form, frames nothing and cannot be framed. HTML and script sinks (innerHTML,
// insertAdjacentHTML, script text, ...) accept no plain string, so no text
// from the gateway, an event or a release can ever be turned into markup.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek::app {

struct CspDirective {
    std::string name;
    std::vector<std::string> sources;
};

// An ordered list of directives, written "name src src; name src".
struct ContentPolicy {
    std::vector<CspDirective> directives;

    const CspDirective* find(std::string_view name) const;
    std::string text() const;
};

ContentPolicy production_policy();
// Served by the front end's development server while developing; the shell
// cannot set it on pages it does not serve.
ContentPolicy development_policy();

// The production policy with `script_hashes` and then `page_hashes` appended
// to script-src: the header of one HTML page.
std::string page_policy(const ContentPolicy& base, std::span<const std::string_view> script_hashes,
                        std::span<const std::string_view> page_hashes);

}  // namespace tolvek::app
