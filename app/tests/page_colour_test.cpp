// The shell's guess of the page's background before the page says it.
#include <gtest/gtest.h>

#include "page_colour.hpp"

namespace {

using tolvek::app::desktop_prefers_dark;

TEST(PageColour, TheDesktopsDarkPreferenceFromEachSource) {
    struct Case {
        bool prefer_dark;
        const char* theme_name;
        const char* gtk_theme;
        bool dark;
    };
    const Case cases[] = {
        {false, "Adwaita", "", false},
        {true, "Adwaita", "", true},                   // the toolkit's dark-variant preference
        {false, "Adwaita-dark", "", true},             // a dark theme by name
        {false, "Adwaita", "Adwaita:dark", true},      // GTK_THEME's variant
        {false, "Adwaita", "Adwaita-dark", true},      // GTK_THEME naming a dark theme
        {false, "Adwaita-dark", "Adwaita", false},     // GTK_THEME replaces the settings' theme
        {false, "Adwaita-dark", "Adwaita:light", false},
        {true, "Adwaita", "Adwaita:light", true},      // the preference still counts
        {false, "Adwaita", "Adwaita-dark:light", true},
        {false, "Adwaita", "Adwaita:darker", false},
        {false, "Darkness", "", false},                // "dark" inside a name is no variant
        {false, "Adwaita", ":dark", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(desktop_prefers_dark(c.prefer_dark, c.theme_name, c.gtk_theme), c.dark)
            << c.prefer_dark << " " << c.theme_name << " GTK_THEME=" << c.gtk_theme;
}

}  // namespace
