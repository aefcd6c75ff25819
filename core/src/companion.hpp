// Links to pages of the companion web app, Tolvek App.
//
// `app_base_url` finds the web app's base URL (`TOLVEK_APP_URL` when it holds
// an acceptable URL, else the built-in default); `app_link` joins a page's
// path to it. Nothing here fails: an unusable override silently gives way to
// the default, and an unknown page gives none.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

// The built-in web-app base URL: https, a host, no port, path, query or
// fragment, no "/" at the end.
inline constexpr std::string_view default_app_url = "https://app.tolvek.net";

// The environment variable that overrides it.
inline constexpr const char* app_url_variable = "TOLVEK_APP_URL";

// The base URL from the process environment.
std::string app_base_url();
// The same with the environment injected: `lookup` gives a variable's raw
// value, or none when it is not set.
std::string app_base_url(const std::function<std::optional<std::string>(const char* name)>& lookup);

// The candidate's origin when it is acceptable (after trimming white space:
// https only, no user name or password, path "/" or none, no query, no
// fragment), written as "https://", the normalised host and ":" with the port
// only when it is not 443. Anything else, and no candidate, gives the
// built-in default.
std::string app_base_url_from(std::optional<std::string_view> candidate);

// The URL of a web-app page: the base URL followed by the page key's path.
// "machine" and "machine_rename" need a node id of 1 to 40 ASCII letters,
// digits or "-". An unknown key, or a node page without a fitting id, gives
// none. The base URL is joined as given.
std::optional<std::string> app_link(std::string_view base_url, std::string_view page_key,
                                    std::optional<std::string_view> node_id);

}  // namespace tolvek
