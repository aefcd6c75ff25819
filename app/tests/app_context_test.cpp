// The compiled-in application context: identity, window, package record,
// icon, policies and the command grant.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_context.hpp"
#include "command_acl.hpp"
#include "content_policy.hpp"

namespace tolvek::app {
namespace {

// ASSERT stops the test before the lines below dereference a failed result; the error text becomes
// the message.
TEST(AppContext, BuildsFromTheConstants) {
    auto context = build_app_context();
    ASSERT_TRUE(context) << context.error();
    EXPECT_EQ(context->identity.product_name, "Tolvek Node");
    EXPECT_EQ(context->identity.version, "2.1.0");
    EXPECT_EQ(context->identity.identifier, "network.tolvek.Node");
    EXPECT_EQ(context->main_window.label, "main");
    EXPECT_EQ(context->main_window.title, "Tolvek Node");
    EXPECT_EQ(context->main_window.size.width, 1280);
    EXPECT_EQ(context->main_window.size.height, 820);
    EXPECT_EQ(context->main_window.min_size.width, 960);
    EXPECT_EQ(context->main_window.min_size.height, 600);
    EXPECT_FALSE(context->main_window.visible_at_start);
    EXPECT_EQ(context->package.name, "Tolvek Node");
    EXPECT_EQ(context->package.package_name, "tolvek-node-app");
    // identity.version is text while this is its parsed form, so a version change has to reach
    // both. The extra parentheses keep the commas in the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(context->package.version, (SemanticVersion{2, 1, 0, "", ""}));
    // The size counts bytes, so any edit that changes the description's length must change this
    // number.
    EXPECT_EQ(context->package.description.size(), 76u);
    EXPECT_EQ(context->page_url, "tolvek://app/index.html");
    // Compares addresses: the context has to refer to the one embedded set, not to a copy of equal
    // content.
    EXPECT_EQ(context->assets, &embedded_assets());
    // A build for users neither contacts the development server nor offers
    // the developer tools.
    EXPECT_FALSE(context->dev_server);
    EXPECT_FALSE(dev_server_build);
    EXPECT_FALSE(devtools_enabled);
}

// Each text goes through the parser and the builder, which must agree. The refused ones include
// leading zeros ("02.1.0", and "2.1.0-01" in the pre-release part), empty suffixes after "-" or
// "+", a trailing space, and 18446744073709551616, which is 2^64 and one more than an unsigned
// 64-bit number can hold.
TEST(AppContext, VersionTextMustBeSemantic) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"2.1.0", true},     {"0.0.0", true},   {"1.2.3-rc.1+build.5", true}, {"10.20.30", true},
        {"2.1", false},      {"2.1.0.4", false}, {"02.1.0", false},           {"2.1.0-", false},
        {"2.1.0-01", false}, {"v2.1.0", false}, {"", false},                  {"2.1.0+", false},
        {"2.1.0 ", false},   {"2..0", false},   {"18446744073709551616.0.0", false},
    };
    for (const auto& [text, ok] : cases) {
        EXPECT_EQ(parse_semantic_version(text).has_value(), ok) << text;
        EXPECT_EQ(build_app_context(embedded_assets(), text).has_value(), ok) << text;
    }
    EXPECT_EQ(build_app_context(embedded_assets(), "two").error(), "the version `two` is not a semantic version");
}

// 262144 is 256 × 256 pixels of 4 bytes. The size is asserted first because the lambda indexes
// without a bounds check.
TEST(AppContext, WindowIconPixels) {
    WindowIcon icon = default_window_icon();
    ASSERT_EQ(icon.width, 256);
    ASSERT_EQ(icon.height, 256);
    ASSERT_EQ(icon.rgba.size(), 262144u);
    // Rows follow one another from the top with four bytes per pixel, so pixel(128, 4) starts at
    // byte (4 × 256 + 128) × 4 = 4608. Returning ints lets the result compare with plain number
    // lists.
    auto pixel = [&](int x, int y) {
        const std::uint8_t* p = &icon.rgba[(y * 256 + x) * 4];
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    // Transparent corners, the rim, the dark face and the mark.
    for (auto [x, y] : {std::pair{0, 0}, {255, 0}, {0, 255}, {255, 255}}) EXPECT_EQ(pixel(x, y)[3], 0);
    // The rim here and the mark at the centre share one colour; the face sampled between them at
    // (40, 128) has another, which shows that the mark is drawn on top of it.
    EXPECT_EQ(pixel(128, 4), (std::vector<int>{0x00, 0x90, 0xDF, 255}));
    EXPECT_EQ(pixel(40, 128), (std::vector<int>{0x07, 0x08, 0x0A, 255}));
    EXPECT_EQ(pixel(128, 128), (std::vector<int>{0x00, 0x90, 0xDF, 255}));
}

TEST(ContentPolicy, ProductionFences) {
    ContentPolicy policy = production_policy();
    // A missing directive yields "<absent>", so it fails the comparison with a readable value
    // instead of dereferencing null.
    auto sources = [&](std::string_view name) {
        const CspDirective* d = policy.find(name);
        return d ? d->sources : std::vector<std::string>{"<absent>"};
    };
    EXPECT_EQ(sources("default-src"), std::vector<std::string>{"'self'"});
    EXPECT_EQ(sources("script-src"), std::vector<std::string>{"'self'"});
    EXPECT_EQ(sources("style-src"), std::vector<std::string>{"'self'"});
    EXPECT_EQ(sources("img-src"), std::vector<std::string>{"'self'"});
    for (auto name : {"object-src", "base-uri", "form-action", "frame-ancestors", "frame-src"})
        EXPECT_EQ(sources(name), std::vector<std::string>{"'none'"}) << name;
    // The bridge needs no connection: no http(s) origin, no ws, nothing.
    EXPECT_EQ(sources("connect-src"), std::vector<std::string>{"'none'"});
    std::string text = policy.text();
    // One search covers http and https origins alike; the next covers each keyword containing
    // "unsafe", such as 'unsafe-inline' and 'unsafe-eval'.
    EXPECT_EQ(text.find("http"), std::string::npos);
    EXPECT_EQ(text.find("unsafe"), std::string::npos);
    // Strings never become markup or script: HTML and script sinks take
    // trusted values only, and no policy may create them.
    EXPECT_EQ(sources("require-trusted-types-for"), std::vector<std::string>{"'script'"});
    EXPECT_EQ(sources("trusted-types"), std::vector<std::string>{"'none'"});

    const std::string_view scripts[] = {"'sha256-one'", "'sha256-two'"};
    const std::string_view page[] = {"'sha256-inline'"};
    // The hashes join script-src only, after 'self', first those of the script list and then those
    // of the page. The comparison is on the whole text, so the order of the directives is fixed
    // here as well.
    EXPECT_EQ(page_policy(policy, scripts, page),
              "default-src 'self'; script-src 'self' 'sha256-one' 'sha256-two' 'sha256-inline'; style-src 'self'; "
              "img-src 'self'; connect-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; "
              "frame-ancestors 'none'; frame-src 'none'; require-trusted-types-for 'script'; trusted-types 'none'");
}

// find returns null for a directive the policy does not have, which is the expected result for
// form-action and frame-ancestors. Inline styles are let in while script-src stays at 'self'.
TEST(ContentPolicy, DevelopmentPolicyOnlyLoosensStyles) {
    ContentPolicy policy = development_policy();
    EXPECT_EQ(policy.find("style-src")->sources, (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
    EXPECT_EQ(policy.find("script-src")->sources, std::vector<std::string>{"'self'"});
    EXPECT_EQ(policy.find("form-action"), nullptr);
    EXPECT_EQ(policy.find("frame-ancestors"), nullptr);
}

// A pattern has to cover the whole label and case counts, so "main" refuses both "main2" and
// "Main". A star may stand for nothing, as "*" against the empty label shows. In "a*b*c" against
// "axxbyyc" the stars take "xx" and "yy"; "axxbyy" fails because no final c is left.
TEST(CommandAcl, LabelPatterns) {
    struct Case {
        std::string pattern, label;
        bool match;
    };
    const std::vector<Case> cases = {
        {"main", "main", true},   {"main", "Main", false}, {"main", "main2", false}, {"main", "", false},
        {"main*", "main2", true}, {"m?in", "main", true},  {"*", "", true},          {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false},
    };
    for (const auto& c : cases) {
        auto pattern = LabelPattern::compile(c.pattern);
        ASSERT_TRUE(pattern) << c.pattern;
        EXPECT_EQ(pattern->matches(c.label), c.match) << c.pattern << " ~ " << c.label;
    }
    // These are refused when compiled, before any label is seen: the empty pattern, a space,
    // square brackets and a newline.
    for (auto bad : {"", "main window", "ma[in]", "main\n"}) EXPECT_FALSE(LabelPattern::compile(bad)) << bad;
}

// The two other callers each differ from main_local in one respect, the names or the page context,
// so a refused event.listen shows which of them the grant depends on. "machine" is open to any of
// the local callers here but not to the remote page.
TEST(CommandAcl, GrantHoldsOnlyListenAndUnlisten) {
    auto authority = build_permission_authority();
    ASSERT_TRUE(authority);
    ASSERT_EQ(authority->grants.size(), 2u);
    Caller main_local{"main", "main", PageContext::local};
    Caller other_window{"settings", "settings", PageContext::local};
    Caller main_remote{"main", "main", PageContext::remote};
    struct Case {
        std::string command;
        // Points at the callers above, which must outlive the list.
        const Caller* caller;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"platform:event.listen", &main_local, true},
        {"platform:event.unlisten", &main_local, true},
        {"platform:event.emit", &main_local, false},
        {"platform:window.hide", &main_local, false},
        {"platform:window.close", &main_local, false},
        {"platform:image.from_path", &main_local, false},
        {"platform:tray.set_icon", &main_local, false},
        {"platform:path.resolve", &main_local, false},
        {"platform:webview.toggle_devtools", &main_local, false},
        {"platform:event.listen", &other_window, false},
        {"platform:event.listen", &main_remote, false},
        {"machine", &main_local, true},
        {"machine", &other_window, true},
        {"machine", &main_remote, false},
        {"anything_else", &main_local, true},  // the dispatcher answers "not found"
    };
    for (const auto& c : cases) {
        auto refusal = check_command(*authority, *c.caller, c.command);
        // check_command returns the refusal text, so an empty result means allowed; hence the
        // negation.
        EXPECT_EQ(!refusal.has_value(), c.allowed) << c.command;
        if (refusal) {
            EXPECT_EQ(*refusal, "Command " + c.command + " not allowed by ACL");
        }
    }
}

TEST(CommandAcl, PageOrigins) {
    const std::string_view own[] = {"tolvek://app"};
    struct Case {
        std::string url, origin;
        PageContext context;
    };
    const std::vector<Case> cases = {
        {"tolvek://app/index.html", "tolvek://app", PageContext::local},
        {"tolvek://app", "tolvek://app", PageContext::local},
        {"TOLVEK://APP/x", "tolvek://app", PageContext::local},
        {"tolvek://app?x", "tolvek://app", PageContext::local},
        {"tolvek://app.evil/", "tolvek://app.evil", PageContext::remote},
        {"tolvek://app@evil/", "", PageContext::remote},
        {"tolvek://evil/", "tolvek://evil", PageContext::remote},
        {"https://app/", "https://app", PageContext::remote},
        {"http://127.0.0.1:1420/", "http://127.0.0.1:1420", PageContext::remote},
        {"file:///etc/passwd", "", PageContext::remote},
        {"about:blank", "", PageContext::remote},
        {"", "", PageContext::remote},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url_origin(c.url), c.origin) << c.url;
        EXPECT_EQ(page_context(c.url, own), c.context) << c.url;
    }
}

}  // namespace
}  // namespace tolvek::app
