// Which commands the page may send to the shell.
//
// The program's own commands (the dispatcher's) are open to the
// application's own pages and closed to every other page. Platform commands
// of the shell itself carry the prefix "platform:"; the page may call only
// those granted to its window, and the grant holds exactly the two the front
// end uses: listening for an event and no longer listening. Everything else
// is refused with "Command {name} not allowed by ACL" and does not run.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek::app {

inline constexpr std::string_view platform_command_prefix = "platform:";
inline constexpr std::string_view event_listen_command = "platform:event.listen";
inline constexpr std::string_view event_unlisten_command = "platform:event.unlisten";

bool is_platform_command(std::string_view name);

// Local: a page of the application's own origin. Remote: any other page.
enum class PageContext { local, remote };

// A window or web-view label pattern: "*" matches any run of characters,
// "?" one character, everything else itself.
class LabelPattern {
public:
    // None for an empty pattern or one with a character outside
    // [A-Za-z0-9_-*?./:].
    static std::optional<LabelPattern> compile(std::string_view text);
    bool matches(std::string_view label) const;
    const std::string& text() const noexcept { return text_; }

private:
    std::string text_;
};

struct CommandGrant {
    std::string command;
    LabelPattern window;
    std::optional<LabelPattern> webview;  // none: any web view
    PageContext context = PageContext::local;
};

struct PermissionAuthority {
    std::vector<CommandGrant> grants;
};

// The grant of this build: listen and unlisten, window "main", local pages.
// Fails with a text when a label pattern does not compile.
std::expected<PermissionAuthority, std::string> build_permission_authority();

struct Caller {
    std::string_view window_label;
    std::string_view webview_label;
    PageContext context = PageContext::remote;
};

// None when the command may run; otherwise the refusal text.
std::optional<std::string> check_command(const PermissionAuthority& authority, const Caller& caller,
                                         std::string_view command);

std::string acl_refusal_text(std::string_view command);

// The origin ("scheme://host[:port]", scheme and host in lower case) of an
// absolute URL; empty when the URL has no authority.
std::string url_origin(std::string_view url);

// Local when the page's origin is one of `own_origins`.
PageContext page_context(std::string_view page_url, std::span<const std::string_view> own_origins);

}  // namespace tolvek::app
