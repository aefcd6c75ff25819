/*
 * Probes the gateway over each IP family in turn and spaces the probes by the interval it answers
 * with. A due tick claims the running flag and starts a detached thread, which sends both requests
 * through agents limited to one family, stores the resulting interval and clears the flag. The
 * schedule and the thread share only the flag and the interval, both atomics under shared
 * ownership, so the thread can outlive the NetProbe that started it.
 */
#include "net_probe.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "thread_name.hpp"

namespace tolvek {

// ---- name resolution --------------------------------------------------------------------------

std::expected<std::vector<std::string>, std::string> system_name_lookup(std::string_view host, std::uint16_t port) {
    (void)port;  // addresses only: the port stays the URL's
    // getaddrinfo needs a zero-terminated name, which a string_view does not promise.
    std::string name(host);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        std::string text = "could not look up " + name + ": ";
        // EAI_SYSTEM says only that a system call failed; the cause is in errno.
        text += rc == EAI_SYSTEM ? std::generic_category().message(errno) : std::string(::gai_strerror(rc));
        return std::unexpected(std::move(text));
    }
    std::vector<std::string> addresses;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = nullptr;
        if (a->ai_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
        else if (a->ai_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
        // An entry of another family leaves raw null and is skipped.
        if (!raw || !::inet_ntop(a->ai_family, raw, text, sizeof text)) continue;
        // Keeps the first occurrence of a repeated address, so the resolver's order of preference
        // survives.
        if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.emplace_back(text);
    }
    ::freeaddrinfo(found);
    return addresses;
}

FamilyResolver::FamilyResolver(AddressFamily family, http::Resolver lookup)
    : family_(family), lookup_(std::move(lookup)) {}

std::expected<std::vector<std::string>, std::string> FamilyResolver::operator()(std::string_view host,
                                                                               std::uint16_t port) const {
    auto all = lookup_ ? lookup_(host, port) : system_name_lookup(host, port);
    if (!all) return all;
    const int wanted = family_ == AddressFamily::Ipv4 ? AF_INET : AF_INET6;
    std::vector<std::string> kept;
    for (auto& address : *all) {
        unsigned char bytes[16];
        // inet_pton accepts only text of the wanted family, so it serves as the filter. The
        // 16-byte buffer fits the larger of the two results, an IPv6 address.
        if (::inet_pton(wanted, address.c_str(), bytes) == 1) kept.push_back(std::move(address));
    }
    if (kept.empty()) return std::unexpected("no IPv" + std::to_string(address_family_digit(family_)) + " address");
    return kept;
}

// ---- one probe -------------------------------------------------------------------------------------

std::expected<NetProbeAck, GatewayError> GatewayClient::post_net_probe(AddressFamily family,
                                                                       std::chrono::milliseconds timeout,
                                                                       const http::Resolver& lookup) const {
    // An agent of its own for every probe: its connections are made for one
    // family only, and none of them is reused for the other.
    http::ClientOptions options = gateway_agent_options(timeout);
    options.resolver = FamilyResolver(family, lookup);
    http::Client agent(std::move(options));

    SignedRequest request;
    request.method = "POST";
    request.path = std::string(gateway_path_prefix) + "/net-probe";
    request.body = "{}";
    request.timeout = timeout;
    // The request holds a plain pointer, so the agent must outlive the send_signed call.
    request.agent = &agent;
    auto reply = send_signed(request);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return read_reply_record<NetProbeAck>(*reply);
}

// ---- the schedule --------------------------------------------------------------------------------

std::uint64_t next_probe_interval(const std::expected<NetProbeAck, GatewayError>& ipv4,
                                  const std::expected<NetProbeAck, GatewayError>& ipv6) {
    // IPv6 wins even when both answered: with 300 from IPv4 and 30 from IPv6, the result is 30
    // raised to the minimum of 60.
    if (ipv6) return clamp_probe_interval(ipv6->next_probe_s);
    if (ipv4) return clamp_probe_interval(ipv4->next_probe_s);
    auto not_found = [](const GatewayError& error) {
        const auto* http = std::get_if<GatewayError::Http>(&error.value);
        return http && http->status == 404;
    };
    // Both results hold errors by now, which is what makes error() valid on each. A 404 from one
    // family is enough for the longer wait.
    if (not_found(ipv4.error()) || not_found(ipv6.error())) return net_probe_not_found_interval_s;
    return net_probe_default_interval_s;
}

std::uint64_t run_net_probe(const GatewayClient& client, const NetProbeRunOptions& options) {
    // The probes run one after the other, and a failed IPv4 probe does not stop the IPv6 one.
    auto ipv4 = client.post_net_probe(AddressFamily::Ipv4, options.timeout, options.lookup);
    auto ipv6 = client.post_net_probe(AddressFamily::Ipv6, options.timeout, options.lookup);
    return next_probe_interval(ipv4, ipv6);
}

void net_probe_thread_main(GatewayClient client, std::shared_ptr<std::atomic<bool>> running,
                           std::shared_ptr<std::atomic<std::uint64_t>> interval_s, const NetProbeRunner& run) {
    set_current_thread_name(net_probe_thread_name);
    try {
        std::uint64_t next = run ? run(client) : run_net_probe(client);
        interval_s->store(next);
    } catch (...) {
        // Nothing may leave a thread that nobody joins; the interval in
        // force stays.
    }
    // Cleared last, on success and on failure: a tick that finds the flag false can then read the
    // interval this probe stored.
    running->store(false);
}

namespace {

bool start_detached(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error&) {
        // The std::thread constructor throws system_error when no thread can be created; the
        // caller gets false instead.
        return false;
    }
}

}  // namespace

NetProbe::NetProbe(Clock::time_point now, NetProbeOptions options)
    : running_(std::make_shared<std::atomic<bool>>(false)),
      interval_s_(std::make_shared<std::atomic<std::uint64_t>>(net_probe_default_interval_s)),
      next_due_(now + net_probe_first_delay),
      options_(std::move(options)) {}

void NetProbe::tick(const GatewayClient& client, Clock::time_point now) {
    if (now < next_due_) return;
    // A probe still at work: next_due stays, so every later tick tries again.
    if (running_->exchange(true)) return;

    // Far beyond any interval the probe gives; keeps the sum in range.
    constexpr std::uint64_t longest_s = std::uint64_t{1} << 32;
    // The cap also keeps the cast to a signed count valid. In nanosecond ticks, 2^32 s is about
    // 4.3e18, below the 64-bit limit of about 9.2e18.
    std::uint64_t interval = std::min(interval_s_->load(), longest_s);
    // The wait uses the interval stored before this probe answers. If the first probe starts at 2
    // s, the next is due at 602 s; an answer of 60 then sets the one after that to 662 s.
    next_due_ = now + std::chrono::seconds(static_cast<std::int64_t>(interval));

    // The thread gets its own client and its own shares of both atomics, so nothing in it refers
    // back to this object or to the caller's client.
    std::function<void()> body = [copy = client.clone(), running = running_, interval_handle = interval_s_,
                                  run = options_.run]() mutable {
        net_probe_thread_main(std::move(copy), std::move(running), std::move(interval_handle), run);
    };
    bool started = false;
    try {
        started = options_.start_thread ? options_.start_thread(std::move(body)) : start_detached(std::move(body));
    } catch (...) {
        // A starter that throws counts as one that returned false, so the flag is released below
        // in both cases.
        started = false;
    }
    // Skipped silently; the next attempt comes at the new due time.
    if (!started) running_->store(false);
}

}  // namespace tolvek
