// The node's blocking HTTP client, over libcurl.
//
// A `Client` is cheap to copy: copies share one pool of transfer handles, and
// with them the open connections, so requests made through any copy on any
// thread reuse connections to the same server. Each request blocks the
// calling thread; its `Response` is returned as soon as the headers of the
// final reply are in, and its body is then pulled through `read`, so a
// caller decides how much of it to take (and a bandwidth throttle can wrap
// the reader). The transfer's timeout covers the whole exchange, body
// included: nothing waits past it.
//
// Every URL is parsed by the node's URL layer (url.hpp) and handed to libcurl
// in its serialised form, so the URL that a caller checked is the URL that is
// fetched. Only http and https are spoken. Redirects (301, 302, 303, 307,
// 308) are followed when the client is set to, at most `max_redirects` hops,
// and every hop's URL is put to the client's `redirect_check` before
// anything connects to it. A 303, and a 301 or 302 after a POST, continue
// as a GET without body; the others repeat the request as it was, headers
// included, which is why a request can hold its redirects to its own origin.
// The timeout covers the whole exchange, every hop included, and a hop that
// runs out of it reports the time spent since the request began. A user name
// or password in a Location is dropped: it is neither sent to the hop (no
// Authorization header comes of it) nor repeated in any failure text.
//
// An identity body is pulled: between reads the transfer pauses, so bytes
// stay in the socket until the reader asks for them and then go straight
// from libcurl's buffer into the reader's span (one copy; only the part of a
// piece that a smaller span cannot take waits in between).
//
// Replies are asked for in gzip or identity and decoded here, only as far as
// the reader reads (http_coding.hpp): body limits count decoded bytes and
// hold from the first byte, whatever the reply expands to; the
// content-length header shows what the server declared.
//
// What libcurl gives by itself: TLS 1.2 and later with the system's root
// certificates, proxies from the environment (http_proxy, https_proxy,
// all_proxy, no_proxy).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "url.hpp"

namespace tolvek::http {

struct Header {
    std::string name;
    std::string value;
};

// The value of the first header named `name`, compared without regard to
// ASCII case; null when there is none.
const std::string* find_header(const std::vector<Header>& headers, std::string_view name);

// A reader of a reply body. `read` fills the front of `out` and returns how
// many bytes it wrote; 0 means the body has ended. A failure is a one-line
// description of what went wrong.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    virtual std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) = 0;
    // Tells the reader that its caller will take at most `bytes` bytes in
    // all, so a transport may stop receiving past them. Readers that wrap
    // another reader pass it on.
    virtual void limit_hint(std::uint64_t bytes) { (void)bytes; }
};

// A failure to get a reply at all: name resolution, connection, TLS, timeout,
// a refused redirect, a malformed URL or header. One line of text.
struct TransportError {
    std::string text;
};

// Resolves a host name (or address text) and port to the addresses to
// connect to, each an IPv4 or IPv6 address in text form; or a failure text.
using Resolver =
    std::function<std::expected<std::vector<std::string>, std::string>(std::string_view host, std::uint16_t port)>;

struct ClientOptions {
    std::string user_agent;
    // The whole exchange of a request that sets no timeout of its own.
    std::chrono::milliseconds timeout{10'000};
    // Connection set-up; none leaves libcurl's default.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // The longest wait for the next bytes of a reply (its headers or its
    // body) once the request is under way; none: no such limit.
    std::optional<std::chrono::milliseconds> idle_timeout;
    bool follow_redirects = true;
    int max_redirects = 5;
    // Asked about the URL of every redirect hop before anything is sent
    // to it, with the URL the request started from: none lets it go ahead,
    // a text refuses it (and becomes the transport failure's text). Unset:
    // every http or https hop goes.
    std::function<std::optional<std::string>(const url::Url& first, const url::Url& hop, std::string_view text)>
        redirect_check;
    // Replaces the system's name resolution when set.
    Resolver resolver;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;  // sent in this order, after libcurl's own
    std::string body;             // sent when `send_body` is true
    bool send_body = false;
    // Replaces the client's timeout for this request.
    std::optional<std::chrono::milliseconds> timeout;
    // The most decoded body bytes the caller will take: nothing past them
    // is received. Readers may lower it further with `limit_hint`.
    std::optional<std::uint64_t> body_limit;
    // Redirects are followed only to the request's own origin (scheme,
    // host and port): a signed request never takes its signature, headers
    // or body anywhere else.
    bool redirects_within_origin = false;
};

class Transfer;

// A reply whose headers are in. Dropping it before the body ends closes its
// connection instead of returning it to the pool.
class Response final : public BodyReader {
public:
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response() override;

    std::uint16_t status() const noexcept;
    // The headers of the final reply, in the order received.
    const std::vector<Header>& headers() const noexcept;
    const std::string* header(std::string_view name) const { return find_header(headers(), name); }
    // The URL of the final reply (after redirects).
    const std::string& url() const noexcept;

    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override;
    void limit_hint(std::uint64_t bytes) override;
    // After a failed read: the server closed the connection in an orderly
    // way before the body reached its declared length (as opposed to a
    // reset, a timeout or a damaged body).
    bool ended_short() const noexcept;

private:
    friend class Client;
    explicit Response(std::unique_ptr<Transfer> transfer) noexcept;
    std::unique_ptr<Transfer> transfer_;
};

class Client {
public:
    explicit Client(ClientOptions options);

    // Sends the request and waits for the headers of the final reply. Any
    // status is a reply; only a failure to get one is an error.
    std::expected<Response, TransportError> send(const Request& request) const;

    const ClientOptions& options() const noexcept;

private:
    friend class Transfer;
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// The user agent of every HTTP client of the program: "tolvek-node/{}".
std::string user_agent();

}  // namespace tolvek::http
