// Companion web-app links: the base URL from TOLVEK_APP_URL and page URLs.
#include "companion.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace tolvek {
namespace {

const std::string fallback(default_app_url);

std::string base_from_env(std::optional<std::string> value) {
    return app_base_url([&](const char* name) -> std::optional<std::string> {
        EXPECT_STREQ(name, "TOLVEK_APP_URL");
        return value;
    });
}

TEST(CompanionBaseUrl, AcceptsOnlyPlainHttpsOrigins) {
    struct Case {
        std::string value;
        std::string base;
    };
    const std::vector<Case> cases = {
        // Accepted, written as an origin without the trailing "/".
        {"https://app.example.com/", "https://app.example.com"},
        {"https://app.example.com", "https://app.example.com"},
        {"https://app.example.com:443/", "https://app.example.com"},
        {"https://app.example.com:8443/", "https://app.example.com:8443"},
        {"https://app.example.com:08443", "https://app.example.com:8443"},
        {"https://app.example.com:/", "https://app.example.com"},
        {"  https://app.example.com/ \n", "https://app.example.com"},
        {"\u00a0\u3000https://app.example.com\u2003", "https://app.example.com"},
        {"HTTPS://App.Example.COM/", "https://app.example.com"},
        {"https://b\u00fccher.example/", "https://xn--bcher-kva.example"},
        {"https://[2001:DB8:0:0:0:0:0:1]:8443/", "https://[2001:db8::1]:8443"},
        {"https://127.0.0.1/", "https://127.0.0.1"},
        {"https://0x7f.1/", "https://127.0.0.1"},
        {"https://app.example.com/./", "https://app.example.com"},
        // Refused: the built-in default instead.
        {"http://app.example.com/", fallback},
        {"http://localhost:8080", fallback},
        {"https://app.example.com/app", fallback},
        {"https://app.example.com/?ref=1", fallback},
        {"https://app.example.com?", fallback},
        {"https://app.example.com/#top", fallback},
        {"https://app.example.com#", fallback},
        {"https://user@app.example.com/", fallback},
        {"https://user:secret@app.example.com/", fallback},
        {"https://:secret@app.example.com/", fallback},
        {"https://app.example.com:65536/", fallback},
        {"https://app.example.com:44a/", fallback},
        {"https://:443/", fallback},
        {"https://", fallback},
        {"https://exa mple.com/", fallback},
        {"https://[::1/", fallback},
        {"https://256.1.1.1/", fallback},
        {"ftp://app.example.com/", fallback},
        {"app.example.com", fallback},
        {"not a url", fallback},
        {"", fallback},
        {"   ", fallback},
        {"\xff\xfe", fallback},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base_from_env(c.value), c.base) << c.value;
        EXPECT_EQ(app_base_url_from(c.value), c.base) << c.value;
    }
}

TEST(CompanionBaseUrl, UnsetVariableGivesTheDefaultWhichIsItselfAcceptable) {
    EXPECT_EQ(base_from_env(std::nullopt), fallback);
    EXPECT_EQ(app_base_url_from(std::nullopt), fallback);
    EXPECT_EQ(app_base_url_from(default_app_url), fallback);
    EXPECT_EQ(fallback.rfind("https://", 0), 0u);
    EXPECT_NE(fallback.back(), '/');
}

TEST(CompanionBaseUrl, ReadsTheProcessEnvironment) {
    ASSERT_EQ(::setenv("TOLVEK_APP_URL", " https://fleet.example.net:9443/ ", 1), 0);
    EXPECT_EQ(app_base_url(), "https://fleet.example.net:9443");
    ASSERT_EQ(::setenv("TOLVEK_APP_URL", "http://fleet.example.net", 1), 0);
    EXPECT_EQ(app_base_url(), fallback);
    ASSERT_EQ(::unsetenv("TOLVEK_APP_URL"), 0);
    EXPECT_EQ(app_base_url(), fallback);
}

TEST(CompanionLinks, EveryPageKeyHasItsPath) {
    const std::string base = "https://app.example.com";
    const std::map<std::string, std::string> pages = {
        {"app", ""},
        {"fleet_desk", "/fleet-desk"},
        {"rewards", "/rewards"},
        {"reward_history", "/rewards/history"},
        {"disputes", "/fleet-desk/disputes"},
        {"help_cases", "/help/cases"},
        {"link_legacy", "/link-legacy"},
        {"settings_alerts", "/settings"},
        {"machine", "/fleet-desk/n-7"},
        {"machine_rename", "/fleet-desk/n-7?rename=1"},
    };
    for (const auto& [key, path] : pages) {
        EXPECT_EQ(app_link(base, key, "n-7"), base + path) << key;
        if (key != "machine" && key != "machine_rename") {
            EXPECT_EQ(app_link(base, key, std::nullopt), base + path) << key;
        }
    }
    // The base is joined as given.
    EXPECT_EQ(app_link("x", "fleet_desk", std::nullopt), "x/fleet-desk");
}

TEST(CompanionLinks, UnknownKeysAndUnfitNodeIdsGiveNone) {
    const std::string base = "https://app.example.com";
    for (std::string key : {"Machine", "settings", "", "app ", "fleet-desk", "help"})
        EXPECT_EQ(app_link(base, key, "n-7"), std::nullopt) << key;

    const std::string forty(40, 'a');
    EXPECT_EQ(app_link(base, "machine", forty), base + "/fleet-desk/" + forty);
    EXPECT_EQ(app_link(base, "machine_rename", "AZaz09-"), base + "/fleet-desk/AZaz09-?rename=1");
    for (std::string id : {std::string("n_7"), std::string("n/7"), std::string(""), std::string(41, 'a'),
                           std::string("n 7"), std::string("n-7?x"), std::string("n\u00e97"), std::string("..")}) {
        EXPECT_EQ(app_link(base, "machine", id), std::nullopt) << id;
        EXPECT_EQ(app_link(base, "machine_rename", id), std::nullopt) << id;
    }
    EXPECT_EQ(app_link(base, "machine", std::nullopt), std::nullopt);
    EXPECT_EQ(app_link(base, "machine_rename", std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tolvek
