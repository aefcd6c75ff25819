#include "url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace tolvek;

namespace {

struct ParseCase {
    const char* input;
    const char* href;  // null: the text is no URL
};

// Cases of the WHATWG URL Standard that matter to the node: case folding,
// IPv4 and IPv6 forms, default ports, slashes, dot segments, encodings, and
// texts that are no URL.
const ParseCase parse_cases[] = {
    {"http://LOCALHOST:8080/x", "http://localhost:8080/x"},
    {"HTTP://Example.COM/", "http://example.com/"},
    {"https://example.com", "https://example.com/"},
    {"http://127.1/", "http://127.0.0.1/"},
    {"http://0x7f.0.0.1/", "http://127.0.0.1/"},
    {"http://0177.0.0.1/", "http://127.0.0.1/"},
    {"http://2130706433/", "http://127.0.0.1/"},
    {"http://127.0.0.1./", "http://127.0.0.1/"},
    {"http://localhost./", "http://localhost./"},
    {"http://256.0.0.1/", nullptr},
    {"http://1.2.3.4.5/", nullptr},
    {"http://foo.09/", nullptr},
    {"http://4294967296/", nullptr},
    {"http://[::1]:8080/", "http://[::1]:8080/"},
    {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
    {"http://[::FFFF:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
    {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
    {"http://[::1/", nullptr},
    {"http://[::1]x/", nullptr},
    {"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
    {"http://example.com:80/", "http://example.com/"},
    {"https://example.com:443/", "https://example.com/"},
    {"https://example.com:80/", "https://example.com:80/"},
    {"http://example.com:065535/", "http://example.com:65535/"},
    {"http://example.com:65536/", nullptr},
    {"http://example.com:8a/", nullptr},
    {"http://h:/", "http://h/"},
    {"https://", nullptr},
    {"http://", nullptr},
    {"http://:80/", nullptr},
    {"https:///example.com/x", "https://example.com/x"},
    {"https:example.com", "https://example.com/"},
    {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
    {"http://user:pa ss@host/", "http://user:pa%20ss@host/"},
    {"http://a@b@host/", "http://a%40b@host/"},
    {"http://@host/", "http://host/"},
    {"http://host@/", nullptr},
    {"http://localhost\\@evil.example/", "http://localhost/@evil.example/"},
    {"http://h/a/../b/./c", "http://h/b/c"},
    {"http://h/%2e%2E/x", "http://h/x"},
    {"http://h/a/..", "http://h/"},
    {"http://h/a b?c d#e f", "http://h/a%20b?c%20d#e%20f"},
    {"http://h/?q'", "http://h/?q%27"},
    {"http://h/%zz", "http://h/%zz"},
    {"  http://h/\t\n ", "http://h/"},
    {"ht\ttp://h/p\na\rth", "http://h/path"},
    {"http://ex%41mple.com/", "http://example.com/"},
    {"http://ex%2Fample/", nullptr},
    {"http://exa mple.com/", nullptr},
    {"http://ex<ample/", nullptr},
    {"http://m\xc3\xbcnchen.example/", nullptr},
    {"mailto:x", "mailto:x"},
    {"foo://bar/baz", "foo://bar/baz"},
    {"foo://bar", "foo://bar"},
    {"foo:/a/../b", "foo:/b"},
    {"ftp://localhost/", "ftp://localhost/"},
    {"file:///etc/x", "file:///etc/x"},
    {"file://localhost/etc/x", "file:///etc/x"},
    {"1http://x/", nullptr},
    {"no scheme", nullptr},
    {"", nullptr},
    {"//example.com/x", nullptr},
};

TEST(UrlParse, FollowsTheUrlStandard) {
    for (const auto& c : parse_cases) {
        auto parsed = url::parse(c.input);
        if (!c.href) {
            EXPECT_FALSE(parsed.has_value()) << c.input << " parsed as " << parsed->href();
            continue;
        }
        ASSERT_TRUE(parsed.has_value()) << c.input;
        EXPECT_EQ(parsed->href(), c.href) << c.input;
        // A serialised URL reads back as itself.
        auto again = url::parse(parsed->href());
        ASSERT_TRUE(again.has_value()) << c.href;
        EXPECT_EQ(again->href(), parsed->href());
    }
}

TEST(UrlParse, GivesItsParts) {
    auto u = url::parse("https://user:pw@Example.com:8443/a/b?x=1#frag");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme(), "https");
    EXPECT_EQ(u->username(), "user");
    EXPECT_EQ(u->password(), "pw");
    EXPECT_EQ(u->host_kind(), url::HostKind::Domain);
    EXPECT_EQ(u->host(), "example.com");
    EXPECT_EQ(u->port(), 8443);
    EXPECT_EQ(u->path(), "/a/b");
    EXPECT_EQ(u->query(), "x=1");
    EXPECT_EQ(u->fragment(), "frag");
    EXPECT_EQ(u->request_target(), "/a/b?x=1");

    auto v6 = url::parse("http://[::1]/");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host_kind(), url::HostKind::Ipv6);
    EXPECT_EQ(v6->host(), "::1");
    EXPECT_EQ(v6->host_for_url(), "[::1]");
    EXPECT_EQ(v6->port_or_default(), 80);

    auto mail = url::parse("mailto:x");
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->host_kind(), url::HostKind::None);
    EXPECT_FALSE(mail->has_host());

    auto file = url::parse("file:///x");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->host_kind(), url::HostKind::Empty);
    EXPECT_FALSE(file->has_host());
}

TEST(UrlParse, MapsDomainNamesOutsideAsciiOnlyWhenAsked) {
    // By default such a name makes the URL invalid; asked for, it is mapped
    // to its ASCII form (also when it arrives percent-encoded), and a name
    // without one stays invalid.
    const struct {
        const char* input;
        const char* href;  // with DomainNames::Idna; null: invalid
    } cases[] = {
        {"https://M\xc3\xbcnchen.example/", "https://xn--mnchen-3ya.example/"},
        {"https://m%C3%BCnchen.example/x", "https://xn--mnchen-3ya.example/x"},
        {"https://%FF.example/", nullptr},
        {"https://a\xe2\x80\x8f.example/", nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(url::parse(c.input).has_value()) << c.input;
        auto mapped = url::parse(c.input, url::DomainNames::Idna);
        if (!c.href) {
            EXPECT_FALSE(mapped.has_value()) << c.input << " parsed as " << mapped->href();
            continue;
        }
        ASSERT_TRUE(mapped.has_value()) << c.input;
        EXPECT_EQ(mapped->href(), c.href) << c.input;
        EXPECT_EQ(mapped->host_kind(), url::HostKind::Domain);
    }
    // ASCII names read the same either way.
    EXPECT_EQ(url::parse("https://Example.com:443/", url::DomainNames::Idna)->href(), "https://example.com/");
}

struct PolicyCase {
    const char* url;
    const char* refusal;  // null: allowed
};

const char* const https_only = "release builds only connect over https:// (http:// is for localhost only): ";
const char* const other_scheme = "only https:// is accepted (http:// for localhost only): ";

TEST(UrlPolicy, AllowsHttpsEverywhereAndHttpOnlyToThisMachine) {
    const PolicyCase cases[] = {
        {"https://example.com", nullptr},
        {"https://example.com:8443/a?b#c", nullptr},
        {"https://user:pw@10.0.0.1/", nullptr},
        {"http://localhost", nullptr},
        {"http://localhost:8080/x", nullptr},
        {"http://LOCALHOST:8080/x", nullptr},
        {"http://127.0.0.1:1/", nullptr},
        {"http://127.255.1.2/any/path", nullptr},
        {"http://127.1/", nullptr},
        {"http://0x7f.1/", nullptr},
        {"http://[::1]:8080/", nullptr},
        {"http://[0::1]/", nullptr},
        {"  https://x.example  ", nullptr},
        {"http://localhost./", "release"},
        {"http://[::2]/", "release"},
        {"http://example.com/", "release"},
        {"http://128.0.0.1/", "release"},
        {"http://localhost.localdomain/", "release"},
        {"http://localhost\\@evil.example/", nullptr},  // the host is localhost
        {"http://evil.example\\@localhost/", "release"},
        {"ftp://localhost/", "other"},
        {"ws://localhost/", "other"},
        {"foo://localhost/", "other"},
        {"mailto:x", "URL has no host: mailto:x"},
        {"file:///x", "URL has no host: file:///x"},
        {"file://server/x", "other"},
        {"not a url", "invalid URL: not a url"},
        {"https://", "invalid URL: https://"},
        {"", "invalid URL: "},
    };
    for (const auto& c : cases) {
        auto refusal = url::check_policy(c.url);
        if (!c.refusal) {
            EXPECT_FALSE(refusal.has_value()) << c.url << ": " << *refusal;
            continue;
        }
        ASSERT_TRUE(refusal.has_value()) << c.url;
        std::string expected = c.refusal;
        if (expected == "release") expected = std::string(https_only) + c.url;
        else if (expected == "other") expected = std::string(other_scheme) + c.url;
        EXPECT_EQ(*refusal, expected) << c.url;
    }
}

TEST(UrlPolicy, MessagesQuoteTheTextAsPassedIn) {
    EXPECT_EQ(url::check_policy(" http://example.com "), std::string(https_only) + " http://example.com ");
    EXPECT_EQ(url::check_policy("\xc2\xa0https://example.com\xe3\x80\x80"), std::nullopt);
}

// The one rule for showing a URL: the user name and password go, as the
// parser reads them where the text parses, and up to the last "@" before
// the query where it does not.
TEST(UrlCredentials, NeverShownWhateverTheForm) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"https://user:pw@gw.example/v1?token=x", "https://gw.example/v1?token=x"},
        {"HTTP://U:P@H.example/", "HTTP://H.example/"},
        {"https://a@b@h.example:81/p#f", "https://h.example:81/p#f"},
        {"https://:pw@h/", "https://h/"},
        {"https://@h/", "https://h/"},
        {"git+ssh://me:pw@git.example/r.git", "git+ssh://git.example/r.git"},
        // Forms the parser takes: no slashes, backslashes, escaped slashes.
        {"http:user:pw@host/x", "http:host/x"},
        {"http:\\\\user:pw@host/x", "http:\\\\host/x"},
        {"https:\\/\\/u:p@h/x", "https:\\/\\/h/x"},
        {"https:///u:p@h", "https:///h"},
        {"https://u:p\t@h/", "https://h/"},
        {" https://u:p@h/ ", " https://h/ "},
        // An "@" past the authority is the path's, or the query's.
        {"https://h.example/a@b", "https://h.example/a@b"},
        {"https://h.example/?to=a@b", "https://h.example/?to=a@b"},
        {"https://h.example\\a@b", "https://h.example\\a@b"},
        {"mailto:u@h.example", "mailto:u@h.example"},
        {"https://u:9/w@h/x", "https://u:9/w@h/x"},  // host "u", port 9
        // Texts that do not parse lose everything up to the last "@".
        {"https://u:pa/ss@h/x?q@r", "https://h/x?q@r"},
        {"https://u:p@h:99999/x", "https://h:99999/x"},
        {"https://u:p@[::1/x", "https://[::1/x"},
        {"file://u@h/x", "file://h/x"},
        {"file:///u@h", "file:///u@h"},  // a path
        {"//user:pw@host/x", "//host/x"},
        {"https://u:p@", "https://"},
        // Nothing to take out.
        {"https://h.example/", "https://h.example/"},
        {"no URL at all", "no URL at all"},
        {"", ""},
    };
    for (const auto& c : cases) {
        const std::string shown = url::without_credentials(c.in);
        EXPECT_EQ(shown, c.out) << c.in;
        // Where the text parses, what is shown parses to the URL without credentials.
        if (auto parsed = url::parse(c.in)) {
            auto again = url::parse(shown);
            ASSERT_TRUE(again) << c.in;
            EXPECT_EQ(again->href(), parsed->without_credentials().href()) << c.in;
        }
    }
}

TEST(UrlEncode, PercentEncodesAllButUnreservedBytes) {
    EXPECT_EQ(url::encode_path_segment("abc-._~XYZ09"), "abc-._~XYZ09");
    EXPECT_EQ(url::encode_path_segment("a/b?c#d"), "a%2Fb%3Fc%23d");
    EXPECT_EQ(url::encode_path_segment("%2F"), "%252F");
    EXPECT_EQ(url::encode_path_segment("a b"), "a%20b");
    EXPECT_EQ(url::encode_path_segment("\xc3\xa9"), "%C3%A9");
    EXPECT_EQ(url::encode_path_segment(std::string("\0\r\n", 3)), "%00%0D%0A");
    EXPECT_EQ(url::encode_path_segment(""), "");
}

}  // namespace
