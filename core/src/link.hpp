// Linking the machine to a user's Tolvek ID, and unlinking it.
//
// Linking: the user reads a 6-digit code in Tolvek App. The desktop shell
// builds a `LinkRequest` (`build_link_request`), sends it with
// `LinkClient::request_link` (signed with the node key, without node id),
// polls `LinkClient::link_status` (unsigned) while the user confirms, and on
// a "confirmed" reply with a node id calls `finish_link`, which saves the
// machine profile. When that save fails the link is withdrawn again at the
// gateway with `undo_link`. Nothing of the link exchange is retried.
//
// Unlinking: `unlink_node` withdraws the link at the gateway and then removes
// the node key and clears the profile; once the gateway has let the node go,
// local failures come back as warnings.
//
// `parse_server_time` reads a server's HTTP date (the clock self-test).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"
#include "gateway.hpp"
#include "http.hpp"
#include "json.hpp"
#include "key_store.hpp"
#include "machine.hpp"
#include "profile.hpp"
#include "tickets.hpp"

namespace tolvek {

// The program version written into link requests.
inline constexpr std::string_view link_app_version = TOLVEK_VERSION;

// The paths of the link exchange.
inline constexpr std::string_view link_requests_path = "/v1/node-gateway/link-requests";

// Each request of the link client is bounded by this (the whole exchange).
inline constexpr std::chrono::milliseconds link_request_timeout{20'000};

// How a link was started. Only "qr" goes without a code; the desktop shell
// always sends "code".
enum class LinkMethod : std::uint8_t { Qr, Code, CliCode };

// "qr", "code", "cli_code"
std::string_view link_method_name(LinkMethod method) noexcept;

// The body of the link request.
struct LinkRequest {
    LinkMethod method = LinkMethod::Code;
    std::optional<std::string> code;  // left out when none
    std::string node_public_key;      // standard Base64, 44 characters
    std::string hardware_fingerprint;
    MachineInfo machine;
    Roles requested_roles;
    std::string app_version;
};

// The gateway's reply to the link request and to every status poll.
struct LinkStatus {
    std::string link_id;
    std::string status;
    std::optional<std::string> qr_url;  // not used
    std::optional<std::string> node_id;
    std::optional<std::string> error_code;
    std::optional<Roles> roles;
    std::string expires_at;  // required, not interpreted
};

struct UnlinkOutcome {
    bool already = false;  // the gateway said the node was no longer linked
    std::vector<std::string> warnings;
};

// Checks the code (exactly 6 ASCII digits unless the method is "qr"; tested
// first) and the machine ID (`Present` only), then fills the request from
// the machine. Nothing is sent or written.
std::expected<LinkRequest, LinkError> build_link_request(const Ed25519PublicKey& public_key, LinkMethod method,
                                                         const std::optional<std::string>& code, bool provider,
                                                         bool checker,
                                                         const SystemFacts& facts = real_system_facts());

// The compact JSON of a link request.
std::string link_request_json(const LinkRequest& request);

struct LinkClientOptions {
    std::chrono::milliseconds timeout = link_request_timeout;
    // The wall clock in unix milliseconds (default `now_unix_ms`): the link
    // request's timestamp is its plain reading.
    std::function<u128()> clock;
};

// The HTTPS client used while linking. It holds no node id and no key, and
// keeps no state between requests.
class LinkClient {
public:
    // `base_url` is kept with every trailing "/" removed.
    explicit LinkClient(std::string base_url, LinkClientOptions options = {});

    const std::string& base_url() const noexcept { return base_url_; }

    // POST of the request, signed with the key and the plain clock's
    // timestamp, without `Tolvek-Node-Id`.
    std::expected<LinkStatus, LinkError> request_link(const NodeSigningKey& key, const LinkRequest& request) const;
    // GET of the link's state; not signed.
    std::expected<LinkStatus, LinkError> link_status(std::string_view link_id) const;

private:
    std::expected<std::string, LinkError> request_url(const std::string& path) const;

    std::string base_url_;
    LinkClientOptions options_;
    http::Client agent_;
};

// The `LinkStatus` of one exchange, or why there is none.
std::expected<LinkStatus, LinkError> read_link_response(std::expected<http::Response, http::TransportError> exchange);

// The text the user reads for a reply.
std::string_view link_status_text(const LinkStatus& status);

// The text the user reads for a failure.
std::string link_failure_text(const LinkError& error);

// The profile of a newly linked machine. Roles: those granted when given;
// else, when requested roles are given, checker only for a node id starting
// "chk-" and provider with the requested checker flag for any other; else
// none.
Profile profile_from_link(std::string_view node_id, std::string_view gateway_url,
                          const std::optional<Roles>& granted, const std::optional<Roles>& requested,
                          u128 linked_at_ms);

// On a "confirmed" reply with a node id: saves the profile and gives the node
// id. Otherwise none, and nothing is written. A failed save is returned; the
// link then exists at the gateway only (see `undo_link`).
std::expected<std::optional<std::string>, ProfileError> finish_link(
    ProfileStore& store, const LinkStatus& status, std::string_view gateway_url,
    const std::optional<Roles>& requested, const std::function<u128()>& clock = now_unix_ms);

// Withdraws a link whose profile could not be saved (`delete_self` as the new
// node) and words the outcome for the user.
std::string undo_link(std::string_view gateway_url, std::shared_ptr<const NodeSigningKey> key,
                      std::string_view node_id, std::string_view save_failure_text,
                      GatewayClientOptions options = {});

// Withdraws the link at the gateway, then removes the node key and saves the
// empty profile. A refusal other than 403 "E-NODE-NOT-LINKED", or no answer,
// removes nothing and is returned.
std::expected<UnlinkOutcome, GatewayError> unlink_node(const GatewayClient& client, KeyStore& keys,
                                                       ProfileStore& profiles);

// Unix milliseconds of an HTTP date such as "Tue, 15 Dec 2026 02:07:49 GMT";
// none for any other form.
std::optional<u128> parse_server_time(std::string_view text);

}  // namespace tolvek

template <>
struct tolvek::json::record<tolvek::LinkRequest> {
    static constexpr std::string_view name = "LinkRequest";
    static bool read_method(Reader& r, LinkMethod& out);
    static void write_method(Writer& w, const LinkMethod& v) { w.string(link_method_name(v)); }
    static constexpr auto members = std::to_array<Member<LinkRequest>>({
        custom_field<&LinkRequest::method, &read_method, &write_method>("method"),
        field<&LinkRequest::code>("code", Presence::Default, NoneAs::Omitted),
        field<&LinkRequest::node_public_key>("node_public_key"),
        field<&LinkRequest::hardware_fingerprint>("hardware_fingerprint"),
        field<&LinkRequest::machine>("machine"),
        field<&LinkRequest::requested_roles>("requested_roles"),
        field<&LinkRequest::app_version>("app_version"),
    });
};

template <>
struct tolvek::json::record<tolvek::LinkStatus> {
    static constexpr std::string_view name = "LinkStatus";
    static constexpr auto members = std::to_array<Member<LinkStatus>>({
        field<&LinkStatus::link_id>("link_id"),
        field<&LinkStatus::status>("status"),
        field<&LinkStatus::qr_url>("qr_url", Presence::Default),
        field<&LinkStatus::node_id>("node_id", Presence::Default),
        field<&LinkStatus::error_code>("error_code", Presence::Default),
        field<&LinkStatus::roles>("roles", Presence::Default),
        field<&LinkStatus::expires_at>("expires_at"),
    });
};
