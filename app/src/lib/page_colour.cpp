/*
 * Turns the desktop's dark preference and its theme name into one yes or no; either alone is
 * enough for dark.
 */
#include "page_colour.hpp"

namespace tolvek::app {

namespace {

bool names_dark(std::string_view theme) {
    const auto colon = theme.rfind(':');
    // "Adwaita:dark" matches on the part after the last colon; otherwise the part before that
    // colon is judged again.
    if (colon != std::string_view::npos) return theme.substr(colon + 1) == "dark" || names_dark(theme.substr(0, colon));
    return theme.ends_with("-dark");
}

}  // namespace

bool desktop_prefers_dark(bool prefer_dark_setting, std::string_view theme_name, std::string_view gtk_theme_env) {
    // GTK_THEME replaces the theme the settings name.
    if (!gtk_theme_env.empty()) return prefer_dark_setting || names_dark(gtk_theme_env);
    return prefer_dark_setting || names_dark(theme_name);
}

}  // namespace tolvek::app
