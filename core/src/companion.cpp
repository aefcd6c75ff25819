#include "companion.hpp"

#include <array>
#include <cstdlib>

#include "url.hpp"
#include "utf8_text.hpp"

namespace tolvek {

namespace {

// The web app's address is read by the URL parser of the gateway client, with
// one difference: a web-app host given in Unicode is taken in its ASCII form.

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The origin of an https URL that has nothing beyond its host and port, or
// none for any other text. The URL is read the way a web browser reads it.
std::optional<std::string> https_origin(std::string_view input) {
    auto url = url::parse(input, url::DomainNames::Idna);
    if (!url || url->scheme() != "https") return std::nullopt;
    if (!url->username().empty() || !url->password().empty()) return std::nullopt;
    if (url->path() != "/" || url->query() || url->fragment()) return std::nullopt;
    std::string origin = "https://" + url->host_for_url();
    if (auto port = url->port()) origin += ":" + std::to_string(*port);
    return origin;
}

bool fits_url_segment(std::string_view node_id) {
    if (node_id.empty() || node_id.size() > 40) return false;
    for (char c : node_id)
        if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '-') return false;
    return true;
}

struct Page {
    std::string_view key;
    std::string_view before_id;  // the whole path for pages without a node id
    std::string_view after_id;
    bool needs_node_id;
};

constexpr std::array<Page, 10> pages{{
    {"app", "", "", false},
    {"fleet_desk", "/fleet-desk", "", false},
    {"machine", "/fleet-desk/", "", true},
    {"machine_rename", "/fleet-desk/", "?rename=1", true},
    {"rewards", "/rewards", "", false},
    {"reward_history", "/rewards/history", "", false},
    {"disputes", "/fleet-desk/disputes", "", false},
    {"help_cases", "/help/cases", "", false},
    {"link_legacy", "/link-legacy", "", false},
    {"settings_alerts", "/settings", "", false},
}};

}  // namespace

std::string app_base_url_from(std::optional<std::string_view> candidate) {
    if (!candidate || !is_valid_utf8(*candidate)) return std::string(default_app_url);
    auto origin = https_origin(trim_unicode_whitespace(*candidate));
    return origin ? *origin : std::string(default_app_url);
}

std::string app_base_url(const std::function<std::optional<std::string>(const char* name)>& lookup) {
    std::optional<std::string> value = lookup(app_url_variable);
    // A value that is not valid UTF-8 counts as not set.
    if (!value || !is_valid_utf8(*value)) return app_base_url_from(default_app_url);
    return app_base_url_from(*value);
}

std::string app_base_url() {
    return app_base_url([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        return std::string(value);
    });
}

std::optional<std::string> app_link(std::string_view base_url, std::string_view page_key,
                                    std::optional<std::string_view> node_id) {
    for (const Page& page : pages) {
        if (page.key != page_key) continue;
        std::string url(base_url);
        url += page.before_id;
        if (page.needs_node_id) {
            if (!node_id || !fits_url_segment(*node_id)) return std::nullopt;
            url += *node_id;
            url += page.after_id;
        }
        return url;
    }
    return std::nullopt;
}

}  // namespace tolvek
