// A scriptable HTTP/1.1 server on the loopback interface for tests that need
// a real gateway (or any HTTP server) to talk to.
//
//   tolvek::test::TestGateway gw({.node_key = key.public_key()});
//   gw.queue("POST", "/v1/node-gateway/heartbeat", Reply::json(200, R"({"next_heartbeat_s":15})"));
//   GatewayClient client(gw.base_url(), seed, "node-1");
//   ... client.post_heartbeat(...) ...
//   auto seen = gw.requests();   // every request, in arrival order
//
// It listens on 127.0.0.1 (or ::1) on a port the kernel picks, serves each
// connection on a thread of its own with keep-alive, and records every
// request: method, target, headers in their order and spelling, the decoded
// body, the raw bytes and the number of the connection it came on.
//
// Replies are chosen in this order: the next reply queued for the request's
// method and path (path without query), the next one queued for the path
// with any method, the handler, the fallback (404 with a problem body).
// A `Reply` can lie about its length, come chunked or gzip-compressed, come
// late, never come, stop half-way, reset the connection, or be raw bytes.
// Waiting replies end early when the client hangs up or the gateway stops,
// so a test never waits for a delay longer than its client's patience.
//
// Signature check: given the node's public key, the gateway checks the
// `Tolvek-Node-Signature` of every request that carries one against its own
// rebuild of the signed text (upper-case method, path without query and
// without `base_path`, the `Tolvek-Timestamp` header, the lowercase hex
// SHA-256 of the body, joined by line feeds) and records the verdict.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto.hpp"

namespace tolvek::test {

struct HeaderLine {
    std::string name;
    std::string value;
};

enum class SignatureVerdict { Absent, Valid, Invalid };

struct RecordedRequest {
    std::string method;
    std::string target;  // as in the request line
    std::string path;    // the target without its query
    std::vector<HeaderLine> headers;
    std::string body;    // de-chunked
    std::string raw;     // head and body as they arrived
    std::uint64_t connection = 0;  // 1 for the first connection accepted
    SignatureVerdict signature = SignatureVerdict::Absent;
    std::string signature_detail;  // why a signature was refused
    std::chrono::steady_clock::time_point arrived{};  // when its head was read

    // The first header of that name, compared without regard to case.
    const std::string* header(std::string_view name) const;
    std::vector<std::string> header_names() const;
};

struct Reply {
    enum class Framing { Length, Chunked, Close };

    std::uint16_t status = 200;
    std::string reason;               // default: the usual phrase
    std::vector<HeaderLine> headers;  // sent after the framing headers
    std::string body;
    Framing framing = Framing::Length;
    std::optional<std::uint64_t> content_length;  // declared instead of the true length
    bool gzip = false;                            // compress the body, "Content-Encoding: gzip"
    std::chrono::milliseconds delay{0};           // before anything is sent
    bool hang = false;                            // never answer
    std::optional<std::size_t> cut_after;         // close after this many body bytes on the wire
    bool reset = false;                           // reset the connection instead of answering
    std::string raw;                              // sent verbatim instead of a built reply
    bool close = false;                           // close the connection after the reply
    // Send the body in pieces of `pace_bytes` with `pace_interval` between
    // them (a slow server); 0: all at once.
    std::size_t pace_bytes = 0;
    std::chrono::milliseconds pace_interval{0};

    static Reply json(std::uint16_t status, std::string body);
    static Reply problem(std::uint16_t status, std::string_view code, std::string_view title);
    static Reply empty(std::uint16_t status);
};

// Checks a standard Base64 Ed25519 signature (88 characters) of `text`
// with OpenSSL directly; on failure `detail` says why.
bool verify_ed25519_b64(const Ed25519PublicKey& key, std::string_view text, std::string_view signature_b64,
                        std::string& detail);

// Lowercase hexadecimal SHA-256, computed with OpenSSL directly.
std::string sha256_hex_of(std::string_view bytes);

class TestGateway {
public:
    enum class Family { Ipv4, Ipv6 };
    struct Options {
        Family family = Family::Ipv4;
        std::optional<Ed25519PublicKey> node_key;
        // A path under which the gateway lives: part of base_url(), not of
        // the signed path.
        std::string base_path;
        // The port to listen on; 0 lets the kernel pick one. When the port
        // is taken the kernel picks another: compare port() with it.
        std::uint16_t port = 0;
    };

    TestGateway();
    explicit TestGateway(Options options);
    ~TestGateway();
    TestGateway(const TestGateway&) = delete;
    TestGateway& operator=(const TestGateway&) = delete;

    // "http://127.0.0.1:{port}" or "http://[::1]:{port}", then base_path.
    std::string base_url() const;
    std::uint16_t port() const;

    void queue(std::string method, std::string path, Reply reply);
    void queue(std::string path, Reply reply);  // any method
    void set_handler(std::function<std::optional<Reply>(const RecordedRequest&)> handler);
    void set_fallback(Reply reply);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    std::size_t connection_count() const;

    // Closes every connection and stops serving; the destructor does it too.
    void stop();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tolvek::test
