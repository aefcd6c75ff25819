/*
 * Runs an HTTP/1.1 server on the loopback address that records what a client sends and answers as
 * the test scripted. One thread accepts connections and starts a worker for each, which reads a
 * request, checks its signature if a node key is set, logs it, picks a reply and writes it, faults
 * included. Threads share one State and hold it by shared pointer; its mutex guards the log, the
 * queues and the lists of sockets and workers. Stopping wakes and joins every thread before the
 * descriptors they poll are closed.
 */
#include "support/test_gateway.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace tolvek::test {

namespace {

// Maps only A to Z, so header matching doesn't depend on the process locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Strips a trailing carriage return too, besides the spaces and tabs allowed around a header
// value. The result points into the input.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The longest 64-bit value has 20 digits, so 24 characters always suffice.
std::string decimal(std::uint64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    return std::string(buf, end);
}

std::string hex_lower(const unsigned char* data, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 409: return "Conflict";
        case 422: return "Unprocessable Content";
        case 425: return "Too Early";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// Compresses in one call, which works because the output buffer is sized from deflateBound
// beforehand.
std::string gzip(std::string_view data) {
    z_stream z{};
    // Adding 16 to the 15 window bits selects the gzip wrapper in place of the zlib one.
    deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The signature check, written from the protocol's description of the signed
// request text; it shares nothing with the client's own code.
void check_signature(RecordedRequest& request, const Ed25519PublicKey& key, std::string_view base_path) {
    // An unsigned request keeps its initial verdict, so a test can tell it from a badly signed
    // one.
    const std::string* signature = request.header("Tolvek-Node-Signature");
    if (!signature) return;
    // Set before the checks, so each early return below leaves the request Invalid with a detail
    // that says why.
    request.signature = SignatureVerdict::Invalid;
    const std::string* timestamp = request.header("Tolvek-Timestamp");
    if (!timestamp) {
        request.signature_detail = "no Tolvek-Timestamp header";
        return;
    }
    std::string_view path = request.path;
    if (!path.starts_with(base_path)) {
        request.signature_detail = "path outside the base path";
        return;
    }
    // The signed path leaves out the base path: with base "/v1", a request for "/v1/jobs" is
    // signed as "/jobs". The query was already cut off when the path was parsed.
    path.remove_prefix(base_path.size());
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // An empty body is hashed as well, so the last line of the signed text is never missing.
    SHA256(reinterpret_cast<const unsigned char*>(request.body.data()), request.body.size(), digest);
    std::string text;
    // The signed text has four lines joined by newlines, with none at the end: upper-case method,
    // path, timestamp and lower-case hex body hash. One byte of difference makes verification
    // fail.
    for (char c : request.method) text += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    text += '\n';
    text.append(path);
    text += '\n';
    text += *timestamp;
    text += '\n';
    text += hex_lower(digest, sizeof digest);

    std::string detail;
    bool ok = verify_ed25519_b64(key, text, *signature, detail);
    if (ok) request.signature = SignatureVerdict::Valid;
    else request.signature_detail = detail + " over: " + text;
}

}  // namespace

bool verify_ed25519_b64(const Ed25519PublicKey& key, std::string_view text, std::string_view signature,
                        std::string& detail) {
    // 64 bytes make 22 Base64 groups, the last one padded, hence 22 * 4 = 88 characters.
    if (signature.size() != 88) {
        detail = "signature is not 88 characters";
        return false;
    }
    // The decoder counts padding as bytes, so 22 groups give 66; the two beyond the 64-byte
    // signature are ignored. Checking for both '=' signs rules out a longer value that would also
    // decode to 66.
    unsigned char raw[66];
    int n = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(signature.data()), 88);
    if (n != 66 || signature[86] != '=' || signature[87] != '=') {
        detail = "signature is not Base64 of 64 bytes";
        return false;
    }
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 hashes internally, so no digest is named and the whole text goes through the
    // one-shot call. A failed allocation or key load ends the chain early, and both free calls
    // below accept null.
    bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
              EVP_DigestVerify(ctx, raw, 64, reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    if (!ok) detail = "signature does not verify";
    return ok;
}

std::string sha256_hex_of(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return hex_lower(digest, sizeof digest);
}

// Returns the first match, ignoring case, or null if there is none. The pointer refers into this
// request and lasts only while its headers stay unchanged.
const std::string* RecordedRequest::header(std::string_view name) const {
    for (const auto& h : headers)
        if (same_name(h.name, name)) return &h.value;
    return nullptr;
}

std::vector<std::string> RecordedRequest::header_names() const {
    std::vector<std::string> names;
    for (const auto& h : headers) names.push_back(h.name);
    return names;
}

Reply Reply::json(std::uint16_t status, std::string body) {
    Reply r;
    r.status = status;
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = std::move(body);
    return r;
}

// Code and title are copied in without JSON escaping, so pass text that has no quotes, backslashes
// or control characters.
Reply Reply::problem(std::uint16_t status, std::string_view code, std::string_view title) {
    std::string body = "{\"code\":\"";
    body += code;
    body += "\",\"title\":\"";
    body += title;
    body += "\",\"status\":";
    body += decimal(status);
    body += '}';
    return json(status, std::move(body));
}

Reply Reply::empty(std::uint16_t status) {
    Reply r;
    r.status = status;
    return r;
}

// ---- the server --------------------------------------------------------------------------------------
struct TestGateway::State : std::enable_shared_from_this<TestGateway::State> {
    Options options;
    int listen_fd = -1;
    // An eventfd written once at shutdown and never read, so it stays readable and wakes every
    // thread that polls it.
    int wake_fd = -1;
    std::uint16_t port = 0;
    // Atomic because the loops test it without taking the mutex.
    std::atomic<bool> stopping{false};
    std::thread acceptor;

    // Guards the fields below it. It is never held during socket reads or writes, or while the
    // handler runs.
    mutable std::mutex mutex;
    std::vector<std::thread> workers;
    // Sockets still owned by a worker, kept so that shutdown can interrupt them.
    std::vector<int> open_fds;
    std::vector<RecordedRequest> log;
    std::uint64_t connections = 0;
    struct Queued {
        std::string method;  // empty: any
        std::string path;
        std::deque<Reply> replies;
    };
    std::vector<Queued> queues;
    std::function<std::optional<Reply>(const RecordedRequest&)> handler;
    Reply fallback = Reply::problem(404, "E-NOT-FOUND", "no reply queued");

    void start();
    void shutdown();
    void accept_loop();
    void serve(int fd, std::uint64_t connection);
    Reply choose(const RecordedRequest& request);

    // Waits up to `timeout` (none: for ever) while watching the client and
    // the stop signal. False when the client went away or the gateway stops.
    bool linger(int fd, std::optional<std::chrono::milliseconds> timeout);
    // Reads more bytes into `buffer`; false at the end of the connection.
    bool fill(int fd, std::string& buffer);
    bool send_all(int fd, std::string_view data);
    bool send_reply(int fd, const Reply& reply, bool& keep_open);
};

// Needs a State already owned by a shared pointer, because the acceptor thread captures
// shared_from_this. That is why the constructor of TestGateway calls it after make_shared.
void TestGateway::State::start() {
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bool v6 = options.family == Family::Ipv6;
    listen_fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a fixed port be bound again while connections of an earlier gateway are still in
    // TIME_WAIT.
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (v6) {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_loopback;
        addr.sin6_port = htons(options.port);
        bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        // Reads back the bound address: with port 0 the kernel picks a free port, and this is how
        // it becomes known.
        getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin6_port);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(options.port);
        bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    listen(listen_fd, 128);
    acceptor = std::thread([self = shared_from_this()] { self->accept_loop(); });
}

void TestGateway::State::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (stopping.load()) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        // Sends small writes at once, so paced pieces reach the client apart instead of being
        // merged while an acknowledgement is awaited.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(mutex);
        // Tested again because a stop may have begun since the poll. A connection caught in
        // between is closed here and gets no worker or number.
        if (stopping.load()) {
            close(fd);
            return;
        }
        std::uint64_t number = ++connections;
        open_fds.push_back(fd);
        workers.emplace_back([self = shared_from_this(), fd, number] { self->serve(fd, number); });
    }
}

bool TestGateway::State::linger(int fd, std::optional<std::chrono::milliseconds> timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
    for (;;) {
        if (stopping.load()) return false;
        // Waits are cut into slices of at most 200 ms, so a 450 ms pause becomes about 200, 200
        // and 50. Without a timeout the loop goes round until the client leaves or the gateway
        // stops.
        int wait_ms = 200;
        if (timeout) {
            // Rounded up: a pause never ends before its time.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return true;
            wait_ms = static_cast<int>(std::min<long long>(left.count(), 200));
        }
        // Watches for hang-up, not for input: a client that sends its next request early must not
        // end the pause, and its bytes stay unread in the socket.
        pollfd fds[2] = {{fd, POLLRDHUP, 0}, {wake_fd, POLLIN, 0}};
        poll(fds, 2, wait_ms);
        if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) return false;
    }
}

// Appends the result of a single recv, which may be any part of a message, so callers loop until
// they have what they need.
bool TestGateway::State::fill(int fd, std::string& buffer) {
    for (;;) {
        if (stopping.load()) return false;
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        poll(fds, 2, 200);
        if (stopping.load()) return false;
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char chunk[65536];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        // Zero means the client closed its side and a negative value is an error; both end the
        // connection.
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
}

bool TestGateway::State::send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        if (stopping.load()) return false;
        // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error instead of a SIGPIPE that would kill the test process.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Returns true only if the connection can carry another request; false makes serve close it. The
// order matters: a hang overrides everything, a delay comes before any of the remaining outcomes,
// and a reset or raw reply skips the normal head and body.
bool TestGateway::State::send_reply(int fd, const Reply& reply, bool& keep_open) {
    if (reply.hang) {
        linger(fd, std::nullopt);
        return false;
    }
    if (reply.delay.count() > 0 && !linger(fd, reply.delay)) return false;
    if (reply.reset) {
        // Closing with a zero linger time sends a reset instead of a FIN.
        struct linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        return false;
    }
    if (!reply.raw.empty()) {
        // Raw bytes go out exactly as given, with no status line, headers or framing added.
        if (!send_all(fd, reply.raw)) return false;
        keep_open = !reply.close;
        return keep_open;
    }
    // Compressed before the head is built, so the default Content-Length counts the bytes actually
    // sent.
    std::string body = reply.gzip ? gzip(reply.body) : reply.body;
    std::string head = "HTTP/1.1 " + decimal(reply.status) + " " +
                       (reply.reason.empty() ? std::string(reason_phrase(reply.status)) : reply.reason) + "\r\n";
    switch (reply.framing) {
        case Reply::Framing::Length:
            // A test may announce a length that differs from the body, to show how the client
            // copes with it.
            head += "Content-Length: " + decimal(reply.content_length.value_or(body.size())) + "\r\n";
            break;
        case Reply::Framing::Chunked: head += "Transfer-Encoding: chunked\r\n"; break;
        case Reply::Framing::Close: head += "Connection: close\r\n"; break;
    }
    if (reply.gzip) head += "Content-Encoding: gzip\r\n";
    // Close framing has already written this header, so it isn't written twice.
    if (reply.close && reply.framing != Reply::Framing::Close) head += "Connection: close\r\n";
    for (const auto& h : reply.headers) head += h.name + ": " + h.value + "\r\n";
    head += "\r\n";

    std::string wire = body;
    if (reply.framing == Reply::Framing::Chunked) {
        wire.clear();
        std::size_t chunk = 8192;
        // A 10000-byte body becomes chunks headed "2000" and "710", hex for 8192 and 1808, then
        // the zero chunk. An empty body gives the zero chunk alone.
        for (std::size_t at = 0; at < body.size(); at += chunk) {
            std::size_t n = std::min(chunk, body.size() - at);
            char buf[24];
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n, 16);
            (void)ec;
            wire.append(buf, end);
            wire += "\r\n";
            wire.append(body, at, n);
            wire += "\r\n";
        }
        wire += "0\r\n\r\n";
    }
    if (!send_all(fd, head)) return false;
    // The head always goes out whole. The limit counts bytes after it as sent, chunk headers
    // included, and a limit beyond the end sends everything before closing.
    if (reply.cut_after) {
        send_all(fd, std::string_view(wire).substr(0, std::min(*reply.cut_after, wire.size())));
        return false;
    }
    // Pacing applies to Length framing only. Ten bytes at four per piece go out as 4, 4 and 2 with
    // two pauses, none after the last.
    if (reply.pace_bytes > 0 && reply.framing == Reply::Framing::Length) {
        std::string_view rest = wire;
        while (!rest.empty()) {
            std::size_t n = std::min(reply.pace_bytes, rest.size());
            if (!send_all(fd, rest.substr(0, n))) return false;
            rest.remove_prefix(n);
            if (!rest.empty() && !linger(fd, reply.pace_interval)) return false;
        }
    } else if (!send_all(fd, wire)) {
        return false;
    }
    // With Close framing the end of the connection marks the end of the body, so it can't be kept
    // open.
    keep_open = !reply.close && reply.framing != Reply::Framing::Close;
    return keep_open;
}

Reply TestGateway::State::choose(const RecordedRequest& request) {
    std::function<std::optional<Reply>(const RecordedRequest&)> h;
    {
        std::lock_guard lock(mutex);
        // The first pass takes queues for the exact method, the second those for any method, so a
        // specific reply wins whatever the order of queueing. Drained queues are passed over.
        for (int pass = 0; pass < 2; ++pass) {
            for (auto& q : queues) {
                bool method_matches = pass == 0 ? q.method == request.method : q.method.empty();
                if (method_matches && q.path == request.path && !q.replies.empty()) {
                    Reply r = std::move(q.replies.front());
                    q.replies.pop_front();
                    return r;
                }
            }
        }
        // Copied so that it runs without the lock and may itself call queue or requests. Workers
        // may run it at the same time on several connections.
        h = handler;
    }
    // A handler that returns no value leaves the request to the fallback.
    if (h)
        if (auto r = h(request)) return std::move(*r);
    std::lock_guard lock(mutex);
    return fallback;
}

void TestGateway::State::serve(int fd, std::uint64_t connection) {
    // Lives across requests: bytes read past the end of one request are the start of the next.
    std::string buffer;
    for (;;) {
        // The head.
        std::size_t head_end;
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
            // Gives up on a head that passes 1 MiB without its blank line.
            if (buffer.size() > (1u << 20) || !fill(fd, buffer)) goto done;
        }
        {
            RecordedRequest request;
            request.connection = connection;
            // Taken once the head is complete, before the rest of the body is awaited.
            request.arrived = std::chrono::steady_clock::now();
            std::string_view head(buffer.data(), head_end);
            std::size_t line_end = head.find("\r\n");
            std::string_view request_line = head.substr(0, line_end);
            // Splits at the first and last space: "GET /a?x=1 HTTP/1.1" gives method "GET", target
            // "/a?x=1" and path "/a". A line with fewer than two spaces ends the connection.
            std::size_t sp1 = request_line.find(' ');
            std::size_t sp2 = request_line.rfind(' ');
            if (sp1 == std::string_view::npos || sp2 == sp1) goto done;
            request.method = std::string(request_line.substr(0, sp1));
            request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
            request.path = request.target.substr(0, request.target.find('?'));
            std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
            while (!rest.empty()) {
                std::size_t e = rest.find("\r\n");
                std::string_view line = rest.substr(0, e);
                rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
                std::size_t colon = line.find(':');
                if (colon == std::string_view::npos) continue;
                // Names keep the spelling and order in which they were sent, and repeated headers
                // stay separate entries.
                request.headers.push_back({std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
            }
            std::size_t consumed = head_end + 4;
            // The body.
            const std::string* te = request.header("transfer-encoding");
            if (te && same_name(trim(*te), "chunked")) {
                // An offset, not a pointer, because fill may move the buffer's storage.
                std::size_t at = consumed;
                for (;;) {
                    std::size_t e;
                    while ((e = buffer.find("\r\n", at)) == std::string::npos)
                        if (!fill(fd, buffer)) goto done;
                    std::uint64_t size = 0;
                    std::string_view digits(buffer.data() + at, e - at);
                    // Parsing stops at the first character that isn't a hex digit, so "1a;x=y"
                    // reads as 26 and the extension is ignored.
                    std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
                    at = e + 2;
                    // The extra two bytes are the line break after the data. For the zero chunk
                    // they are the blank line that ends the body.
                    while (buffer.size() < at + size + 2)
                        if (!fill(fd, buffer)) goto done;
                    request.body.append(buffer, at, size);
                    at += size + 2;
                    if (size == 0) break;
                }
                consumed = at;
            } else if (const std::string* cl = request.header("content-length")) {
                std::uint64_t length = 0;
                std::from_chars(cl->data(), cl->data() + cl->size(), length);
                while (buffer.size() < consumed + length)
                    if (!fill(fd, buffer)) goto done;
                request.body = buffer.substr(consumed, length);
                consumed += length;
            }
            // Keeps the request as it came over the wire, chunk framing included, while the body
            // field holds the decoded bytes.
            request.raw = buffer.substr(0, consumed);
            buffer.erase(0, consumed);
            if (options.node_key) check_signature(request, *options.node_key, options.base_path);
            bool client_closes = false;
            if (const std::string* c = request.header("connection")) client_closes = same_name(trim(*c), "close");
            {
                std::lock_guard lock(mutex);
                // Logged before the reply is chosen, so a test that has its response is sure to
                // find the request in the log.
                log.push_back(request);
            }
            Reply reply = choose(request);
            bool keep_open = false;
            if (!send_reply(fd, reply, keep_open) || client_closes) goto done;
        }
    }
done:
    {
        std::lock_guard lock(mutex);
        // Removed and closed under one lock, so shutdown can't act on a descriptor number that the
        // kernel has given to another socket.
        open_fds.erase(std::remove(open_fds.begin(), open_fds.end(), fd), open_fds.end());
        close(fd);
    }
}

void TestGateway::State::shutdown() {
    // Only the first call does the work; later ones return at once. Don't make it from a handler,
    // as it joins the worker that runs the handler.
    if (stopping.exchange(true)) return;
    std::uint64_t one = 1;
    (void)!write(wake_fd, &one, sizeof one);
    // The acceptor must end first: after that no worker can be added, so the list taken below is
    // complete.
    if (acceptor.joinable()) acceptor.join();
    std::vector<std::thread> to_join;
    {
        std::lock_guard lock(mutex);
        // Wakes workers blocked in a send, which don't watch the wake descriptor.
        for (int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
        // Moved out so that the joins run without the lock, which each worker needs in order to
        // finish.
        to_join.swap(workers);
    }
    for (auto& t : to_join) t.join();
    // Closed last, since workers poll the wake descriptor until they end.
    close(listen_fd);
    close(wake_fd);
}

TestGateway::TestGateway() : TestGateway(Options{}) {}

TestGateway::TestGateway(Options options) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    state_->start();
}

TestGateway::~TestGateway() { stop(); }

void TestGateway::stop() { state_->shutdown(); }

// An IPv6 address needs brackets in a URL, to keep its colons apart from the one before the port.
std::string TestGateway::base_url() const {
    std::string host = state_->options.family == Family::Ipv6 ? "[::1]" : "127.0.0.1";
    return "http://" + host + ":" + decimal(state_->port) + state_->options.base_path;
}

std::uint16_t TestGateway::port() const { return state_->port; }

// Replies for the same method and path are used once each, in the order queued. The path includes
// the base path but no query, and an empty method matches any.
void TestGateway::queue(std::string method, std::string path, Reply reply) {
    std::lock_guard lock(state_->mutex);
    for (auto& q : state_->queues) {
        if (q.method == method && q.path == path) {
            q.replies.push_back(std::move(reply));
            return;
        }
    }
    state_->queues.push_back({std::move(method), std::move(path), {}});
    state_->queues.back().replies.push_back(std::move(reply));
}

void TestGateway::queue(std::string path, Reply reply) { queue(std::string(), std::move(path), std::move(reply)); }

void TestGateway::set_handler(std::function<std::optional<Reply>(const RecordedRequest&)> handler) {
    std::lock_guard lock(state_->mutex);
    state_->handler = std::move(handler);
}

void TestGateway::set_fallback(Reply reply) {
    std::lock_guard lock(state_->mutex);
    state_->fallback = std::move(reply);
}

// Returns a copy, so the caller can read it while workers go on logging.
std::vector<RecordedRequest> TestGateway::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->log;
}

std::size_t TestGateway::request_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->log.size();
}

// Counts connections accepted so far, closed ones included. Fewer connections than requests shows
// that the client reused one.
std::size_t TestGateway::connection_count() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(state_->connections);
}

}  // namespace tolvek::test
