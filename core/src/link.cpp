/*
 * Links this machine to a Tolvek account, follows the request until it is confirmed, and unlinks
 * it again. build_link_request collects the machine's data, LinkClient signs and sends it and
 * later asks for the status, and both replies pass through read_link_response. Once the status is
 * "confirmed", finish_link saves the profile; if that fails, undo_link withdraws the node at the
 * gateway so that no half-made link remains. unlink_node goes the other way, gateway first and
 * local state second. The remaining functions turn statuses and errors into texts for the user and
 * parse the server's time.
 */
#include "link.hpp"

#include <array>
#include <utility>
#include <variant>

#include "rfc3339.hpp"
#include "url.hpp"

namespace tolvek {

namespace {

// Stands in for the gateway's own words when an HTTP refusal arrives without a title.
constexpr std::string_view wrong_code_text = "The code is wrong or expired \u00b7 get a new code in Tolvek App";

constexpr std::string_view one_node_per_machine_text =
    "This machine already runs a node (one node per machine). Unlink the old node first: run `tolvek unlink` on "
    "this machine, or remove it in Tolvek App \u203a Fleet Desk. If this computer is a cloned virtual machine, give "
    "it its own machine ID: Linux `sudo rm /etc/machine-id && sudo systemd-machine-id-setup` then restart; "
    "Windows: set a new GUID in HKLM\\SOFTWARE\\Microsoft\\Cryptography\\MachineGuid (as administrator).";

constexpr std::string_view node_not_linked_code = "E-NODE-NOT-LINKED";

// The code stays text, so leading zeros survive: "004217" passes, while "4217", "12 456" and a
// missing code do not. The range check on the characters does not depend on the locale.
bool is_six_digits(const std::optional<std::string>& code) {
    if (!code || code->size() != 6) return false;
    for (char c : *code)
        if (c < '0' || c > '9') return false;
    return true;
}

// Makes a base ending in "/" or "//" join with a path exactly as one without them; a text of
// nothing but slashes becomes empty.
std::string strip_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

LinkError unreachable(std::string text) { return LinkError{LinkError::Unreachable{std::move(text)}}; }
LinkError unreadable(const ResponseReadError& e) { return LinkError{LinkError::Unreadable{response_read_error_text(e)}}; }

// A refusal with status 403 and the gateway's "E-NODE-NOT-LINKED".
bool is_not_linked(const GatewayError& error) {
    // Both the status and the code must match. Another 403 may mean that the node is still linked,
    // and unlink_node would then delete the key too early.
    const auto* http = std::get_if<GatewayError::Http>(&error.value);
    return http && http->status == 403 && http->code == node_not_linked_code;
}

}  // namespace

std::string_view link_method_name(LinkMethod method) noexcept {
    switch (method) {
        case LinkMethod::Qr: return "qr";
        case LinkMethod::Code: return "code";
        case LinkMethod::CliCode: return "cli_code";
    }
    // Reached only by a value outside the enumeration; the switch has no default case, so
    // compilers can warn when a new method is not handled.
    return "code";
}

// ---- the request ----------------------------------------------------------------------------------

std::expected<LinkRequest, LinkError> build_link_request(const Ed25519PublicKey& public_key, LinkMethod method,
                                                         const std::optional<std::string>& code, bool provider,
                                                         bool checker, const SystemFacts& facts) {
    // The code is checked first, before the machine is looked at, so a typing error is reported
    // even on a machine without an ID. The QR method needs no code.
    if (method != LinkMethod::Qr && !is_six_digits(code)) return std::unexpected(LinkError{LinkError::BadCode{}});
    // The two failures stay separate because they need different remedies: a container must be
    // given the host's ID, while elsewhere the machine's own ID is missing. Both stop the request
    // before a fingerprint is taken.
    switch (machine_id_status(facts)) {
        case MachineIdStatus::ContainerWithoutHostId:
            return std::unexpected(LinkError{LinkError::ContainerNoMachineId{}});
        case MachineIdStatus::Missing: return std::unexpected(LinkError{LinkError::NoMachineId{}});
        case MachineIdStatus::Present: break;
    }
    LinkRequest request;
    request.method = method;
    // A code passed along with the QR method is dropped, not sent.
    if (method != LinkMethod::Qr) request.code = code;
    request.node_public_key = base64_encode(public_key);
    request.hardware_fingerprint = hardware_fingerprint(facts);
    request.machine = machine_info(facts);
    request.requested_roles = Roles{provider, checker};
    request.app_version = std::string(link_app_version);
    return request;
}

std::string link_request_json(const LinkRequest& request) { return json::to_compact(request); }

// ---- the client -------------------------------------------------------------------------------------

LinkClient::LinkClient(std::string base_url, LinkClientOptions options)
    : base_url_(strip_trailing_slashes(std::move(base_url))),
      options_(std::move(options)),
      agent_(gateway_agent_options(options_.timeout)) {
    // request_link calls the clock without a check, and an empty std::function would throw there;
    // tests or callers can still supply their own.
    if (!options_.clock) options_.clock = now_unix_ms;
}

std::expected<std::string, LinkError> LinkClient::request_url(const std::string& path) const {
    // The constructor cannot report a bad base URL, so it is checked for each request and comes
    // back as Unreachable before anything is sent.
    if (auto refusal = check_gateway_url(base_url_)) return std::unexpected(unreachable(std::move(*refusal)));
    std::string url = base_url_ + path;
    // The path that is signed (or built from a link id) must be the path that
    // is sent: a base URL with a query or a fragment, or a link id made of
    // dot segments, would send another one.
    if (auto parsed = url::parse(url)) {
        // The end of the path is compared, not the whole, because the base may have a path of its
        // own: base path "/api" with "/x" gives "/api/x" and passes. With a base ending in "?a=1"
        // the added path lands in the query, and the request is refused.
        if (!parsed->path().ends_with(path) || parsed->query() || parsed->fragment())
            return std::unexpected(unreachable("the request path would not be sent as built: " + path));
    }
    return url;
}

std::expected<LinkStatus, LinkError> LinkClient::request_link(const NodeSigningKey& key,
                                                              const LinkRequest& request) const {
    const std::string path(link_requests_path);
    auto url = request_url(path);
    if (!url) return std::unexpected(std::move(url.error()));
    auto written = json::to_compact_checked(request);
    if (!written) return std::unexpected(LinkError{LinkError::Unreadable{std::move(written.error())}});
    // The signature covers exactly these bytes, and the same string is later moved into the
    // request. Serialising a second time, or changing the body after signing, could make the
    // signature fail.
    std::string body = std::move(*written);
    // The plain clock, not the per-key increasing timestamp of the gateway
    // client: the machine has no node yet.
    auto signature = sign_request(key, "POST", path, as_bytes(body), options_.clock());
    if (!signature) return std::unexpected(LinkError{LinkError::Unreadable{"could not sign the request"}});

    http::Request out;
    out.method = "POST";
    out.url = std::move(*url);
    out.headers = {
        {"content-type", "application/json"},
        {"accept", "application/json"},
        {"Tolvek-Timestamp", std::move(signature->timestamp)},
        {"Tolvek-Node-Signature", std::move(signature->signature)},
    };
    out.body = std::move(body);
    out.send_body = true;
    // One byte above the cap that read_link_response applies, so that a reply just over the cap
    // can be told from one that fills it exactly.
    out.body_limit = gateway_reply_cap + 1;
    out.redirects_within_origin = true;
    return read_link_response(agent_.send(out));
}

std::expected<LinkStatus, LinkError> LinkClient::link_status(std::string_view link_id) const {
    // The link id comes from the gateway's reply: it is put into one path
    // segment, percent-encoded, so that it can never reach another path.
    auto url = request_url(std::string(link_requests_path) + "/" + gateway_path_id(link_id));
    if (!url) return std::unexpected(std::move(url.error()));
    http::Request out;
    out.method = "GET";
    out.url = std::move(*url);
    // Unlike request_link, the status request carries no timestamp or signature, so it can be
    // asked without the node key.
    out.headers = {{"accept", "application/json"}};
    out.body_limit = gateway_reply_cap + 1;
    return read_link_response(agent_.send(out));
}

// Sorts an exchange into one of four results: no reply is Unreachable, a status of 400 or more is
// Http, a reply that is too large or not the expected JSON is Unreadable, and the rest is a
// LinkStatus.
std::expected<LinkStatus, LinkError> read_link_response(std::expected<http::Response, http::TransportError> exchange) {
    if (!exchange) return std::unexpected(unreachable(std::move(exchange.error().text)));
    http::Response& reply = *exchange;
    if (reply.status() >= 400) {
        LinkError::Http refusal;
        refusal.status = reply.status();
        // An error reply without a readable problem body still gives an Http error with its
        // status; its code and title then keep their initial values.
        if (auto problem = read_problem(reply)) {
            refusal.code = std::move(problem->code);
            refusal.title = std::move(problem->title);
        }
        return std::unexpected(LinkError{std::move(refusal)});
    }
    // A declared length over the cap is refused before the body is read. The capped read after it
    // covers replies that declare no length or a wrong one.
    if (content_length_exceeds(reply, gateway_reply_cap))
        return std::unexpected(unreadable(ResponseReadError{ResponseReadError::TooLarge{gateway_reply_cap}}));
    auto bytes = read_body_capped(reply, gateway_reply_cap);
    if (!bytes) return std::unexpected(unreadable(bytes.error()));
    auto status = json::read_document<LinkStatus>(*bytes);
    if (!status) return std::unexpected(unreadable(ResponseReadError{ResponseReadError::Json{status.error().text()}}));
    return std::move(*status);
}

// ---- texts -----------------------------------------------------------------------------------------------

std::string_view link_status_text(const LinkStatus& status) {
    const std::string_view s = status.status;
    // An absent code becomes an empty view, which matches none of the known codes. The view points
    // into the status, but the returned texts are literals and stay valid after the status is
    // gone.
    const std::string_view code = status.error_code ? std::string_view(*status.error_code) : std::string_view();
    const bool has_code = status.error_code.has_value();
    if (s == "pending") return "Waiting for you to confirm in Tolvek App";
    if (s == "awaiting_confirm") return "Open Tolvek App to confirm this machine";
    if (s == "confirmed") return "Linked \u00b7 this machine is now in your Fleet Desk";
    if (s == "expired") {
        // The gateway reports several endings as "expired"; the error code tells them apart, and
        // an unknown or absent code gets the general text.
        if (has_code && code == "link_cancelled") return "Link request cancelled on this machine";
        if (has_code && code == "superseded") return "A newer link request replaced this one";
        return "The code expired or the link was declined in Tolvek App";
    }
    if (s == "rejected") {
        struct Row {
            std::string_view code;
            std::string_view text;
        };
        static constexpr std::array<Row, 6> rows{{
            {"machine_limit",
             "This Tolvek ID has reached its machine limit \u00b7 remove a machine in Fleet Desk first"},
            {"linking_paused", "Linking is paused for maintenance \u00b7 try again later"},
            {"machine_already_linked",
             "This machine is already linked \u00b7 remove it in Fleet Desk before linking again"},
            {"enrollment_token_invalid",
             "The enrollment token is not valid \u00b7 create a new one in the operator portal"},
            {"enrollment_token_expired",
             "The enrollment token has expired \u00b7 create a new one in the operator portal"},
            {"enrollment_quota_exceeded",
             "This enrollment token has no machines left \u00b7 raise its limit or create a new one"},
        }};
        // A code that is not in the table falls through to the general text, so a newly added
        // gateway code still gives the user a sensible answer.
        if (has_code)
            for (const Row& row : rows)
                if (row.code == code) return row.text;
        return "The link was declined in Tolvek App";
    }
    return "Unknown status";
}

std::string link_failure_text(const LinkError& error) {
    const auto* http = std::get_if<LinkError::Http>(&error.value);
    // Errors that did not come from an HTTP refusal have no code or title to look at and use the
    // general message text.
    if (!http) return message(error);
    // These two codes replace the gateway's title altogether, which is why they are tested before
    // the title is used.
    if (http->code == "update_required")
        return "Update Tolvek Node to link this machine \u00b7 this version is below the minimum\n"
               "Tolvek Node checks for updates by itself \u00b7 install the update when it is ready, then link again.";
    if (http->code == "E-FEATURE-LOCKED")
        return "Tolvek Node is not open yet for this network \u00b7 try linking again later";
    std::string text = http->title.empty() ? std::string(wrong_code_text) : http->title;
    // Here the advice is added below the title and does not replace it: title "X" gives "X", a
    // line feed, and then the long text.
    if (http->code == "TN-2201") {
        text += '\n';
        text += one_node_per_machine_text;
    }
    return text;
}

// ---- the profile ---------------------------------------------------------------------------------------

Profile profile_from_link(std::string_view node_id, std::string_view gateway_url,
                          const std::optional<Roles>& granted, const std::optional<Roles>& requested,
                          u128 linked_at_ms) {
    Profile profile;
    profile.node_id = std::string(node_id);
    profile.gateway_url = std::string(gateway_url);
    profile.linked_at_ms = linked_at_ms;
    // Granted roles win over everything. Without them, node id "chk-7" gives a checker only, while
    // "n-7" gives a provider that is also a checker if that was requested; the provider role is
    // set there even if it was not asked for. With neither granted nor requested roles, the
    // profile keeps its default roles.
    if (granted) {
        profile.roles = *granted;
    } else if (requested) {
        // Without roles in the reply the node id tells: checker nodes carry
        // the prefix "chk-".
        if (node_id.starts_with("chk-")) profile.roles = Roles{false, true};
        else profile.roles = Roles{true, requested->checker};
    }
    return profile;
}

std::expected<std::optional<std::string>, ProfileError> finish_link(ProfileStore& store, const LinkStatus& status,
                                                                    std::string_view gateway_url,
                                                                    const std::optional<Roles>& requested,
                                                                    const std::function<u128()>& clock) {
    // An empty optional means "nothing to finish yet", not a failure: the link is not confirmed,
    // or the reply lacks the node id that a profile needs. Nothing is saved in that case.
    if (status.status != "confirmed" || !status.node_id) return std::optional<std::string>();
    const u128 now = clock ? clock() : now_unix_ms();
    Profile profile = profile_from_link(*status.node_id, gateway_url, status.roles, requested, now);
    if (auto saved = store.save(profile); !saved) return std::unexpected(std::move(saved.error()));
    // The id is returned only after the profile was saved. A ProfileError therefore means that the
    // gateway has the link and this machine does not, which is the state undo_link is for.
    return std::optional<std::string>(*status.node_id);
}

std::string undo_link(std::string_view gateway_url, std::shared_ptr<const NodeSigningKey> key,
                      std::string_view node_id, std::string_view save_failure_text, GatewayClientOptions options) {
    // The client is built from the values just received, because the profile that would normally
    // hold them could not be saved.
    GatewayClient client{std::string(gateway_url), std::move(key), std::string(node_id), std::move(options)};
    auto withdrawn = client.delete_self();
    // A gateway that says the node is not linked counts as success, since the wanted state is
    // already there.
    if (withdrawn || is_not_linked(withdrawn.error())) {
        std::string text = "Linked, but this machine could not save its profile (";
        text += save_failure_text;
        text += ") \u00b7 the link was undone \u00b7 fix the config folder, then link again with a new code";
        return text;
    }
    // The node stays linked here, so the text names its id, both failures and the way to remove it
    // by hand.
    std::string text = "Linked as ";
    text += node_id;
    text += ", but this machine could not save its profile (";
    text += save_failure_text;
    text += ") and could not undo the link (";
    text += message(withdrawn.error());
    text += ") \u00b7 remove ";
    text += node_id;
    text += " in Tolvek App \u203a Fleet Desk, fix the config folder, then link again with a new code";
    return text;
}

// ---- unlinking -----------------------------------------------------------------------------------------

std::expected<UnlinkOutcome, GatewayError> unlink_node(const GatewayClient& client, KeyStore& keys,
                                                       ProfileStore& profiles) {
    // The gateway comes first: with the key already deleted, a failed withdrawal could not be
    // signed and tried again.
    UnlinkOutcome outcome;
    if (auto withdrawn = client.delete_self(); !withdrawn) {
        // Anything but "no longer linked" leaves the key and the profile, so
        // the user can try again.
        if (!is_not_linked(withdrawn.error())) return std::unexpected(std::move(withdrawn.error()));
        // Lets the caller say that the node had been unlinked before, while the local clean-up
        // below still runs.
        outcome.already = true;
    }
    // From here on the node is gone at the gateway, so failures become warnings and do not end the
    // function. Both steps are tried even if the first one fails.
    if (auto removed = keys.remove(); !removed)
        outcome.warnings.push_back("could not remove the node key from the OS key store: " + message(removed.error()));
    // The profile is cleared by saving an empty one over it.
    if (auto cleared = profiles.save(Profile{}); !cleared)
        outcome.warnings.push_back("could not clear the profile: " + message(cleared.error()));
    return outcome;
}

// ---- server time -----------------------------------------------------------------------------------------

std::optional<u128> parse_server_time(std::string_view text) {
    // Splits a date in the form used by HTTP headers into its six words and rebuilds it as RFC
    // 3339 text, so that the existing parser does the number and range checks. Runs of blanks
    // count as one separator.
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    std::array<std::string_view, 6> pieces;
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i])) ++i;
        if (i == text.size()) break;
        std::size_t start = i;
        while (i < text.size() && !is_space(text[i])) ++i;
        // A seventh word is refused here, before it could be written past the end of the array.
        if (count == pieces.size()) return std::nullopt;
        pieces[count++] = text.substr(start, i - start);
    }
    if (count != 6) return std::nullopt;
    const auto& [weekday, day, month, year, time, zone] = pieces;
    (void)weekday;
    // Only the lengths are checked, as the pieces are copied to fixed places below: a day written
    // "5" is refused, "05" is accepted. The weekday is ignored, even if it does not fit the date.
    if (day.size() != 2 || year.size() != 4 || time.size() != 8 || zone != "GMT") return std::nullopt;
    static constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The search is case-sensitive and leaves m at 12 when no name matches.
    std::size_t m = 0;
    while (m < months.size() && months[m] != month) ++m;
    if (m == months.size()) return std::nullopt;
    std::string rfc3339;
    rfc3339.reserve(20);
    rfc3339 += year;
    rfc3339 += '-';
    // The index counts from 0 and the month from 1: "Mar" has m = 2 and gives '0' and '3', "Oct"
    // has m = 9 and gives '1' and '0'.
    rfc3339 += static_cast<char>('0' + (m + 1) / 10);
    rfc3339 += static_cast<char>('0' + (m + 1) % 10);
    rfc3339 += '-';
    rfc3339 += day;
    rfc3339 += 'T';
    rfc3339 += time;
    rfc3339 += 'Z';
    return parse_rfc3339_ms(rfc3339);
}

}  // namespace tolvek

// Compares the text with link_method_name, the same function that supplies the names, so reading
// cannot drift from it. The match is exact, and out is left unchanged when the text is not a
// string or names no method.
bool tolvek::json::record<tolvek::LinkRequest>::read_method(Reader& r, LinkMethod& out) {
    std::string text;
    if (!r.read_string(text)) return false;
    for (LinkMethod m : {LinkMethod::Qr, LinkMethod::Code, LinkMethod::CliCode}) {
        if (link_method_name(m) == text) {
            out = m;
            return true;
        }
    }
    return r.fail("unknown variant `" + text + "`, expected one of `qr`, `code`, `cli_code`");
}
