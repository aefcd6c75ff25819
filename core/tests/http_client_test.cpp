// The blocking HTTP client against the loopback test gateway: replies of
// every shape, body caps while reading, failures, redirects, connection
// reuse, the replaceable resolver.
#include "http.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "gateway.hpp"
#include "support/test_bytes.hpp"
#include "support/test_gateway.hpp"

using namespace tolvek;
using tolvek::test::Reply;
using tolvek::test::TestGateway;

namespace {

// Drives the client over real loopback connections and checks both what it returns and what the
// gateway recorded. Most tests queue a Reply for a path, send a request built by get, and read the
// body through read_all, read_in_spans or read_body_capped. A successful send means that the
// headers have come; the body is pulled afterwards, so a broken body shows up as a read error and
// not as a failed send. This helper makes a new client on each call, so tests about shared
// connections or handles keep one client of their own.
http::Client client(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    http::ClientOptions options;
    options.user_agent = http::user_agent();
    options.timeout = timeout;
    return http::Client(options);
}

// Sets just the URL. Tests that use the result unchanged rely on the default method being GET and
// on no body being sent.
http::Request get(const std::string& url) {
    http::Request r;
    r.url = url;
    return r;
}

// The cap of 64 MiB is far above the bodies read through here. A failed read is recorded with
// EXPECT, since ASSERT cannot be used in a function that returns a value, and the empty string
// then fails the caller's comparison as well.
std::string read_all(http::BodyReader& body) {
    auto bytes = read_body_capped(body, 64u << 20);
    EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : response_read_error_text(bytes.error()));
    return bytes ? *bytes : std::string();
}

TEST(HttpClient, GivesStatusHeadersAndBody) {
    TestGateway gw;
    Reply reply = Reply::json(201, R"({"ok":true})");
    // Two headers whose names differ in case alone. Look-up ignores case, so both match, and the
    // first one received has to win.
    reply.headers.push_back({"X-Custom", "one"});
    reply.headers.push_back({"x-custom", "two"});
    gw.queue("GET", "/thing", reply);
    // The client is a temporary that is gone after this statement, while the body is read further
    // down. A response therefore has to keep alive whatever its transfer needs.
    auto response = client().send(get(gw.base_url() + "/thing?q=1"));
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->status(), 201);
    ASSERT_NE(response->header("X-CUSTOM"), nullptr);
    EXPECT_EQ(*response->header("x-custom"), "one");  // the first of that name
    EXPECT_EQ(*response->header("content-type"), "application/json");
    EXPECT_EQ(read_all(*response), R"({"ok":true})");

    auto seen = gw.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    // The reply was queued for the bare path, and the recorded target shows that the query was
    // sent along with it.
    EXPECT_EQ(seen[0].target, "/thing?q=1");
    EXPECT_EQ(*seen[0].header("user-agent"), "tolvek-node/2.1.0");
}

TEST(HttpClient, DecodesChunkedAndGzipBodies) {
    TestGateway gw;
    std::string big(300000, 'x');
    // Every seventh byte becomes a letter that depends on its position, so lost or swapped pieces
    // show up, which a run of equal bytes would hide.
    for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
    Reply chunked = Reply::json(200, big);
    chunked.framing = Reply::Framing::Chunked;
    Reply zipped = Reply::json(200, big);
    zipped.gzip = true;
    Reply both = zipped;
    both.framing = Reply::Framing::Chunked;
    // This form gives no length and no chunks: the end of the connection is the end of the body,
    // and the reader must take it as a normal end.
    Reply until_close = Reply::json(200, big);
    until_close.framing = Reply::Framing::Close;
    for (const Reply& r : {chunked, zipped, both, until_close}) {
        gw.queue("/body", r);
        auto response = client().send(get(gw.base_url() + "/body"));
        ASSERT_TRUE(response) << response.error().text;
        EXPECT_EQ(read_all(*response), big);
    }
    // Gzip is the one encoding offered, so a server has no reason to choose one that these tests
    // do not cover.
    EXPECT_EQ(*gw.requests().front().header("accept-encoding"), "gzip");
}

TEST(HttpClient, CapsTheBodyWhileReading) {
    TestGateway gw;
    // 64 MiB of zeros compress to about 64 KiB: the cap counts decoded bytes
    // and stops the transfer once it is passed.
    Reply bomb = Reply::json(200, std::string(64u << 20, '0'));
    bomb.gzip = true;
    gw.queue("/bomb", bomb);
    auto response = client().send(get(gw.base_url() + "/bomb"));
    ASSERT_TRUE(response) << response.error().text;
    // The limit is 1 MiB of decoded data. Counting the bytes on the wire, about 64 KiB, would let
    // the whole 64 MiB through.
    auto body = read_body_capped(*response, 1048576);
    ASSERT_FALSE(body);
    EXPECT_EQ(response_read_error_text(body.error()), "response larger than 1048576 bytes");

    // The limit itself is still allowed: 1048576 bytes are read, 1048577 are refused. The replies
    // are chunked, so no declared length gives the size away and the reader has to count.
    for (std::size_t size : {std::size_t{1048576}, std::size_t{1048577}}) {
        Reply exact = Reply::json(200, std::string(size, 'y'));
        exact.framing = Reply::Framing::Chunked;
        gw.queue("/exact", exact);
        auto r = client().send(get(gw.base_url() + "/exact"));
        ASSERT_TRUE(r) << r.error().text;
        auto read = read_body_capped(*r, 1048576);
        EXPECT_EQ(read.has_value(), size == 1048576) << size;
    }
}

TEST(HttpClient, ReportsBodiesThatEndEarly) {
    TestGateway gw;
    Reply short_body = Reply::json(200, std::string(50, 'z'));
    short_body.content_length = 100;  // declares more than it sends, then closes
    short_body.close = true;
    gw.queue("/short", short_body);
    Reply cut = Reply::json(200, std::string(100000, 'z'));
    cut.framing = Reply::Framing::Chunked;
    // The connection ends after 5000 of 100000 bytes, before the closing chunk that would mark a
    // complete body.
    cut.cut_after = 5000;
    gw.queue("/cut", cut);
    for (const char* path : {"/short", "/cut"}) {
        auto response = client().send(get(gw.base_url() + path));
        // The headers arrive whole in both cases, so send has to succeed. The loss must then come
        // out as a read error, because returning the bytes so far would pass a cut body off as a
        // complete one.
        ASSERT_TRUE(response) << path << ": " << response.error().text;
        auto body = read_body_capped(*response, 1048576);
        ASSERT_FALSE(body) << path;
        EXPECT_TRUE(response_read_error_text(body.error()).starts_with("could not read the response: "))
            << response_read_error_text(body.error());
    }
}

// Reads the whole body with spans of the sizes given, in turn.
std::string read_in_spans(http::Response& response, const std::vector<std::size_t>& sizes) {
    std::string out;
    std::vector<std::uint8_t> span;
    // The sizes are used in a circle: {1, 3, 65536} asks for 1, 3, 65536, then 1 again, until the
    // body ends.
    for (std::size_t i = 0;; ++i) {
        span.assign(sizes[i % sizes.size()], 0);
        auto n = response.read(span);
        EXPECT_TRUE(n) << (n ? "" : n.error());
        // Zero bytes mean the end of the body. After an error the bytes read so far are returned,
        // and the failed check above has already marked the test.
        if (!n || *n == 0) return out;
        EXPECT_LE(*n, span.size());
        out.append(reinterpret_cast<const char*>(span.data()), *n);
    }
}

// An identity body is pulled into the reader's own span, the transfer
// pausing between reads: spans smaller than libcurl's pieces (the rest of a
// piece waits), spans that a first piece fills only in part (the next piece
// does not fit: a pause with bytes already in the span), and spans far
// larger, each over the whole body, byte for byte.
TEST(HttpClient, PullsIdentityBodiesIntoSpansOfAnySize) {
    TestGateway gw;
    // The 17 bytes over 1 MiB make the body end in the middle of a span, and the mixed content
    // shows a lost, doubled or moved byte.
    const std::string body = test::pseudo_random_bytes((1u << 20) + 17, 1);
    // 16383 and 16385 lie on either side of 16384, the usual upper size of a piece that libcurl
    // hands over. With the first, one byte of a full piece is left waiting; with the second, one
    // byte of the span stays free and the next piece cannot fit.
    const std::vector<std::vector<std::size_t>> rounds = {
        {1, 3, 65536}, {7, 1, 4093}, {16383}, {16385}, {20000}, {24576, 1}, {40000, 3}, {1u << 20}, {5000, 70000, 16384, 2},
    };
    for (Reply::Framing framing : {Reply::Framing::Length, Reply::Framing::Chunked, Reply::Framing::Close}) {
        for (const auto& sizes : rounds) {
            Reply reply = Reply::json(200, body);
            reply.framing = framing;
            gw.queue("/body", reply);
            auto response = client().send(get(gw.base_url() + "/body"));
            ASSERT_TRUE(response) << response.error().text;
            const std::string got = read_in_spans(*response, sizes);
            EXPECT_EQ(got.size(), body.size()) << "first span " << sizes.front();
            // Compared as a truth value so that a failure does not print a megabyte of binary
            // data.
            EXPECT_TRUE(got == body) << "first span " << sizes.front();
        }
    }
    // A slow server: every read waits for bytes that are not there yet.
    Reply paced = Reply::json(200, body.substr(0, 200000));
    // 200000 bytes in portions of 30000 make seven portions, the last of 20000. The span sizes do
    // not line up with them, so reads meet both waiting data and an empty connection.
    paced.pace_bytes = 30000;
    paced.pace_interval = std::chrono::milliseconds(5);
    gw.queue("/paced", paced);
    auto response = client().send(get(gw.base_url() + "/paced"));
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_TRUE(read_in_spans(*response, {20000, 1, 45000}) == body.substr(0, 200000));
}

// A response dropped in the middle of its body, its transfer paused, gives
// its handle back to the client: the next request on that handle gets its
// own reply whole, over a new connection (the dropped one still holds the
// rest of the old body).
TEST(HttpClient, AResponseDroppedWhilePausedLeavesItsHandleSound) {
    TestGateway gw;
    const std::string big = test::pseudo_random_bytes(2u << 20, 2);
    const std::string small = test::pseudo_random_bytes(299000, 3);
    // One client for all rounds, since the test is about a handle being used again. A new client
    // per request would never meet the state left by the dropped response.
    http::Client shared = client();
    // The drop happens before any read, after one byte, inside the early pieces, and half-way
    // through the 2 MiB body.
    for (std::size_t taken : {std::size_t{0}, std::size_t{1}, std::size_t{20000}, std::size_t{1u << 20}}) {
        SCOPED_TRACE(taken);
        gw.queue("/big", Reply::json(200, big));
        gw.queue("/small", Reply::json(200, small));
        {
            auto dropped = shared.send(get(gw.base_url() + "/big"));
            ASSERT_TRUE(dropped) << dropped.error().text;
            std::vector<std::uint8_t> part(taken);
            std::size_t have = 0;
            while (have < taken) {
                // The span covers just what is still missing, because a read may return fewer
                // bytes than asked for. In this way exactly the chosen amount is taken before the
                // drop.
                auto n = dropped->read(std::span(part).subspan(have));
                ASSERT_TRUE(n && *n > 0);
                have += *n;
            }
            // The cast brings both sides to unsigned bytes. Where char is signed, a byte from 0x80
            // up would otherwise compare as a negative number and never match.
            EXPECT_TRUE(std::equal(part.begin(), part.end(), big.begin(), [](std::uint8_t a, char b) {
                return a == static_cast<std::uint8_t>(b);
            }));
        }
        // Taken after the response is gone and before the next request, so the one connection more
        // that is expected below can belong to that request alone.
        const std::size_t connections = gw.connection_count();
        auto next = shared.send(get(gw.base_url() + "/small"));
        ASSERT_TRUE(next) << next.error().text;
        EXPECT_EQ(next->status(), 200);
        EXPECT_TRUE(read_in_spans(*next, {20000, 7}) == small);
        EXPECT_EQ(gw.connection_count(), connections + 1);
    }
}

TEST(HttpClient, TransportFailuresAreOneLine) {
    TestGateway gw;
    Reply reset;
    reset.reset = true;
    gw.queue("/reset", reset);
    auto r1 = client().send(get(gw.base_url() + "/reset"));
    ASSERT_FALSE(r1);
    EXPECT_FALSE(r1.error().text.empty());
    // The text is meant to fit on one line of output, so it must hold no line feed.
    EXPECT_EQ(r1.error().text.find('\n'), std::string::npos);

    // Nobody listens on the port of a stopped gateway.
    TestGateway gone;
    // The address is taken while the gateway still runs; stopping it then leaves a port that
    // refuses connections.
    std::string url = gone.base_url() + "/x";
    gone.stop();
    auto r2 = client().send(get(url));
    ASSERT_FALSE(r2);
    EXPECT_FALSE(r2.error().text.empty());
}

TEST(HttpClient, NothingWaitsPastTheTimeout) {
    TestGateway gw;
    Reply late = Reply::json(200, "{}");
    late.hang = true;
    gw.queue("/late", late);
    Reply half;
    // Declares 10 bytes, sends 5 and says nothing more. The headers are complete, so send succeeds
    // and the timeout has to strike during the body read.
    half.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345";
    gw.queue("/half", half);

    auto started = std::chrono::steady_clock::now();
    // No header ever comes for this path, so here the timeout ends the send itself. Together with
    // the second request, both phases of an exchange are covered.
    auto r1 = client(std::chrono::milliseconds(300)).send(get(gw.base_url() + "/late"));
    ASSERT_FALSE(r1);
    EXPECT_NE(r1.error().text.find("timed out"), std::string::npos) << r1.error().text;

    auto r2 = client(std::chrono::milliseconds(300)).send(get(gw.base_url() + "/half"));
    ASSERT_TRUE(r2) << r2.error().text;
    auto body = read_body_capped(*r2, 1048576);
    ASSERT_FALSE(body);
    EXPECT_NE(response_read_error_text(body.error()).find("timed out"), std::string::npos);
    // Generous: only a hang would come near it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST(HttpClient, FollowsRedirectsTheCheckAllows) {
    TestGateway gw;
    Reply moved = Reply::empty(302);
    // A relative Location is resolved against the URL that was asked for, and the response then
    // reports the final URL with its query.
    moved.headers.push_back({"Location", "/new?x=1"});
    gw.queue("/old", moved);
    gw.queue("/new", Reply::json(200, "\"here\""));
    auto response = client().send(get(gw.base_url() + "/old"));
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->url(), gw.base_url() + "/new?x=1");
    EXPECT_EQ(read_all(*response), "\"here\"");

    // A check that refuses the hop: nothing is sent to it.
    http::ClientOptions options;
    options.user_agent = "t";
    // The check sees a hop before it is requested. A returned text stops the exchange and becomes
    // the error as it stands; none lets the hop go ahead.
    options.redirect_check = [](const url::Url&, const url::Url& hop, std::string_view) -> std::optional<std::string> {
        if (hop.path() == "/forbidden") return "hop refused";
        return std::nullopt;
    };
    Reply to_forbidden = Reply::empty(307);
    to_forbidden.headers.push_back({"Location", gw.base_url() + "/forbidden"});
    gw.queue("/start", to_forbidden);
    auto refused = http::Client(options).send(get(gw.base_url() + "/start"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "hop refused");
    for (const auto& r : gw.requests()) EXPECT_NE(r.path, "/forbidden");

    // A loop ends at the hop limit.
    Reply loop = Reply::empty(302);
    loop.headers.push_back({"Location", "/loop"});
    // The handler gives the same redirect whenever "/loop" is asked for, so nothing on the
    // server's side ends the chain and the client has to stop by itself.
    gw.set_handler([&](const test::RecordedRequest& r) -> std::optional<Reply> {
        if (r.path == "/loop") return loop;
        return std::nullopt;
    });
    auto looped = client().send(get(gw.base_url() + "/loop"));
    ASSERT_FALSE(looped);

    // 303 continues as a GET without body; 307 repeats the POST.
    gw.set_handler(nullptr);
    for (std::uint16_t code : {std::uint16_t{303}, std::uint16_t{307}}) {
        Reply see_other = Reply::empty(code);
        see_other.headers.push_back({"Location", "/target"});
        gw.queue("POST", "/form", see_other);
        gw.queue("/target", Reply::json(200, "{}"));
        http::Request post = get(gw.base_url() + "/form");
        post.method = "POST";
        post.body = "payload";
        post.send_body = true;
        post.headers.push_back({"content-type", "application/json"});
        // The POST needs an explicit body flag besides the body itself. After a 307 the second
        // request must be the same POST again, while a 303 turns it into a GET.
        ASSERT_TRUE(client().send(post));
        auto last = gw.requests().back();
        EXPECT_EQ(last.path, "/target");
        EXPECT_EQ(last.method, code == 303 ? "GET" : "POST");
        EXPECT_EQ(last.body, code == 303 ? "" : "payload");
        // The content type describes the body, so it has to go when a 303 drops the body and stay
        // when a 307 repeats it.
        EXPECT_EQ(last.header("content-type") != nullptr, code == 307);
    }

    // Not following: the 3xx is the reply.
    options.follow_redirects = false;
    gw.queue("/old", moved);
    auto unfollowed = http::Client(options).send(get(gw.base_url() + "/old"));
    ASSERT_TRUE(unfollowed);
    EXPECT_EQ(unfollowed->status(), 302);
}

// Credentials in a Location are never sent on and never printed: a hop that
// is followed goes without them, and a refusal names the hop without them.
TEST(HttpClient, CredentialsInARedirectAreNeitherSentNorPrinted) {
    TestGateway gw;
    // The fallback answers any path, also when the gateway is reached as localhost. A hop that
    // should have been refused would thus succeed and be noticed.
    gw.set_fallback(Reply::json(200, "\"landed\""));
    const std::string port = std::to_string(gw.port());
    struct Case {
        const char* what;
        std::string location;
        bool within_origin;  // the request holds its redirects to its origin
        bool gateway_policy; // the gateway's redirect check
        bool followed;
    };
    const Case cases[] = {
        {"same origin, user and password", "http://user:pw@127.0.0.1:" + port + "/next", true, false, true},
        {"same origin, user only", "http://user@127.0.0.1:" + port + "/next", false, false, true},
        {"same origin, password only", "http://:pw@127.0.0.1:" + port + "/next", false, true, true},
        {"relative to another authority", "//user:pw@127.0.0.1:" + port + "/next", false, false, true},
        {"another origin", "http://user:pw@localhost:" + port + "/next", true, false, false},
        {"another scheme", "ftp://user:pw@127.0.0.1/next", false, false, false},
        {"outside the policy", "http://user:pw@example.com/next", false, true, false},
        {"another origin, no slashes", "http:user:pw@localhost:" + port + "/next", true, false, false},
        {"another origin, backslashes", "http:\\\\user:pw@localhost:" + port + "/next", true, false, false},
        {"outside the policy, no slashes", "http:user:pw@example.com/next", false, true, false},
        {"a password holding a slash", "http://user:p/w@example.com/next", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The gateway keeps the requests of earlier cases, so the checks below start at this
        // count.
        const std::size_t before = gw.request_count();
        Reply moved = Reply::empty(302);
        moved.headers.push_back({"Location", c.location});
        gw.queue("/start", moved);
        http::ClientOptions options =
            c.gateway_policy ? gateway_agent_options(std::chrono::seconds(20)) : http::ClientOptions{};
        options.user_agent = "t";
        http::Request request = get(gw.base_url() + "/start");
        request.redirects_within_origin = c.within_origin;
        auto reply = http::Client(options).send(request);
        auto seen = gw.requests();
        for (std::size_t i = before; i < seen.size(); ++i) {
            // Credentials in a URL usually travel as a Basic header, which is encoded and would
            // not show "pw" as plain text. The header is therefore checked apart from the raw
            // request.
            EXPECT_EQ(seen[i].header("authorization"), nullptr) << seen[i].raw;
            EXPECT_EQ(seen[i].raw.find("pw"), std::string::npos) << seen[i].raw;
        }
        if (c.followed) {
            ASSERT_TRUE(reply) << reply.error().text;
            EXPECT_EQ(reply->status(), 200);
            // The reported URL has to be the landing page without the user part, since it may be
            // printed just like an error.
            EXPECT_EQ(reply->url(), gw.base_url() + "/next");
            EXPECT_EQ(seen.back().path, "/next");
            continue;
        }
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().text.find("pw"), std::string::npos) << reply.error().text;
        // The password with a slash does not contain "pw" in one piece, so for that case the user
        // name and the "@" are what would give a leak away.
        EXPECT_EQ(reply.error().text.find("user"), std::string::npos) << reply.error().text;
        EXPECT_EQ(reply.error().text.find('@'), std::string::npos) << reply.error().text;
    }
}

// The whole exchange shares one timeout; running out of it on a later hop
// reports the time spent over all hops, not that hop's share.
TEST(HttpClient, ATimeoutOverRedirectsReportsTheWholeTime) {
    TestGateway gw;
    Reply slow_move = Reply::empty(302);
    // The first hop uses 400 of the 1000 milliseconds and leaves about 600 for the last one. A
    // message that gave that hop's share alone would say about 600 and fail the lower bound below.
    slow_move.delay = std::chrono::milliseconds(400);
    slow_move.headers.push_back({"Location", "/next"});
    Reply late = Reply::json(200, "{}");
    late.hang = true;
    Reply half;
    half.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345";
    struct Case {
        const char* what;
        Reply last;
        bool headers_come;
    };
    const Case cases[] = {{"no reply on the last hop", late, false}, {"a body cut short on the last hop", half, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gw.queue("/start", slow_move);
        gw.queue("/next", c.last);
        auto started = std::chrono::steady_clock::now();
        auto reply = client(std::chrono::milliseconds(1000)).send(get(gw.base_url() + "/start"));
        std::string text;
        if (c.headers_come) {
            ASSERT_TRUE(reply) << reply.error().text;
            auto body = read_body_capped(*reply, 1048576);
            ASSERT_FALSE(body);
            text = response_read_error_text(body.error());
        } else {
            ASSERT_FALSE(reply);
            text = reply.error().text;
        }
        // Measured around the whole call, so it is an upper bound for the time that the client may
        // report.
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        // "... operation timed out after {ms} milliseconds, redirects included"
        const std::string marker = "operation timed out after ";
        const auto at = text.find(marker);
        ASSERT_NE(at, std::string::npos) << text;
        const auto end = text.find(" milliseconds, redirects included", at);
        ASSERT_NE(end, std::string::npos) << text;
        // Cuts the number out between the two fixed parts of the message.
        const long reported = std::stol(text.substr(at + marker.size(), end - at - marker.size()));
        EXPECT_GE(reported, 1000) << text;
        EXPECT_LE(reported, spent.count()) << text;
    }
}

TEST(HttpClient, CopiesShareTheirConnections) {
    TestGateway gw;
    gw.set_fallback(Reply::json(200, "{}"));
    http::Client first = client();
    for (int i = 0; i < 20; ++i) {
        http::Client copy = first;
        auto r = copy.send(get(gw.base_url() + "/n"));
        ASSERT_TRUE(r);
        // A connection can be used again once its body has been read to the end. With the rest
        // left unread, the next copy would have to open another one.
        read_all(*r);
    }
    EXPECT_EQ(gw.request_count(), 20u);
    EXPECT_EQ(gw.connection_count(), 1u);
}

TEST(HttpClient, RefusesHeadersThatWouldSplitTheRequest) {
    TestGateway gw;
    http::Request r = get(gw.base_url() + "/x");
    // The line break in the value would end this header on the wire and turn the rest into a
    // header of its own.
    r.headers.push_back({"X-Id", "a\r\nX-Injected: 1"});
    auto response = client().send(r);
    ASSERT_FALSE(response);
    // A space is not allowed in a header name, so the name has to be refused just like the value
    // above.
    r.headers = {{"Bad Name", "v"}};
    EXPECT_FALSE(client().send(r));
    // Both requests were refused before anything was sent, so the gateway saw none.
    EXPECT_EQ(gw.request_count(), 0u);
}

TEST(HttpClient, RefusesWhatIsNoHttpUrl) {
    // Two other schemes, a space inside the host, and a text without a scheme: each has to fail as
    // an error of send.
    for (const char* u : {"ftp://127.0.0.1/", "mailto:x", "http://exa mple/", "not a url"}) {
        auto r = client().send(get(u));
        EXPECT_FALSE(r) << u;
    }
}

TEST(HttpClient, UsesAReplacedResolver) {
    TestGateway gw;
    gw.set_fallback(Reply::json(200, "{}"));
    http::ClientOptions options;
    options.user_agent = "t";
    std::string asked;
    options.resolver = [&](std::string_view host, std::uint16_t port)
        -> std::expected<std::vector<std::string>, std::string> {
        asked = std::string(host) + ":" + std::to_string(port);
        // The ending ".test" is reserved and has no public addresses, so the request can reach the
        // gateway only if this function was asked.
        if (host == "gateway.test") return std::vector<std::string>{"127.0.0.1"};
        return std::unexpected("no IPv6 address");
    };
    std::string url = "http://gateway.test:" + std::to_string(gw.port()) + "/r";
    auto ok = http::Client(options).send(get(url));
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(asked, "gateway.test:" + std::to_string(gw.port()));
    // The Host header keeps the name and port from the URL; the address from the resolver is used
    // for the connection alone.
    EXPECT_EQ(*gw.requests().at(0).header("host"), "gateway.test:" + std::to_string(gw.port()));

    auto failed = http::Client(options).send(get("http://elsewhere.test/"));
    ASSERT_FALSE(failed);
    // The resolver's own text arrives unchanged as the error of send.
    EXPECT_EQ(failed.error().text, "no IPv6 address");
}

TEST(HttpClient, SpeaksIpv6) {
    // This test needs a machine with an IPv6 loopback address, since the gateway listens there.
    TestGateway gw(TestGateway::Options{.family = TestGateway::Family::Ipv6});
    gw.queue("/v6", Reply::json(200, "6"));
    auto r = client().send(get(gw.base_url() + "/v6"));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(read_all(*r), "6");
}

TEST(HttpClient, SendsBodiesWithTheGivenMethod) {
    TestGateway gw;
    gw.set_fallback(Reply::json(200, "{}"));
    for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
        http::Request r = get(gw.base_url() + "/m");
        r.method = method;
        // The method is part of the body, so the comparison further down also shows that no body
        // went out with another request's method.
        r.body = std::string("body of ") + method;
        r.send_body = true;
        r.headers.push_back({"content-type", "text/plain"});
        auto response = client().send(r);
        ASSERT_TRUE(response) << method;
    }
    // No body flag is set, so this DELETE must go out without a body, and the client must not add
    // a content type of its own.
    http::Request bare = get(gw.base_url() + "/m");
    bare.method = "DELETE";
    ASSERT_TRUE(client().send(bare));
    auto seen = gw.requests();
    ASSERT_EQ(seen.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(seen[i].body, "body of " + seen[i].method);
        // With an Expect header the client would hold the body back until the server agrees, which
        // can cost a wait; none may be sent.
        EXPECT_EQ(seen[i].header("expect"), nullptr);
        EXPECT_EQ(*seen[i].header("content-type"), "text/plain");
    }
    EXPECT_EQ(seen[4].method, "DELETE");
    EXPECT_EQ(seen[4].body, "");
    EXPECT_EQ(seen[4].header("content-type"), nullptr);
}

}  // namespace
