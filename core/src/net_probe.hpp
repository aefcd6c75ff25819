// The network probe: while the agent runs it asks the gateway, once over
// IPv4 and once over IPv6, how reachable the node is. Each probe is a signed
// POST of "{}" to "/v1/node-gateway/net-probe" on an HTTP agent of its own
// whose name lookup keeps only the addresses of one family. The gateway's
// answer says how long to wait before the next probe; nothing else of a
// probe is kept, shown or logged.
//
// `NetProbe` is the agent's schedule. The agent calls `tick` with the
// monotonic time; when a probe is due and none runs, `tick` starts the
// thread "tolvek-net-probe", which probes and stores the next interval. That
// thread is never joined: it ends by itself after two requests of at most
// 8 s each (plus name lookups), and a process may end while it runs.
#pragma once

#include <atomic>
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

namespace tolvek {

enum class AddressFamily : std::uint8_t { Ipv4 = 4, Ipv6 = 6 };

// 4 or 6, as texts name the family.
constexpr unsigned address_family_digit(AddressFamily family) noexcept { return static_cast<unsigned>(family); }

// The thread the probe runs on (the kernel shows its first 15 bytes).
inline constexpr std::string_view net_probe_thread_name = "tolvek-net-probe";

// Each probe request's bound (the whole exchange).
inline constexpr std::chrono::milliseconds net_probe_timeout{8'000};
// The interval before the gateway has answered, and after failures.
inline constexpr std::uint64_t net_probe_default_interval_s = 600;
// The interval after the gateway refused the probe with 404 (no answer).
inline constexpr std::uint64_t net_probe_not_found_interval_s = 3600;
inline constexpr std::uint64_t net_probe_min_interval_s = 60;
inline constexpr std::uint64_t net_probe_max_interval_s = 3600;
// The first probe comes at the earliest this long after the agent starts.
inline constexpr std::chrono::seconds net_probe_first_delay{2};

// The gateway's reply to a probe.
struct NetProbeAck {
    std::optional<std::uint8_t> ip_family;  // read, not acted on
    std::uint64_t next_probe_s = 0;
};

// The system's name lookup: every address of the host (IPv4 and IPv6, in
// the resolver's order), as address texts; or the lookup's failure.
std::expected<std::vector<std::string>, std::string> system_name_lookup(std::string_view host, std::uint16_t port);

// The name resolver of a probe's HTTP agent: the lookup's addresses of one
// family, in the lookup's order. A lookup failure is returned as it is; no
// address of the family gives "no IPv4 address" or "no IPv6 address".
class FamilyResolver {
public:
    explicit FamilyResolver(AddressFamily family, http::Resolver lookup = {});
    std::expected<std::vector<std::string>, std::string> operator()(std::string_view host, std::uint16_t port) const;

private:
    AddressFamily family_;
    http::Resolver lookup_;
};

// min(max(s, 60), 3600)
constexpr std::uint64_t clamp_probe_interval(std::uint64_t s) noexcept {
    return s < net_probe_min_interval_s ? net_probe_min_interval_s
                                        : (s > net_probe_max_interval_s ? net_probe_max_interval_s : s);
}

// The next interval from the outcomes of the two probes: the IPv6 answer,
// else the IPv4 answer (each clamped), else 3600 when either was refused
// with 404, else 600.
std::uint64_t next_probe_interval(const std::expected<NetProbeAck, GatewayError>& ipv4,
                                  const std::expected<NetProbeAck, GatewayError>& ipv6);

struct NetProbeRunOptions {
    std::chrono::milliseconds timeout = net_probe_timeout;
    http::Resolver lookup;  // empty: the system's
};

// Probes over IPv4, then over IPv6 (both always), and returns the next
// interval in seconds.
std::uint64_t run_net_probe(const GatewayClient& client, const NetProbeRunOptions& options = {});

using NetProbeRunner = std::function<std::uint64_t(const GatewayClient&)>;

// The body of the probe thread: names the thread, runs the probe, stores the
// interval, clears `running`. An empty runner is `run_net_probe`.
void net_probe_thread_main(GatewayClient client, std::shared_ptr<std::atomic<bool>> running,
                           std::shared_ptr<std::atomic<std::uint64_t>> interval_s, const NetProbeRunner& run = {});

struct NetProbeOptions {
    // What the probe thread runs; empty: `run_net_probe`.
    NetProbeRunner run;
    // Starts a detached thread running the body; false when it could not
    // be started. Empty: a std::thread, detached.
    std::function<bool(std::function<void()> body)> start_thread;
};

class NetProbe {
public:
    using Clock = std::chrono::steady_clock;

    // The first probe is due 2 s after `now`.
    explicit NetProbe(Clock::time_point now, NetProbeOptions options = {});

    // Starts a probe when one is due and none runs (see the file comment).
    // Called on the agent thread.
    void tick(const GatewayClient& client, Clock::time_point now);

    bool running() const noexcept { return running_->load(); }
    std::uint64_t interval_s() const noexcept { return interval_s_->load(); }
    Clock::time_point next_due() const noexcept { return next_due_; }

private:
    std::shared_ptr<std::atomic<bool>> running_;
    std::shared_ptr<std::atomic<std::uint64_t>> interval_s_;
    Clock::time_point next_due_;
    NetProbeOptions options_;
};

}  // namespace tolvek

template <>
struct tolvek::json::record<tolvek::NetProbeAck> {
    static constexpr std::string_view name = "NetProbeAck";
    static constexpr auto members = std::to_array<Member<NetProbeAck>>({
        field<&NetProbeAck::ip_family>("ip_family", Presence::Default),
        field<&NetProbeAck::next_probe_s>("next_probe_s"),
    });
};
