// The gateway client's primitives: timestamps, the canonical request text and
// the signatures (against the independent Python reference), header numbers,
// the Problem body, error codes and the base URL.
#include "gateway.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "profile.hpp"
#include "support/gateway_test_helpers.hpp"
#include "support/python_reference.hpp"

using namespace tolvek;

namespace {

// Checks the building blocks of the gateway client one by one, without a gateway running. A
// request is signed over a canonical text of method, path, timestamp and body hash, and an outside
// reference script confirms both the text and the signature. Timestamps come from a count kept per
// public key outside the key object, which is why those tests use random seeds. The response side
// covers header numbers, the size limit built on them, the Problem body read under that limit, and
// the codes given to errors. The last tests cover how the base URL is chosen and what clones of a
// client share.
constexpr u128 hour_ms = 3'600'000;

TEST(RequestTimestamp, IncreasesPerKeyWhateverTheClock) {
    NodeSigningKey key(test::random_seed());
    const auto& pub = key.public_key();
    // The four calls below show the rule: the result is the clock or the last timestamp plus one,
    // whichever is larger. With the last value at t + 2, a clock of t + 10 wins over t + 3, so the
    // count moves back onto real time.
    u128 t = 1'700'000'000'000;
    EXPECT_EQ(next_request_timestamp(pub, t), t);
    EXPECT_EQ(next_request_timestamp(pub, t), t + 1);      // same millisecond
    EXPECT_EQ(next_request_timestamp(pub, t - hour_ms), t + 2);  // clock set back an hour
    EXPECT_EQ(next_request_timestamp(pub, t + 10), t + 10);  // the clock caught up

    // Another key keeps its own count.
    NodeSigningKey other(test::random_seed());
    EXPECT_EQ(next_request_timestamp(other.public_key(), t), t);

    // A clock before 1970 reads as 0: the first timestamp of a new key is then 1.
    NodeSigningKey third(test::random_seed());
    // A new key behaves as if its last timestamp were 0, so the larger of 0 and 0 + 1 is given
    // out.
    EXPECT_EQ(next_request_timestamp(third.public_key(), 0), 1u);
}

TEST(RequestTimestamp, TheSystemClockIsInMilliseconds) {
    // The two bounds catch a wrong unit. Seconds would read about 1.7 thousand million and fall
    // below the lower bound; microseconds would be a thousand times too large and pass the upper
    // one.
    u128 now = now_unix_ms();
    EXPECT_GT(now, u128{1'600'000'000'000});  // after 2020
    EXPECT_LT(now, u128{4'102'444'800'000});  // before 2100
}

TEST(Signing, MatchesTheReference) {
    NodeSigningKey key(test::test_seed());
    // The explicit length of 6 is needed because the body starts with a zero byte. Without it the
    // string would end there and the case would test an empty body.
    std::string binary_body("\x00\xff\x80{}\n", 6);
    struct Case {
        std::string method, path, timestamp, body;
    };
    // The rows mix lower-case methods, an escaped path, a non-ASCII body, a binary body and the
    // largest 128-bit timestamp, 2^128 - 1. The path has to go into the signed text still escaped,
    // as decoding %2F would turn one path segment into two.
    std::vector<Case> cases = {
        {"POST", "/v1/node-gateway/leases/l-1/extend", "1700000000000", "{}"},
        {"delete", "/v1/node-gateway/self", "1", ""},
        {"put", "/v1/node-gateway/capabilities", "340282366920938463463374607431768211455",
         "{\"region\":\"caf\xc3\xa9\"}"},
        {"POST", "/v1/node-gateway/tasks/a%2Fb%3F/commit", "42", binary_body},
    };
    // Bodies travel to the script as hex because a JSON string cannot hold arbitrary bytes such as
    // 0xFF.
    nlohmann::json input = {{"seed", to_hex(test::test_seed())}, {"cases", nlohmann::json::array()}};
    for (const auto& c : cases)
        input["cases"].push_back({{"kind", "request"}, {"method", c.method}, {"path", c.path},
                                  {"timestamp", c.timestamp}, {"body_hex", to_hex(as_bytes(c.body))}});
    std::vector<std::string> texts = {"", "tolvek-task-commit-v1\nt\nl\nc", "line\n", "gr\xc3\xbc\xc3\x9f"};
    // Texts are appended after the requests and the results come back in the same order, so text i
    // is found at cases.size() + i further down.
    for (const auto& t : texts) input["cases"].push_back({{"kind", "text"}, {"text", t}});
    auto reference = test::run_json_reference("gateway_signing.py", input);
    // This must stop the test, since the lines after it dereference the result.
    ASSERT_TRUE(reference.has_value());
    EXPECT_EQ((*reference)["public_key"], to_hex(key.public_key()));

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto& expected = (*reference)["results"][i];
        EXPECT_EQ(canonical_request_text(c.method, c.path, c.timestamp, as_bytes(c.body)),
                  expected["text"].get<std::string>());
        // The digits are converted by hand to fill a 128-bit value. The largest row ends exactly
        // at 2^128 - 1, so the sum does not wrap.
        u128 ts = 0;
        for (char d : c.timestamp) ts = ts * 10 + static_cast<u128>(d - '0');
        auto signature = sign_request(key, c.method, c.path, as_bytes(c.body), ts);
        ASSERT_TRUE(signature);
        // Under one key the rows go from 1700000000000 down to 1 and later from the maximum to 42.
        // sign_request must therefore sign the timestamp it is given; a pass through the per-key
        // count would raise it.
        EXPECT_EQ(signature->timestamp, c.timestamp);
        EXPECT_EQ(signature->signature, expected["signature"].get<std::string>());
        // 88 characters are 22 Base64 groups of four, the padded form of a 64-byte signature.
        EXPECT_EQ(signature->signature.size(), 88u);
    }
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(sign_text_b64(key, texts[i]), (*reference)["results"][cases.size() + i]["signature"].get<std::string>());
}

TEST(Signing, DeleteWithoutBodyHashesTheEmptyString) {
    std::string text = canonical_request_text("DELETE", "/v1/node-gateway/self", "5", {});
    // The last line is the SHA-256 of no bytes in lower-case hex, so a request without a body
    // still has four lines. No newline follows the hash.
    EXPECT_EQ(text,
              "DELETE\n/v1/node-gateway/self\n5\n"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HeaderNumbers, ReadAsTheRetryAfterRuleSays) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> value;
    };
    // One leading plus and blanks around the number are accepted; a minus, a fraction, a second
    // sign or a gap between digits is not. 18446744073709551615 is 2^64 - 1, and the next number
    // gives nothing instead of wrapping to 0. The HTTP date form of Retry-After gives nothing as
    // well.
    const Case cases[] = {
        {"120", 120},
        {"+7", 7},
        {"  42\t", 42},
        {"0", 0},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"++1", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"12 34", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_header_u64(c.text), c.value) << '"' << c.text << '"';
}

TEST(HeaderNumbers, ContentLengthOverTheLimit) {
    auto headers = [](const char* value) { return std::vector<http::Header>{{"Content-Length", value}}; };
    // The limit itself is allowed: 16384 passes and 16385 does not.
    EXPECT_TRUE(content_length_exceeds(headers("16385"), 16384));
    EXPECT_FALSE(content_length_exceeds(headers("16384"), 16384));
    EXPECT_TRUE(content_length_exceeds(headers(" +16385 "), 16384));
    // A value that parse_header_u64 cannot read counts as no declared length, so the answer is
    // false even for the twenty-digit number below. A false result therefore says nothing about
    // the real size, and the reader has to count bytes as well.
    EXPECT_FALSE(content_length_exceeds(headers("-5"), 16384));
    EXPECT_FALSE(content_length_exceeds(headers("huge"), 16384));
    EXPECT_FALSE(content_length_exceeds(headers("99999999999999999999"), 16384));
    EXPECT_FALSE(content_length_exceeds({}, 0));
    // The first header of the name counts, whatever its case.
    std::vector<http::Header> two = {{"content-LENGTH", "1"}, {"Content-Length", "999999"}};
    EXPECT_FALSE(content_length_exceeds(two, 16384));
}

// A body reader that must never be read.
struct UntouchableBody : http::BodyReader {
    bool read_called = false;
    std::expected<std::size_t, std::string> read(std::span<std::uint8_t>) override {
        read_called = true;
        // Zero bytes means the end of the body, so a mistaken read ends at once and the test fails
        // on the flag instead of hanging.
        return 0;
    }
};

// Serves a string as a response body. The position at shows afterwards how much was taken, and
// hint keeps the last limit the reader announced.
struct StringBody : http::BodyReader {
    std::string data;
    std::size_t at = 0;
    std::uint64_t hint = 0;
    explicit StringBody(std::string d) : data(std::move(d)) {}
    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
        // Since at does not pass the end of data, the subtraction cannot wrap. Once everything is
        // read, n is 0, which tells the caller that the body has ended.
        std::size_t n = std::min(out.size(), data.size() - at);
        std::memcpy(out.data(), data.data() + at, n);
        at += n;
        return n;
    }
    void limit_hint(std::uint64_t bytes) override { hint = bytes; }
};

TEST(ProblemBody, IsReadOrGivesNothing) {
    struct Case {
        const char* body;
        std::optional<std::pair<std::string, std::string>> code_title;
    };
    // A Problem may be an object or an array in field order, and missing fields read as empty
    // text. Unknown fields are skipped, but a wrong type, a repeated field, a fourth array element
    // or text after the value rejects the whole body. A status of 65536 is refused because it is
    // one more than 16 bits can hold.
    const Case cases[] = {
        {R"({"code":"E-X","title":"Bad thing","status":409})", std::pair<std::string, std::string>{"E-X", "Bad thing"}},
        {R"({"title":"only a title"})", std::pair<std::string, std::string>{"", "only a title"}},
        {R"(["E-A","Title A"])", std::pair<std::string, std::string>{"E-A", "Title A"}},
        {R"([])", std::pair<std::string, std::string>{"", ""}},
        {R"({"code":"E","extra":[1,2,{"x":null}]})", std::pair<std::string, std::string>{"E", ""}},
        {R"({"code":null,"title":"t"})", std::nullopt},
        {R"({"code":"E","status":"409"})", std::nullopt},
        {R"({"code":"E","status":-1})", std::nullopt},
        {R"({"code":"E","status":1.5})", std::nullopt},
        {R"({"code":"E","status":65536})", std::nullopt},
        {R"({"code":"E","code":"F"})", std::nullopt},
        {R"(["a","b",1,2])", std::nullopt},
        {R"("E-X")", std::nullopt},
        {"", std::nullopt},
        {R"({"code":"E"} x)", std::nullopt},
        {"<html>oops</html>", std::nullopt},
    };
    for (const auto& c : cases) {
        StringBody body(c.body);
        // No headers are passed, so the outcome depends on the body alone.
        auto problem = read_problem({}, body);
        if (!c.code_title) {
            EXPECT_FALSE(problem.has_value()) << c.body;
            continue;
        }
        ASSERT_TRUE(problem.has_value()) << c.body;
        EXPECT_EQ(problem->code, c.code_title->first);
        EXPECT_EQ(problem->title, c.code_title->second);
    }
}

TEST(ProblemBody, IsCappedAt16KiB) {
    UntouchableBody untouched;
    // One byte over the cap by declaration is enough to refuse, and the body must then stay
    // untouched.
    EXPECT_FALSE(read_problem({{"Content-Length", "16385"}}, untouched));
    EXPECT_FALSE(untouched.read_called);

    std::string prefix = R"({"code":"E-BIG","title":")";
    // The prefix is 25 characters and the closing quote and brace are 2, so 16357 letters fill the
    // body to exactly 16384 bytes.
    std::string exact = prefix + std::string(16384 - prefix.size() - 2, 't') + "\"}";
    ASSERT_EQ(exact.size(), 16384u);
    StringBody at_cap(exact);
    auto problem = read_problem({{"Content-Length", "16384"}}, at_cap);
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->code, "E-BIG");
    // The reader asks for one byte more than the cap. That extra byte is what tells a body of
    // exactly 16384 bytes from a longer one.
    EXPECT_EQ(at_cap.hint, 16385u);

    // A trailing space is legal in JSON, so this body would still parse. The refusal comes from
    // its length, counted while reading, as no header declares it.
    StringBody over(exact + " ");  // undeclared, one byte too many
    EXPECT_FALSE(read_problem({}, over));
    EXPECT_LE(over.at, 16385u);
}

TEST(ErrorCode, FollowsTheTable) {
    auto unreachable = [](std::string t) { return GatewayError{GatewayError::Unreachable{std::move(t)}}; };
    auto http = [](std::string code) {
        return GatewayError{GatewayError::Http{std::nullopt, std::move(code), "", 400}};
    };
    EXPECT_EQ(gateway_error_code(unreachable("invalid URL: x")), "TN-2004");
    EXPECT_EQ(gateway_error_code(unreachable("invalid URL:x")), "TN-2001");
    EXPECT_EQ(gateway_error_code(unreachable("URL has no host: mailto:x")), "TN-2004");
    EXPECT_EQ(gateway_error_code(unreachable("release builds only connect over https:// (http:// is for localhost "
                                              "only): http://x")),
              "TN-2004");
    EXPECT_EQ(gateway_error_code(unreachable("only https:// is accepted (http:// for localhost only): ftp://x")),
              "TN-2004");
    EXPECT_EQ(gateway_error_code(unreachable("Invalid URL: x")), "TN-2001");
    EXPECT_EQ(gateway_error_code(unreachable("Operation timed out")), "TN-2001");
    // A code sent by the gateway is passed on unchanged, whatever its style; the TN codes are for
    // errors that bring none of their own.
    EXPECT_EQ(gateway_error_code(http("E-NODE-REPLAY")), "E-NODE-REPLAY");
    EXPECT_EQ(gateway_error_code(http("update_required")), "update_required");
    EXPECT_EQ(gateway_error_code(http("")), "TN-2003");
    EXPECT_EQ(gateway_error_code(GatewayError{GatewayError::Unreadable{"x"}}), "TN-2002");
    EXPECT_EQ(gateway_error_code(GatewayError{GatewayError::UpdateRequired{""}}), "TN-2005");
}

TEST(BaseUrl, ChoosesEnvironmentThenProfileThenDefault) {
    using O = std::optional<std::string>;
    // Blanks decide only whether the environment value counts as set. A value that counts is
    // returned as it stands, with its spaces.
    EXPECT_EQ(gateway_base_url(O(" https://env.example "), O("https://profile.example")), " https://env.example ");
    EXPECT_EQ(gateway_base_url(O("   "), O("https://profile.example")), "https://profile.example");
    EXPECT_EQ(gateway_base_url(O(""), O("")), "");
    EXPECT_EQ(gateway_base_url(std::nullopt, std::nullopt), default_gateway_url);
    EXPECT_EQ(gateway_base_url(O("\t\n"), std::nullopt), default_gateway_url);
    // The built-in address has to pass the same check as a configured one; a false result means
    // there is no objection.
    EXPECT_FALSE(check_gateway_url(default_gateway_url));

    Profile profile;
    // A profile without a gateway address falls through to the default, just like no profile value
    // at all.
    EXPECT_EQ(gateway_base_url(std::nullopt, profile), default_gateway_url);
    profile.gateway_url = "https://from.profile";
    EXPECT_EQ(gateway_base_url(O(" "), profile), "https://from.profile");
}

TEST(BaseUrl, LosesEveryTrailingSlash) {
    // All three slashes go, but a path such as /api in the next case stays.
    EXPECT_EQ(GatewayClient("https://g.example///", test::test_seed(), "n").base_url(), "https://g.example");
    EXPECT_EQ(GatewayClient("https://g.example/api", test::test_seed(), "n").base_url(), "https://g.example/api");
    GatewayClient client("https://g.example/", NodeKeySeed(test::test_seed()), "n");
    GatewayClient copy = client.clone();
    EXPECT_EQ(copy.base_url(), "https://g.example");
    // Comparing addresses shows that the clone uses the same key object and not a second copy of
    // it. The thread and throttle handles are shared in the same way, so copies work under one
    // common throttle.
    EXPECT_EQ(&copy.key(), &client.key());
    EXPECT_EQ(copy.threads(), client.threads());
    EXPECT_EQ(copy.throttle(), client.throttle());
    EXPECT_EQ(copy.request_timeout(), std::chrono::seconds(10));
    EXPECT_EQ(copy.lease_timeout(), std::chrono::seconds(35));
}

}  // namespace
