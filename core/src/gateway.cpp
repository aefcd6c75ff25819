/*
 * Signs requests with the node's key, sends them to the gateway and turns the outcome into a
 * response or a typed error. A request enters at `send_signed`, which checks the node id, the URL
 * and the path; `attempt` then draws a timestamp, signs the canonical text and sends. Timestamps
 * come from one process-wide map, so clients that share a key share one rising sequence. Reply and
 * refusal bodies go through the same capped reader, which bounds the memory a reply can take.
 */
#include "gateway.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <charconv>
#include <map>

#include "profile.hpp"
#include "url.hpp"

namespace tolvek {

// ---- NodeSigningKey ---------------------------------------------------------------------------
NodeSigningKey::NodeSigningKey(const Ed25519Seed& seed) : seed_(seed) {
    // A failure here is not reported by the constructor: `pkey_` stays null and `sign` then gives
    // nothing.
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.data(), seed_.size());
    pkey_ = key;
    if (key) {
        std::size_t len = public_key_.size();
        if (EVP_PKEY_get_raw_public_key(key, public_key_.data(), &len) != 1) public_key_ = {};
    }
}

NodeSigningKey::~NodeSigningKey() {
    // EVP_PKEY_free accepts null, so a key that could not be created needs no test. The seed is
    // wiped separately because it is this object's own copy of the secret.
    EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_));
    secure_zero(seed_.data(), seed_.size());
}

std::optional<Ed25519Signature> NodeSigningKey::sign(std::span<const std::uint8_t> message) const {
    if (!pkey_) return std::nullopt;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return std::nullopt;
    Ed25519Signature signature{};
    std::size_t len = signature.size();
    // Ed25519 does its own hashing, so no digest is named and the message is signed in one call,
    // not in pieces. The result is kept in `ok` so that the context is freed on success and
    // failure alike.
    bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(pkey_)) == 1 &&
              EVP_DigestSign(ctx, signature.data(), &len, message.data(), message.size()) == 1 &&
              len == signature.size();
    EVP_MD_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return signature;
}

// ---- time and timestamps ---------------------------------------------------------------------
u128 now_unix_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // duration_cast truncates towards zero; before 1970 the clock counts as 0.
    return ms > 0 ? static_cast<u128>(ms) : 0;
}

namespace {
// The last timestamp given out per public key. The mutex guards the map and must be held while an
// entry is read and raised.
struct TimestampMap {
    std::mutex mutex;
    std::map<Ed25519PublicKey, u128> last;
};
TimestampMap& timestamp_map() {
    // An ordinary static would be destroyed at exit, when another thread might still ask for a
    // timestamp.
    static TimestampMap* map = new TimestampMap();  // lives as long as the process
    return *map;
}
}  // namespace

// Gives strictly rising values per key even if the clock stalls or goes back. With 1000 given out
// last, a clock of 1000 gives 1001, a clock of 990 then gives 1002, and one of 5000 gives 5000. A
// new key starts from 0, so its first value is at least 1. Reading and storing under one lock
// keeps two threads from getting the same number.
u128 next_request_timestamp(const Ed25519PublicKey& key, u128 now) {
    auto& map = timestamp_map();
    std::lock_guard lock(map.mutex);
    u128& last = map.last[key];
    u128 next = now >= last + 1 ? now : last + 1;
    last = next;
    return next;
}

u128 next_request_timestamp(const NodeSigningKey& key) { return next_request_timestamp(key.public_key(), now_unix_ms()); }

// ---- signing ------------------------------------------------------------------------------------
std::string canonical_request_text(std::string_view method, std::string_view path, std::string_view timestamp,
                                   std::span<const std::uint8_t> body) {
    // Only ASCII letters are changed, independent of the locale. The text has four lines: method,
    // path, timestamp and the hex SHA-256 of the body. An empty body is hashed as well, so the
    // fourth line is there for requests without one.
    std::string upper;
    for (char c : method) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return join_lines({upper, path, timestamp, to_hex(sha256(body))});
}

std::string join_lines(std::initializer_list<std::string_view> lines) {
    // Counts one separator per line, one more than is used, so the appends below need no
    // reallocation.
    std::size_t size = lines.size();
    for (std::string_view line : lines) size += line.size();
    std::string text;
    text.reserve(size);
    bool first = true;
    for (std::string_view line : lines) {
        // A flag and not a test for empty text: an empty first line must still be followed by its
        // separator.
        if (!first) text += '\n';
        first = false;
        text += line;
    }
    return text;
}

SignedRequest signed_json_request(std::string method, std::string path, std::expected<std::string, std::string> body,
                                  std::chrono::milliseconds timeout) {
    SignedRequest request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.set_body(std::move(body));
    request.timeout = timeout;
    return request;
}

std::optional<RequestSignature> sign_request(const NodeSigningKey& key, std::string_view method,
                                             std::string_view path, std::span<const std::uint8_t> body,
                                             u128 timestamp) {
    RequestSignature out;
    // The decimal text is made once and serves both the signed text and the header, so the two
    // cannot differ.
    out.timestamp = u128_to_string(timestamp);
    std::string text = canonical_request_text(method, path, out.timestamp, body);
    auto signature = key.sign(as_bytes(text));
    if (!signature) return std::nullopt;
    out.signature = base64_encode(*signature);
    return out;
}

std::string sign_text_b64(const NodeSigningKey& key, std::string_view text) {
    auto signature = key.sign(as_bytes(text));
    // Signing with a valid key cannot fail; an empty text would be refused
    // by the gateway like any bad signature.
    return signature ? base64_encode(*signature) : std::string();
}

std::string gateway_path_id(std::string_view id) { return url::encode_path_segment(id); }

// ---- URLs ------------------------------------------------------------------------------------------
std::string gateway_base_url(const std::optional<std::string>& env_value,
                             const std::optional<std::string>& profile_gateway_url) {
    // The environment value wins as soon as it holds one character that is not whitespace, and is
    // returned as it stands, outer blanks included. A value of blanks only counts as unset and
    // falls through to the profile, then to the default.
    if (env_value) {
        for (char c : *env_value) {
            bool space = c == ' ' || (c >= '\t' && c <= '\r');
            if (!space) return *env_value;
        }
    }
    if (profile_gateway_url) return *profile_gateway_url;
    return std::string(default_gateway_url);
}

std::string gateway_base_url(const std::optional<std::string>& env_value, const Profile& profile) {
    return gateway_base_url(env_value, profile.gateway_url);
}

// Gives the reason for refusing the URL, or nothing when it may be used.
std::optional<std::string> check_gateway_url(std::string_view url) { return url::check_policy(url); }

http::ClientOptions gateway_agent_options(std::chrono::milliseconds timeout) {
    http::ClientOptions options;
    options.user_agent = http::user_agent();
    options.timeout = timeout;
    options.follow_redirects = true;
    options.max_redirects = 5;
    // A redirect may never lead where the URL policy would not let the node
    // go, nor from https (or a host elsewhere) to plain http: http is for a
    // gateway on this machine only.
    options.redirect_check = [](const url::Url& first, const url::Url& hop,
                                std::string_view text) -> std::optional<std::string> {
        if (auto refusal = url::check_policy(hop, text)) return refusal;
        // The hop is compared with the first URL, not with the hop before it. A chain that began
        // on https is refused plain http even on localhost, which the policy check alone could let
        // through.
        if (hop.scheme() == "http" && !(first.scheme() == "http" && first.loopback_host()))
            return "release builds only connect over https:// (http:// is for localhost only): " + std::string(text);
        return std::nullopt;
    };
    return options;
}

// ---- reading replies -----------------------------------------------------------------------------
std::optional<std::uint64_t> parse_header_u64(std::string_view value) {
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!value.empty() && space(value.front())) value.remove_prefix(1);
    while (!value.empty() && space(value.back())) value.remove_suffix(1);
    // One leading plus is accepted, which std::from_chars would refuse: "+5" gives 5. "++5", "-5",
    // "5 s" and an HTTP date all fail the digit test below and give no value.
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    for (char c : value)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t out = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
    // Digits alone can still be too large: 18446744073709551616 is one past the range and gives no
    // value.
    if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
    return out;
}

// A missing or unreadable length is not a refusal; the limit is then enforced while the body is
// read.
bool content_length_exceeds(const std::vector<http::Header>& headers, std::uint64_t limit) {
    const std::string* value = http::find_header(headers, "content-length");
    if (!value) return false;
    auto length = parse_header_u64(*value);
    return length && *length > limit;
}

std::expected<std::string, ResponseReadError> read_body_capped(http::BodyReader& body, std::uint64_t limit) {
    // One byte past the limit tells an over-long body from one of exactly
    // the limit's size.
    const std::uint64_t ceiling = limit == UINT64_MAX ? limit : limit + 1;
    body.limit_hint(ceiling);
    std::string out;
    std::uint8_t buffer[16384];
    for (;;) {
        // No read asks for more than `room`, so the size cannot pass the ceiling and the
        // subtraction cannot wrap. A room of 0 is reached only with a limit of UINT64_MAX; for
        // smaller limits the size test after the append returns first.
        std::uint64_t room = ceiling - out.size();
        if (room == 0) break;
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, room));
        auto n = body.read(std::span<std::uint8_t>(buffer, want));
        if (!n) return std::unexpected(ResponseReadError{ResponseReadError::Io{n.error()}});
        if (*n == 0) break;
        out.append(reinterpret_cast<const char*>(buffer), *n);
        if (out.size() > limit) return std::unexpected(ResponseReadError{ResponseReadError::TooLarge{limit}});
    }
    return out;
}

std::expected<nlohmann::json, ResponseReadError> read_json_capped(http::Response& reply) {
    // A declared length over the cap fails before any of the body is read. The capped read is
    // still needed, as the header may be absent.
    if (content_length_exceeds(reply, gateway_reply_cap))
        return std::unexpected(ResponseReadError{ResponseReadError::TooLarge{gateway_reply_cap}});
    auto bytes = read_body_capped(reply, gateway_reply_cap);
    if (!bytes) return std::unexpected(bytes.error());
    auto value = json::read_document<nlohmann::json>(*bytes);
    if (!value) return std::unexpected(ResponseReadError{ResponseReadError::Json{value.error().text()}});
    return std::move(*value);
}

// An I/O failure, an over-long body and bad JSON all become Unreadable, which the fraud-proof
// retry function counts as worth another attempt.
std::expected<nlohmann::json, GatewayError> read_reply_json(http::Response& reply) {
    auto value = read_json_capped(reply);
    if (!value) return std::unexpected(GatewayError{GatewayError::Unreadable{response_read_error_text(value.error())}});
    return std::move(*value);
}

// Gives nothing when the body is too long, cannot be read or is not a problem record. The caller
// still has the HTTP status, so a poor error body does not hide the refusal.
std::optional<Problem> read_problem(const std::vector<http::Header>& headers, http::BodyReader& body) {
    if (content_length_exceeds(headers, problem_body_cap)) return std::nullopt;
    auto bytes = read_body_capped(body, problem_body_cap);
    if (!bytes) return std::nullopt;
    auto problem = json::read_document<Problem>(*bytes);
    if (!problem) return std::nullopt;
    return std::move(*problem);
}

// ---- errors ------------------------------------------------------------------------------------------
GatewayError gateway_error_from_response(const http::TransportError& failure) {
    return GatewayError{GatewayError::Unreachable{failure.text}};
}

GatewayError gateway_error_from_response(http::Response& refused) {
    GatewayError::Http http;
    http.status = refused.status();
    // A Retry-After given as a date does not parse and leaves no value; the fraud-proof queue then
    // uses its own doubling wait.
    if (const std::string* retry_after = refused.header("retry-after")) http.retry_after = parse_header_u64(*retry_after);
    if (auto problem = read_problem(refused)) {
        http.code = std::move(problem->code);
        http.title = std::move(problem->title);
    }
    return GatewayError{std::move(http)};
}

// The view can point into the error's own `code`, so it must not outlive `error`.
std::string_view gateway_error_code(const GatewayError& error) {
    struct Visitor {
        std::string_view operator()(const GatewayError::Unreachable& e) const {
            // These prefixes have to match the wording used where a URL is refused, such as the
            // redirect check's text above. A refusal worded differently is reported as TN-2001,
            // like a gateway that cannot be reached.
            for (std::string_view prefix : {"invalid URL: ", "URL has no host: ", "release builds only connect over https://",
                                            "only https:// is accepted"})
                if (std::string_view(e.detail).starts_with(prefix)) return "TN-2004";
            return "TN-2001";
        }
        std::string_view operator()(const GatewayError::Http& e) const {
            if (!e.code.empty()) return e.code;
            return "TN-2003";
        }
        std::string_view operator()(const GatewayError::Unreadable&) const { return "TN-2002"; }
        std::string_view operator()(const GatewayError::UpdateRequired&) const { return "TN-2005"; }
    };
    return std::visit(Visitor{}, error.value);
}

// ---- the client -----------------------------------------------------------------------------------
namespace {

std::string strip_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

bool holds_control_character(std::string_view text) {
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters without the cast, refusing UTF-8 text.
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) return true;
    }
    return false;
}

GatewayError unreachable(std::string text) { return GatewayError{GatewayError::Unreachable{std::move(text)}}; }

}  // namespace

// `agent_` takes its timeout from the member `options_`, since the parameter has been moved from
// by then. Members are initialised in declaration order, so `options_` must stay declared before
// `agent_`.
GatewayClient::GatewayClient(std::string base_url, std::shared_ptr<const NodeSigningKey> key, std::string node_id,
                             GatewayClientOptions options)
    : base_url_(strip_trailing_slashes(std::move(base_url))),
      node_id_(std::move(node_id)),
      options_(std::move(options)),
      agent_(gateway_agent_options(options_.agent_timeout)),
      key_(std::move(key)),
      threads_(std::make_shared<BackgroundThreads>()),
      throttle_(BandwidthThrottle::process()) {
    // An unset clock becomes the system clock, so `attempt` can call it without a test.
    if (!options_.clock) options_.clock = now_unix_ms;
}

GatewayClient::GatewayClient(std::string base_url, const Ed25519Seed& seed, std::string node_id,
                             GatewayClientOptions options)
    : GatewayClient(std::move(base_url), std::make_shared<const NodeSigningKey>(seed), std::move(node_id),
                    std::move(options)) {}

// Signs and sends once. The timestamp is drawn in here and not by the caller, so calling it again
// for the same request gives a new timestamp and a new signature.
std::expected<http::Response, GatewayError> GatewayClient::attempt(const SignedRequest& request,
                                                                   const std::string& url) const {
    u128 timestamp = next_request_timestamp(key_->public_key(), options_.clock());
    auto signature = sign_request(*key_, request.method, request.path, as_bytes(request.body), timestamp);
    if (!signature) return std::unexpected(GatewayError{GatewayError::Unreadable{"could not sign the request"}});

    http::Request out;
    out.method = request.method;
    out.url = url;
    if (request.has_body) out.headers.push_back({"content-type", "application/json"});
    out.headers.push_back({"accept", "application/json"});
    out.headers.push_back({"Tolvek-Timestamp", std::move(signature->timestamp)});
    out.headers.push_back({"Tolvek-Node-Signature", std::move(signature->signature)});
    out.headers.push_back({"Tolvek-Node-Id", node_id_});
    out.send_body = request.has_body;
    if (request.has_body) out.body = request.body;
    out.timeout = request.timeout;
    // No reply is read past the reply cap (a refusal's, 16 KiB, is lower).
    out.body_limit = gateway_reply_cap + 1;
    out.redirects_within_origin = true;

    // A request can bring its own client, whose options then apply in place of those of `agent_`.
    const http::Client& agent = request.agent ? *request.agent : agent_;
    auto reply = agent.send(out);
    if (!reply) return std::unexpected(gateway_error_from_response(reply.error()));
    // A refusal's body is read here to fill the error. Below 400 the response is handed on with
    // its body still to be read, by a capped reader such as `read_reply_json`.
    if (reply->status() >= 400) return std::unexpected(gateway_error_from_response(*reply));
    return std::move(*reply);
}

std::expected<http::Response, GatewayError> GatewayClient::send_signed(const SignedRequest& request) const {
    // Returned before a timestamp is drawn, so nothing is signed or sent for a request that has no
    // usable body.
    if (request.body_refusal) return std::unexpected(GatewayError{GatewayError::Unreadable{*request.body_refusal}});
    // A node id is only ever sent as a header value: a control character in
    // it could end the header and start another.
    if (holds_control_character(node_id_)) return std::unexpected(unreachable("invalid node id: it holds a control character"));
    if (auto refusal = check_gateway_url(base_url_)) return std::unexpected(unreachable(std::move(*refusal)));
    std::string url = base_url_ + request.path;
    // The path that is signed must be the path that is sent: a base URL with
    // a query or a fragment, or a path with dot segments, would send
    // another one.
    if (auto parsed = url::parse(url)) {
        if (!parsed->path().ends_with(request.path) || parsed->query() || parsed->fragment())
            return std::unexpected(unreachable("the request path would not be sent as signed: " + request.path));
    }
    auto reply = attempt(request, url);
    if (!reply) {
        const auto* http = std::get_if<GatewayError::Http>(&reply.error().value);
        // Sent once more, now with a higher timestamp. A second refusal goes back to the caller,
        // so a node whose timestamps keep being refused does not loop here.
        if (http && http->status == 401 && http->code == "E-NODE-REPLAY") return attempt(request, url);
    }
    return reply;
}

std::expected<void, GatewayError> GatewayClient::delete_self() const {
    SignedRequest request;
    request.method = "DELETE";
    request.path = std::string(gateway_path_prefix) + "/self";
    // Leaves out the content type and the body; the signature then covers the hash of the empty
    // body.
    request.has_body = false;
    auto reply = send_signed(request);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};
}

}  // namespace tolvek

bool tolvek::json::record<tolvek::Problem>::read_status(Reader& r, std::uint16_t& out) {
    std::uint64_t value = 0;
    if (!r.read_u64(value)) return false;
    // Checked before the cast, which would turn 70000 into 4464. A failure here fails the whole
    // problem record, so `read_problem` gives nothing and the error keeps only the HTTP status.
    if (value > 65535) {
        char digits[24];
        // A 64-bit number has at most 20 digits, so the buffer is large enough and the conversion
        // cannot fail.
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
        (void)ec;
        return r.fail("invalid value: integer `" + std::string(digits, end) + "`, expected u16");
    }
    out = static_cast<std::uint16_t>(value);
    return true;
}
