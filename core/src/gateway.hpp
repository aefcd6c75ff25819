// The node's signed HTTPS client of the gateway.
//
// Every request that acts for a linked machine is one run of the signed
// request routine (`GatewayClient::send_signed`): check the base URL against
// the URL policy, take the next request timestamp of the node key, sign the
// canonical request text, send with the node's headers, sign and send once
// more when the gateway reports a replayed request, and turn every failure
// into a `GatewayError`. The endpoints are member functions defined beside
// their records:
//   gateway_leases.hpp        lease poll, task commit and result, lease
//                             extension and release
//   gateway_heartbeat.hpp     heartbeat
//   gateway_capabilities.hpp  capabilities and benchmark submission
//   gateway_checker.hpp       verification commit and reveal, fraud proof
//   net_probe.hpp             network probe
// and `delete_self` (unlinking) here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bandwidth.hpp"
#include "crypto.hpp"
#include "errors.hpp"
#include "http.hpp"
#include "json.hpp"
#include "secret_bytes.hpp"
#include "tracked_thread.hpp"

namespace tolvek {

struct Profile;
struct LeaseGrant;
struct TaskCommitAck;
struct LeaseExtendAck;
struct HeartbeatRequest;
struct HeartbeatAck;
struct CapabilitiesRequest;
struct CapabilityAck;
struct BenchmarkSubmission;
struct BenchmarkResult;
struct VerificationOutcome;
struct FraudProof;
struct NetProbeAck;
enum class AddressFamily : std::uint8_t;

// Every gateway path starts with this.
inline constexpr std::string_view gateway_path_prefix = "/v1/node-gateway";
// Replies are read under 1 MiB; the bodies of refused replies under 16 KiB.
inline constexpr std::uint64_t gateway_reply_cap = 1048576;
inline constexpr std::uint64_t problem_body_cap = 16384;
// The gateway used when neither the environment nor the profile names one.
inline constexpr std::string_view default_gateway_url = "https://gateway.tolvek.net";

// ---- node key ------------------------------------------------------------------------------

// The node's Ed25519 signing key in memory: the 32-byte seed, kept ready for
// signing. The seed is overwritten with zeros when the key goes.
class NodeSigningKey {
public:
    explicit NodeSigningKey(const Ed25519Seed& seed);
    explicit NodeSigningKey(const NodeKeySeed& seed) : NodeSigningKey(seed.bytes()) {}
    ~NodeSigningKey();
    NodeSigningKey(const NodeSigningKey&) = delete;
    NodeSigningKey& operator=(const NodeSigningKey&) = delete;

    const Ed25519PublicKey& public_key() const noexcept { return public_key_; }
    // Ed25519 over `message`; none only when the crypto library fails.
    std::optional<Ed25519Signature> sign(std::span<const std::uint8_t> message) const;

private:
    Ed25519Seed seed_;
    Ed25519PublicKey public_key_{};
    void* pkey_ = nullptr;  // EVP_PKEY
};

// ---- shared pieces of the client --------------------------------------------------------------

// The threads started on a client's behalf (the agent's lease polls), each
// with the flag it sets when it has finished; the agent's control handle
// joins them (control.hpp).
struct BackgroundThreads {
    std::mutex mutex;
    std::vector<TrackedThread> threads;
};

// The client carries the handle on the process-wide bandwidth throttle
// (`ThrottleHandle`, bandwidth.hpp); its own requests are never throttled.

struct GatewayClientOptions {
    std::chrono::milliseconds request_timeout{10'000};
    std::chrono::milliseconds lease_timeout{35'000};
    // The HTTP agent's overall timeout, for requests that set none.
    std::chrono::milliseconds agent_timeout{10'000};
    // The wall clock in unix milliseconds (default `now_unix_ms`).
    std::function<u128()> clock;
};

// One signed request: the path starts with `gateway_path_prefix` and holds
// any ids already encoded (`gateway_path`).
struct SignedRequest {
    std::string method;
    std::string path;
    std::string body;
    bool has_body = true;  // false: no body and no content type (DELETE)
    // Set when the body could not be written as JSON (the writer's
    // message): the call then fails before anything is signed or sent.
    std::optional<std::string> body_refusal;
    // Takes a body written by `json::to_compact_checked` or `json::checked`.
    void set_body(std::expected<std::string, std::string> written) {
        if (written) body = std::move(*written);
        else body_refusal = std::move(written.error());
    }
    std::optional<std::chrono::milliseconds> timeout;
    // Another HTTP agent for this request (the network probe's); null: the
    // client's own.
    const http::Client* agent = nullptr;
};

class GatewayClient {
public:
    // `base_url` is stored with every trailing "/" removed.
    GatewayClient(std::string base_url, std::shared_ptr<const NodeSigningKey> key, std::string node_id,
                  GatewayClientOptions options = {});
    GatewayClient(std::string base_url, const Ed25519Seed& seed, std::string node_id,
                  GatewayClientOptions options = {});
    GatewayClient(std::string base_url, const NodeKeySeed& seed, std::string node_id,
                  GatewayClientOptions options = {})
        : GatewayClient(std::move(base_url), seed.bytes(), std::move(node_id), std::move(options)) {}

    // A copy: its own texts, the same durations, and shared agent, key,
    // background threads and throttle.
    GatewayClient clone() const { return *this; }

    const std::string& base_url() const noexcept { return base_url_; }
    const std::string& node_id() const noexcept { return node_id_; }
    std::chrono::milliseconds request_timeout() const noexcept { return options_.request_timeout; }
    std::chrono::milliseconds lease_timeout() const noexcept { return options_.lease_timeout; }
    const NodeSigningKey& key() const noexcept { return *key_; }
    const std::shared_ptr<const NodeSigningKey>& key_handle() const noexcept { return key_; }
    const http::Client& agent() const noexcept { return agent_; }
    const std::shared_ptr<BackgroundThreads>& threads() const noexcept { return threads_; }
    void set_threads(std::shared_ptr<BackgroundThreads> threads) { threads_ = std::move(threads); }
    const ThrottleHandle& throttle() const noexcept { return throttle_; }
    void set_throttle(ThrottleHandle throttle) { throttle_ = std::move(throttle); }

    // The signed request routine up to a reply with a status below 400.
    std::expected<http::Response, GatewayError> send_signed(const SignedRequest& request) const;

    // ---- endpoints ---------------------------------------------------------------------
    // gateway_leases.cpp
    std::expected<LeaseGrant, GatewayError> post_leases(std::uint32_t max_tasks, std::uint64_t wait_s) const;
    std::expected<TaskCommitAck, GatewayError> post_task_commit(std::string_view task_id, std::string_view lease_id,
                                                                std::string_view commitment) const;
    std::expected<nlohmann::json, GatewayError> post_task_result(
        std::string_view task_id, std::string_view lease_id, std::string_view output_hash,
        const std::optional<std::string>& rounded_hash, std::optional<nlohmann::json> output,
        std::uint64_t runtime_ms, std::string_view salt) const;
    std::expected<LeaseExtendAck, GatewayError> post_lease_extend(std::string_view lease_id) const;
    std::expected<nlohmann::json, GatewayError> post_lease_release(std::string_view lease_id, std::string_view reason,
                                                                   const std::optional<std::string>& detail) const;
    // gateway_heartbeat.cpp
    std::expected<HeartbeatAck, GatewayError> post_heartbeat(const HeartbeatRequest& request) const;
    // gateway_capabilities.cpp
    std::expected<CapabilityAck, GatewayError> put_capabilities(const CapabilitiesRequest& request) const;
    std::expected<BenchmarkResult, GatewayError> post_benchmark(const BenchmarkSubmission& submission) const;
    // gateway_checker.cpp
    std::expected<void, GatewayError> post_verification_commit(std::string_view verification_id,
                                                               std::string_view commitment) const;
    std::expected<VerificationOutcome, GatewayError> post_verification_reveal(
        std::string_view verification_id, std::string_view output_hash,
        const std::optional<std::string>& rounded_hash, const std::array<std::uint8_t, 32>& salt,
        std::uint64_t runtime_ms) const;
    std::expected<FraudProof, GatewayError> post_fraud_proof(std::string_view task_id,
                                                             std::string_view verification_id,
                                                             std::string_view input_hash,
                                                             std::string_view checker_output_hash) const;
    // Unlinks the machine: a signed DELETE without body; the reply is not read.
    std::expected<void, GatewayError> delete_self() const;
    // net_probe.cpp: the probe over one address family, on an HTTP agent of
    // its own bounded by `timeout`; `lookup` replaces the system's name
    // lookup (the family filter still applies).
    std::expected<NetProbeAck, GatewayError> post_net_probe(AddressFamily family, std::chrono::milliseconds timeout,
                                                            const http::Resolver& lookup = {}) const;

private:
    std::expected<http::Response, GatewayError> attempt(const SignedRequest& request, const std::string& url) const;

    std::string base_url_;
    std::string node_id_;
    GatewayClientOptions options_;
    http::Client agent_;
    std::shared_ptr<const NodeSigningKey> key_;
    std::shared_ptr<BackgroundThreads> threads_;
    ThrottleHandle throttle_;
};

// ---- primitives -----------------------------------------------------------------------------

// The settings of a gateway HTTP agent: the node's user agent, the overall
// timeout, redirects followed (at most 5) only where the URL policy allows.
// The network probe builds its own agents from these, with its resolver.
http::ClientOptions gateway_agent_options(std::chrono::milliseconds timeout);

// The system clock in unix milliseconds; 0 before 1970.
u128 now_unix_ms();

// The gateway base URL: `TOLVEK_GATEWAY_URL` when it holds anything but
// white space (returned untrimmed), else the profile's `gateway_url` when it
// has one (even empty), else `default_gateway_url`.
std::string gateway_base_url(const std::optional<std::string>& env_value,
                             const std::optional<std::string>& profile_gateway_url);
std::string gateway_base_url(const std::optional<std::string>& env_value, const Profile& profile);

// The URL policy (url.hpp): nothing, or the refusal message.
std::optional<std::string> check_gateway_url(std::string_view url);

// The next request timestamp for a key: the clock, or one more than the last
// timestamp given out for that key in this process, whichever is larger.
u128 next_request_timestamp(const NodeSigningKey& key);
u128 next_request_timestamp(const Ed25519PublicKey& key, u128 now);

// "{METHOD}\n{path}\n{timestamp}\n{sha256 hex of body}".
std::string canonical_request_text(std::string_view method, std::string_view path, std::string_view timestamp,
                                   std::span<const std::uint8_t> body);

struct RequestSignature {
    std::string timestamp;  // decimal
    std::string signature;  // standard Base64, 88 characters
};
std::optional<RequestSignature> sign_request(const NodeSigningKey& key, std::string_view method,
                                             std::string_view path, std::span<const std::uint8_t> body,
                                             u128 timestamp);

// The lines of a signed text joined by single line feeds, with none after
// the last: the canonical request text and the tagged texts of the endpoints.
std::string join_lines(std::initializer_list<std::string_view> lines);

// The Ed25519 signature of `text` in standard Base64 (88 characters); the
// endpoints sign their tagged texts with it.
std::string sign_text_b64(const NodeSigningKey& key, std::string_view text);

// One id put into a path: every byte outside A-Z a-z 0-9 - . _ ~ is
// percent-encoded, so an id can never change the path it stands in.
std::string gateway_path_id(std::string_view id);

// Reads an unsigned decimal header value: white space trimmed, an optional
// leading "+"; none when empty, not a number, negative or too large.
std::optional<std::uint64_t> parse_header_u64(std::string_view value);

bool content_length_exceeds(const std::vector<http::Header>& headers, std::uint64_t limit);
inline bool content_length_exceeds(const http::Response& reply, std::uint64_t limit) {
    return content_length_exceeds(reply.headers(), limit);
}

// Reads the body to its end, but never more than limit + 1 bytes.
std::expected<std::string, ResponseReadError> read_body_capped(http::BodyReader& body, std::uint64_t limit);

// The reply as one JSON value under the 1 MiB cap.
std::expected<nlohmann::json, ResponseReadError> read_json_capped(http::Response& reply);

// The body of a refused reply.
struct Problem {
    std::string code;
    std::string title;
    std::uint16_t status = 0;
};

// The `Problem` of a refused reply, read under 16 KiB; none when the body is
// too long (a declared length over 16 KiB is not read at all), unreadable or
// not a `Problem`.
std::optional<Problem> read_problem(const std::vector<http::Header>& headers, http::BodyReader& body);
inline std::optional<Problem> read_problem(http::Response& reply) { return read_problem(reply.headers(), reply); }

GatewayError gateway_error_from_response(const http::TransportError& failure);
// A reply with status 400 or above; its body is consumed.
GatewayError gateway_error_from_response(http::Response& refused);

// The node error code of a gateway error: fixed, or the gateway's own code.
std::string_view gateway_error_code(const GatewayError& error);

// Reads a successful reply as a record under the 1 MiB cap.
template <class T>
std::expected<T, GatewayError> read_reply_record(http::Response& reply) {
    auto unreadable = [](const ResponseReadError& e) {
        return std::unexpected(GatewayError{GatewayError::Unreadable{response_read_error_text(e)}});
    };
    if (content_length_exceeds(reply, gateway_reply_cap))
        return unreadable(ResponseReadError{ResponseReadError::TooLarge{gateway_reply_cap}});
    auto bytes = read_body_capped(reply, gateway_reply_cap);
    if (!bytes) return unreadable(bytes.error());
    auto record = json::read_document<T>(*bytes);
    if (!record) return unreadable(ResponseReadError{ResponseReadError::Json{record.error().text()}});
    return std::move(*record);
}

// Reads a successful reply as one JSON value under the 1 MiB cap.
std::expected<nlohmann::json, GatewayError> read_reply_json(http::Response& reply);

// A signed request with a JSON body (see `SignedRequest::set_body`).
SignedRequest signed_json_request(std::string method, std::string path, std::expected<std::string, std::string> body,
                                  std::chrono::milliseconds timeout);

// The same, for a POST.
inline SignedRequest signed_json_post(std::string path, std::expected<std::string, std::string> body,
                                      std::chrono::milliseconds timeout) {
    return signed_json_request("POST", std::move(path), std::move(body), timeout);
}

// Runs the signed request routine and reads the reply as a record.
template <class T>
std::expected<T, GatewayError> exchange_record(const GatewayClient& client, const SignedRequest& request) {
    auto reply = client.send_signed(request);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return read_reply_record<T>(*reply);
}

}  // namespace tolvek

template <>
struct tolvek::json::record<tolvek::Problem> {
    static constexpr std::string_view name = "Problem";
    static bool read_status(Reader& r, std::uint16_t& out);
    static void write_status(Writer& w, const std::uint16_t& v) { w.unsigned_number(std::uint64_t{v}); }
    static constexpr auto members = std::to_array<Member<Problem>>({
        field<&Problem::code>("code", Presence::Default),
        field<&Problem::title>("title", Presence::Default),
        custom_field<&Problem::status, &read_status, &write_status>("status", Presence::Default),
    });
};
