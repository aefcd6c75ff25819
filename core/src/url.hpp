// URLs as the node reads them, and the node's URL policy.
//
// The parser follows the WHATWG URL Standard's basic URL parser for absolute
// URLs: leading and trailing C0 controls and spaces are dropped, tabs and line
// breaks inside are removed, the scheme and domain hosts are lower-cased,
// IPv4 hosts in any of their forms ("127.1", "0x7f.0.0.1", "127.0.0.1.") are
// normalised to dotted decimal, IPv6 hosts to their compressed form, default
// ports are dropped, backslashes count as slashes in special schemes, and dot
// segments are resolved. Every URL the node hands to the HTTP client is the
// serialisation (`Url::href`) of such a parse, so the URL that a policy looked
// at is the URL that is fetched.
//
// Domain names outside ASCII are refused as invalid by default (the node's
// servers all have ASCII names); a caller that takes addresses typed by
// people may ask for them to be mapped to their ASCII form instead.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek::url {

enum class HostKind : std::uint8_t {
    None,    // no host at all ("mailto:x")
    Empty,   // an empty host ("file:///x")
    Domain,  // a domain name, lower-cased
    Ipv4,    // dotted decimal
    Ipv6,    // compressed form, without brackets
    Opaque,  // the host of a non-special scheme, percent-encoded
};

class Url {
public:
    const std::string& scheme() const noexcept { return scheme_; }
    const std::string& username() const noexcept { return username_; }
    const std::string& password() const noexcept { return password_; }
    HostKind host_kind() const noexcept { return host_kind_; }
    // The host as serialised: IPv6 without its brackets, empty for None and Empty.
    const std::string& host() const noexcept { return host_; }
    bool has_host() const noexcept { return host_kind_ != HostKind::None && host_kind_ != HostKind::Empty; }
    // The port when one other than the scheme's default was given.
    std::optional<std::uint16_t> port() const noexcept { return port_; }
    // The port given, else the scheme's default (none for schemes without one).
    std::optional<std::uint16_t> port_or_default() const noexcept;
    // The serialised path ("/a/b", or the opaque path of "mailto:x").
    const std::string& path() const noexcept { return path_; }
    const std::optional<std::string>& query() const noexcept { return query_; }
    const std::optional<std::string>& fragment() const noexcept { return fragment_; }
    bool special() const noexcept;
    // The host as it stands in a URL: IPv6 in brackets.
    std::string host_for_url() const;
    // The whole URL, serialised.
    std::string href() const;
    // The path and the query as they are sent in an HTTP request line.
    std::string request_target() const;
    // The host is the local machine by name or address: "localhost", an IPv4
    // address 127.x.x.x or the IPv6 address ::1.
    bool loopback_host() const noexcept;
    // The same URL without its username and password.
    Url without_credentials() const {
        Url copy = *this;
        copy.username_.clear();
        copy.password_.clear();
        return copy;
    }

private:
    friend class Parser;
    std::string scheme_;
    std::string username_;
    std::string password_;
    HostKind host_kind_ = HostKind::None;
    std::string host_;
    std::optional<std::uint16_t> port_;
    std::string path_;
    bool opaque_path_ = false;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// How a domain name outside ASCII (after percent-decoding) is taken.
enum class DomainNames : std::uint8_t {
    AsciiOnly,  // refused: the URL is invalid
    Idna,       // mapped to its ASCII form (UTS #46, non-transitional, as web
                // browsers do it); a name that does not map is invalid
};

// Parses an absolute URL; none when the text is not one.
std::optional<Url> parse(std::string_view text, DomainNames domains = DomainNames::AsciiOnly);

// A URL's text as it may be shown or written down: `text` without the user
// name and password it carries. Where the text parses, what goes is what the
// parser reads as user name and password: the authority (after the scheme's
// ":" and the slashes and backslashes the parser skips) up to its last "@",
// so that what is left parses to `Url::without_credentials` of the text's
// parse. Where it does not parse (a password holding a "/", a host or port
// the parser refuses), everything from the start of the authority to the last
// "@" before the first "?" or "#" goes, so that a password is never shown
// because the URL around it is malformed; a text without a scheme is read as
// if its authority began after any leading slashes. Tabs and line breaks,
// which the parser drops, go too; other text is left as it is.
std::string without_credentials(std::string_view text);

// Percent-encodes every byte outside A-Z a-z 0-9 "-" "." "_" "~", as an id
// taken from a server is inserted into one segment of a path.
std::string encode_path_segment(std::string_view text);

// The node's URL policy: https only; plain http only to localhost, an IPv4
// address 127.x.x.x or the IPv6 address ::1; a URL without a host is
// refused. Nothing when `text` may be used, else the refusal message, one of
//   "invalid URL: {}"
//   "URL has no host: {}"
//   "release builds only connect over https:// (http:// is for localhost only): {}"
//   "only https:// is accepted (http:// for localhost only): {}"
// filled with `text` exactly as passed in. White space at both ends is
// trimmed before parsing.
std::optional<std::string> check_policy(std::string_view text);

// Whether an already parsed URL passes the policy (the redirect check).
std::optional<std::string> check_policy(const Url& parsed, std::string_view text_for_message);

}  // namespace tolvek::url
