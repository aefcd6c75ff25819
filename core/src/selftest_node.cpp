// The basic checks of the node's setup and of its way to the gateway.
#include "http.hpp"
#include "link.hpp"
#include "gateway.hpp"
#include "node_codes.hpp"
#include "selftest.hpp"
#include "utf8_text.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace tolvek {

namespace {

constexpr std::string_view middle_dot = " \u00b7 ";

std::string decimal(std::uint64_t value) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    return std::string(buffer, end);
}

SelfCheck make(std::string_view name, CheckStatus status, std::string detail,
               std::optional<std::string> fix = std::nullopt, std::optional<std::string_view> code = std::nullopt) {
    return SelfCheck{name, status, std::move(detail), std::move(fix), code};
}

std::optional<std::string> home_of(const Environment& env) {
    auto home = env.get("HOME");
    if (!home || home->empty()) return std::nullopt;
    return home;
}

// The text in double quotation marks, with \ before each ", $, \ and `.
std::string shell_quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '$' || c == '\\' || c == '`') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string shell_path(std::string_view text) {
    if (text == "~") return "~";
    if (text.starts_with("~/")) return "~/" + shell_quote(text.substr(2));
    return shell_quote(text);
}

// Whether the folder, or while it does not exist its nearest existing
// ancestor, is a folder this process may write to; a failure text otherwise.
std::optional<std::string> write_permission_problem(const std::filesystem::path& folder) {
    std::filesystem::path path = folder;
    for (;;) {
        struct stat st{};
        if (::stat(path.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                if (path == folder) return std::string("it exists but is not a folder");
                return path_text(path) + " is not a folder";
            }
            if (::access(path.c_str(), W_OK | X_OK) != 0) return std::string(std::strerror(errno));
            return std::nullopt;
        }
        if (errno != ENOENT && errno != ENOTDIR) return std::string(std::strerror(errno));
        std::filesystem::path parent = path.parent_path();
        if (parent.empty() || parent == path) return std::string("no existing parent folder");
        path = std::move(parent);
    }
}

std::uint64_t now_unix_ms_or_zero() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::string redact_home(std::string_view text, const std::optional<std::string>& home) {
    if (!home || home->size() <= 1) return std::string(text);
    std::string out;
    std::size_t at = 0;
    for (;;) {
        std::size_t hit = text.find(*home, at);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(at, hit - at));
        out += '~';
        at = hit + home->size();
    }
    out.append(text.substr(at));
    return out;
}

SelfCheck BasicNodeSelfTests::config_folder(const std::optional<std::filesystem::path>& folder) {
    if (!folder) {
        return make("Config folder", CheckStatus::Fail, "no home folder",
                    "Run Tolvek Node as a normal user with a home folder", known_code("TN-1201"));
    }
    std::string shown = redact_home(path_text(*folder), home_of(env_));
    auto problem = write_permission_problem(*folder);
    if (!problem) return make("Config folder", CheckStatus::Pass, shown);
    return make("Config folder", CheckStatus::Fail, shown + " is not writable" + std::string(middle_dot) + *problem,
                "Give your user ownership of " + shown + " (for example: sudo chown -R \"$USER\" " +
                    shell_path(shown) + "), or remove it and run again without sudo",
                known_code("TN-1202"));
}

SelfCheck BasicNodeSelfTests::node_key(const NodeKeyOutcome& key, bool linked, bool keeps_key_across_restarts) {
    if (const auto* failed = std::get_if<NodeKeyOutcome::Failed>(&key.value)) {
        std::string fix;
        if (failed->code == "TN-1105") {
            fix = "Only the user running the node may read the key: chmod 700 on its folder, chmod 600 on the key file";
        } else if (failed->code == "TN-1106") {
            fix = "The key is in your desktop keyring: run the node in your desktop session with the keyring unlocked";
        } else {
            fix = "In Docker, mount a volume for the node data folder (see the Tolvek Node README)";
        }
        return make("Node key", CheckStatus::Fail, "node key store unavailable: " + failed->message, std::move(fix),
                    known_code(failed->code).value_or("TN-1101"));
    }
    std::string detail;
    if (std::holds_alternative<NodeKeyOutcome::Present>(key.value)) {
        detail = linked ? "stored in the OS key store \u00b7 linked" : "stored in the OS key store \u00b7 not linked yet";
    } else {
        detail = "OS key store works \u00b7 `tolvek link` creates the key";
    }
    if (!keeps_key_across_restarts) {
        return make("Node key", CheckStatus::Warn,
                    detail + std::string(middle_dot) + "the Linux kernel key store does not keep the key after a restart",
                    "After this machine restarts, remove it in Tolvek App \u203a Fleet Desk and link it again",
                    known_code("TN-1104"));
    }
    return make("Node key", CheckStatus::Pass, std::move(detail));
}

SelfCheck BasicNodeSelfTests::link(KeyState key, const std::optional<std::string>& node_id) {
    if (key == KeyState::Unknown) return make("Link", CheckStatus::Info, "not checked (no node key store)");
    if (node_id && key == KeyState::Present) return make("Link", CheckStatus::Pass, "linked \u00b7 " + *node_id);
    if (node_id) {
        return make("Link", CheckStatus::Fail, "this machine has a node ID but no node key",
                    "Remove this machine in Tolvek App \u203a Fleet Desk, then link it again with a new code",
                    known_code("TN-1103"));
    }
    return make("Link", CheckStatus::Info, "not linked yet",
                "Get a 6-digit code in Tolvek App \u203a Fleet Desk \u203a Add node, then run `tolvek link <code>`");
}

GatewayProbe probe_gateway(const std::string& gateway_url, const std::optional<std::string>& node_id) {
    if (auto refusal = check_gateway_url(gateway_url)) return {GatewayProbe::Refused{*refusal}};
    std::string base = gateway_url;
    while (!base.empty() && base.back() == '/') base.pop_back();

    http::ClientOptions options;
    options.user_agent.clear();
    options.timeout = std::chrono::milliseconds(10'000);
    options.connect_timeout = std::chrono::milliseconds(5'000);
    options.follow_redirects = false;
    http::Client client(std::move(options));

    http::Request request;
    request.url = base + "/v1/node-gateway/releases/latest?platform=linux-x64";
    request.headers.push_back({"accept", "application/json"});
    if (node_id) request.headers.push_back({"Tolvek-Node-Id", *node_id});
    auto started = std::chrono::steady_clock::now();
    auto response = client.send(request);
    if (!response) return {GatewayProbe::Unreachable{response.error().text}};
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    GatewayProbe::Answered answered;
    answered.status = response->status();
    answered.elapsed_ms = static_cast<std::uint64_t>(elapsed.count());
    if (const std::string* date = response->header("date")) answered.date = *date;
    return {answered};
}

GatewayChecks BasicNodeSelfTests::gateway(const std::string& gateway_url,
                                          const std::optional<std::string>& node_id_to_send, bool full) {
    GatewayProbe probe = probe_gateway(gateway_url, node_id_to_send);
    const std::string sync_fix = "Turn on automatic time sync (Linux: timedatectl set-ntp true)";
    GatewayChecks out{
        make("Gateway", CheckStatus::Info, ""),
        make("Clock", CheckStatus::Info, "not checked (gateway unreachable)"),
        std::nullopt,
    };
    if (full) out.update = make("Update", CheckStatus::Info, "not checked (gateway unreachable)");

    if (const auto* refused = std::get_if<GatewayProbe::Refused>(&probe.value)) {
        out.gateway = make("Gateway", CheckStatus::Fail, gateway_url + ": " + refused->text,
                           "Use the https:// gateway URL (TOLVEK_GATEWAY_URL or --gateway)", known_code("TN-2004"));
        return out;
    }
    if (const auto* unreachable = std::get_if<GatewayProbe::Unreachable>(&probe.value)) {
        out.gateway = make("Gateway", CheckStatus::Fail, "cannot reach " + gateway_url + ": " + unreachable->text,
                           "Check the internet connection, firewall (outbound 443) and TOLVEK_GATEWAY_URL",
                           known_code("TN-2001"));
        return out;
    }
    const auto& answered = std::get<GatewayProbe::Answered>(probe.value);
    out.gateway = make("Gateway", CheckStatus::Pass,
                       gateway_url + " answered HTTP " + decimal(answered.status) + " in " +
                           decimal(answered.elapsed_ms) + " ms");
    if (full) out.update = make("Update", CheckStatus::Info, "not checked on this system");

    std::optional<u128> gateway_ms;
    if (answered.date) gateway_ms = parse_server_time(*answered.date);
    if (!gateway_ms) {
        out.clock = make("Clock", CheckStatus::Warn, "the gateway sent no time \u00b7 cannot check the clock");
        return out;
    }
    u128 local = now_unix_ms_or_zero();
    bool ahead = local >= *gateway_ms;
    u128 skew = ahead ? local - *gateway_ms : *gateway_ms - local;
    std::string word = ahead ? "ahead of" : "behind";
    std::string seconds = u128_to_string(skew / 1000);
    if (skew <= 9'999) {
        out.clock = make("Clock", CheckStatus::Pass, "in sync with the gateway");
    } else if (skew < 30'000) {
        out.clock = make("Clock", CheckStatus::Warn, seconds + " s " + word + " the gateway", sync_fix,
                         known_code("TN-2007"));
    } else {
        out.clock = make("Clock", CheckStatus::Fail,
                         seconds + " s " + word + " the gateway" + std::string(middle_dot) +
                             "requests will be rejected",
                         sync_fix, known_code("TN-2007"));
    }
    return out;
}

}  // namespace tolvek
