// The colour the main window shows before the page's first frame: the
// page's own background. The page says it (its theme colour) as soon as its
// theme is decided; until then the shell guesses it from the desktop's
// colour scheme, which the page follows unless the user chose a theme.
#pragma once

#include <string_view>

namespace tolvek::app {

// The page's background (its bg-0 on the application surface) in each theme.
inline constexpr std::string_view dark_page_background = "#07080A";
inline constexpr std::string_view light_page_background = "#F4F6F9";

inline constexpr std::string_view page_background(bool dark) {
    return dark ? dark_page_background : light_page_background;
}

// Whether the desktop asks for dark: the toolkit's dark-variant preference,
// a theme name ending in "-dark" ("Adwaita-dark"), or the theme forced by
// GTK_THEME ("Name", "Name-dark" or "Name:variant") with the variant "dark".
bool desktop_prefers_dark(bool prefer_dark_setting, std::string_view theme_name, std::string_view gtk_theme_env);

}  // namespace tolvek::app
