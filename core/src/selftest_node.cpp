// The checks of the node's setup and of its way to the gateway: Config
// folder (with the folder write test), Node key, Link, Gateway, Clock and
// Update, and the one probe of the gateway they share.
#include "gateway.hpp"
#include "http.hpp"
#include "link.hpp"
#include "node_codes.hpp"
#include "numbers.hpp"
#include "product_host.hpp"
#include "selftest.hpp"
#include "utf8_text.hpp"
#include "versions.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvek {

namespace {

// Judges the node's setup and its way to the gateway. The `StandardNodeSelfTests` methods do the
// work that touches the system, such as the folder write test, the HTTP request and the clock
// reading, and pass the outcomes to free `check_...` functions that only turn them into a
// `SelfCheck`. One `GatewayProbe` feeds Gateway, Clock and Update, so the three describe the same
// answer. Expected failures travel as values, either as the error of an `expected` or as an
// alternative of the probe, and end up in the detail text.
constexpr std::string_view middle_dot = " \u00b7 ";
constexpr std::string_view probe_platform = "linux-x64";
constexpr std::size_t write_test_attempts = 4;

SelfCheck make(std::string_view name, CheckStatus status, std::string detail,
               std::optional<std::string> fix = std::nullopt, std::optional<std::string_view> code = std::nullopt) {
    return SelfCheck{name, status, std::move(detail), std::move(fix), code};
}

// The text is copied at once because a later `strerror` call may overwrite the buffer it points
// to.
std::string system_error_text(int error) { return std::string(std::strerror(error)); }

// The text in double quotation marks, with \ before each ", $, \ and `.
std::string shell_quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // These four characters keep their meaning for the shell inside double quotation marks.
        // Without the backslash, a folder named `a$b` would be read as `a` followed by the value
        // of a variable.
        if (c == '"' || c == '$' || c == '\\' || c == '`') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::uint64_t system_random() {
    std::uint64_t value = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    std::size_t got = 0;
    while (got < sizeof value) {
        // The call may deliver fewer bytes than asked for, so the loop goes on from `got`. An
        // interruption by a signal is simply tried again.
        ssize_t n = ::getrandom(bytes + got, sizeof value - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // On any other error the bytes not yet filled stay zero. The number is then less
            // random, but it is used only for a file name, and the write test refuses a name that
            // exists.
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return value;
}

std::string hex16(std::uint64_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(16, '0');
    // Fills the string from its right end, lowest four bits first, so small numbers keep their
    // leading zeros: 0x2f puts `f` at index 15, `2` at index 14 and leaves fourteen zeros before
    // them.
    for (int i = 15; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = digits[value & 0xf];
        value >>= 4;
    }
    return out;
}

constexpr std::string_view sync_fix = "Turn on automatic time sync (Linux: timedatectl set-ntp true)";

std::string update_fix() {
    return "Docker: pull the new image and recreate the container. Server: download the new tolvek command line "
           "tool from " +
           std::string(downloads_page_url) +
           ", check it with `tolvek verify-release`, replace the binary and restart the node";
}

}  // namespace

WallClock system_wall_clock() {
    return [] { return now_unix_ms(); };
}

std::string redact_home(std::string_view text, const std::optional<std::string>& home) {
    // A home of "/" would match each separator and turn "/etc/x" into "~etc~x", so such a short
    // home is left alone.
    if (!home || home->size() <= 1) return std::string(text);
    std::string out;
    std::size_t at = 0;
    for (;;) {
        std::size_t hit = text.find(*home, at);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(at, hit - at));
        out += '~';
        // Continues behind the match, which guarantees progress and keeps matches from
        // overlapping. With the home "/srv/node", the text "/srv/node/data" becomes "~/data".
        at = hit + home->size();
    }
    // Adds what follows the last match, or the whole text when there was none.
    out.append(text.substr(at));
    return out;
}

std::optional<std::string> home_folder(const Environment& env) {
    auto home = env.get("HOME");
    if (!home || home->empty()) return std::nullopt;
    return home;
}

std::string shell_path(std::string_view text) {
    if (text == "~") return "~";
    // The tilde has to stay outside the quotation marks, because the shell expands it only when
    // unquoted. "~/my data" becomes ~/"my data", which still leads to the home folder.
    if (text.starts_with("~/")) return "~/" + shell_quote(text.substr(2));
    return shell_quote(text);
}

// Tries to create a file instead of reading permission bits, so read-only mounts and access lists
// count too. Only success or a clear error ends the loop early.
std::expected<void, std::string> folder_write_test(const std::filesystem::path& folder,
                                                   const std::function<std::uint64_t()>& random) {
    const std::string pid = decimal(static_cast<std::uint64_t>(::getpid()));
    for (std::size_t attempt = 0; attempt < write_test_attempts; ++attempt) {
        // A `random` that keeps returning the same number gives the same name in each attempt,
        // which lets a test reach the final error.
        std::uint64_t number = random ? random() : system_random();
        std::filesystem::path probe = folder / (".tolvek-write-test-" + pid + "-" + hex16(number));
        // With O_EXCL the call fails when the name exists, even as a symbolic link, so the file
        // removed below is one this call created. O_CLOEXEC keeps the descriptor out of programs
        // started meanwhile by other threads.
        int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            ::close(fd);
            ::unlink(probe.c_str());
            return {};
        }
        // `errno` must be read before another call can change it. Only a taken name is worth
        // another attempt; an error such as a denied permission would hit a fresh name as well.
        if (errno != EEXIST) return std::unexpected(system_error_text(errno));
    }
    // Reached only when all the attempts met a name that already exists.
    return std::unexpected(std::string("could not create a test file"));
}

std::string folder_create_error(const std::filesystem::path& parent, std::string_view failure,
                                const std::optional<std::string>& home) {
    // Only the parent is shortened to "~"; the failure text is added as it came.
    return "cannot be created in " + redact_home(path_text(parent), home) + std::string(middle_dot) +
           std::string(failure);
}

std::expected<void, std::string> check_folder_writable(const std::filesystem::path& folder,
                                                       const std::optional<std::string>& home) {
    struct stat st{};
    // `stat` follows symbolic links, so a link to a folder is tested like the folder itself.
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return folder_write_test(folder);
        return std::unexpected(std::string("it exists but is not a folder"));
    }
    // A path through a file (ENOTDIR) does not exist either: the walk up
    // finds the file and names it.
    if (errno != ENOENT && errno != ENOTDIR) return std::unexpected(system_error_text(errno));
    // Climbs one level at a time to the first ancestor that exists. For "/srv/a/b" with only
    // "/srv" present, "/srv/a" is missing and the loop continues, then "/srv" gets the write test.
    std::filesystem::path path = folder;
    for (;;) {
        std::filesystem::path parent = path.parent_path();
        // The parent of "/" is "/" again and the parent of a single relative name is empty.
        // Without this test the loop would not end for them.
        if (parent.empty() || parent == path) break;
        path = std::move(parent);
        if (::stat(path.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) continue;
            return std::unexpected(system_error_text(errno));
        }
        // A file stands where a folder is needed, so nothing could be created below it. Its path
        // is named because it differs from the folder the user knows about.
        if (!S_ISDIR(st.st_mode)) return std::unexpected(path_text(path) + " is not a folder");
        auto tested = folder_write_test(path);
        // The ancestor's failure is reworded, since what matters to the user is that the missing
        // folder cannot be created there.
        if (!tested) return std::unexpected(folder_create_error(path, tested.error(), home));
        return {};
    }
    // Reached when the walk runs out of parents, as for a missing relative folder such as "data".
    return std::unexpected(std::string("no existing parent folder"));
}

SelfCheck check_config_folder(const std::optional<std::filesystem::path>& folder,
                              const std::expected<void, std::string>& writable,
                              const std::optional<std::string>& home) {
    // Must come first: without a folder, `writable` carries no information and is not looked at.
    if (!folder) {
        return make("Config folder", CheckStatus::Fail, "no home folder",
                    "Run Tolvek Node as a normal user with a home folder", known_code("TN-1201"));
    }
    // The home is shortened before the path goes into the command, because `shell_path` keeps only
    // a leading "~" unquoted. "~/.config/x" therefore appears in the command as ~/".config/x".
    std::string shown = redact_home(path_text(*folder), home);
    if (writable) return make("Config folder", CheckStatus::Pass, shown);
    return make("Config folder", CheckStatus::Fail,
                shown + " is not writable" + std::string(middle_dot) + writable.error(),
                "Give your user ownership of " + shown + " (for example: sudo chown -R \"$USER\" " +
                    shell_path(shown) + "), or remove it and run again without sudo",
                known_code("TN-1202"));
}

// A failed load is dealt with first and ignores both flags. After that the key is either present
// or absent, and `keeps_key_across_restarts` decides between a pass and a warning for both.
SelfCheck check_node_key(const NodeKeyOutcome& key, bool linked, bool keeps_key_across_restarts) {
    if (const auto* failed = std::get_if<NodeKeyOutcome::Failed>(&key.value)) {
        std::string fix;
        if (failed->code == "TN-1105") {
            fix = "Only the user running the node may read the key: chmod 700 on its folder, chmod 600 on the key file";
        } else if (failed->code == "TN-1106") {
            fix = "The key is in your desktop keyring: run the node in your desktop session with the keyring unlocked";
        } else {
            // Takes all the codes without their own advice, among them TN-1101 and TN-1102.
            fix = "In Docker, mount a volume for the node data folder (see the Tolvek Node README)";
        }
        return make("Node key", CheckStatus::Fail, "node key store unavailable: " + failed->message, std::move(fix),
                    known_code(failed->code).value_or("TN-1101"));
    }
    std::string detail;
    if (std::holds_alternative<NodeKeyOutcome::Present>(key.value)) {
        // `linked` matters only when the key is present; an absent key gets the same text either
        // way.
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

SelfCheck check_link(KeyState key, const std::optional<std::string>& node_id) {
    // Tested before the node ID, because without a known key state a stored ID proves nothing. A
    // failed store thus shows up as a Node key failure and not also as a broken link.
    if (key == KeyState::Unknown) return make("Link", CheckStatus::Info, "not checked (no node key store)");
    if (node_id && key == KeyState::Present) return make("Link", CheckStatus::Pass, "linked \u00b7 " + *node_id);
    // Only an absent key is left at this point, so an ID here means that the profile outlived its
    // key.
    if (node_id) {
        return make("Link", CheckStatus::Fail, "this machine has a node ID but no node key",
                    "Remove this machine in Tolvek App \u203a Fleet Desk, then link it again with a new code",
                    known_code("TN-1103"));
    }
    // Without a node ID the machine counts as not linked, even when a key is already stored.
    return make("Link", CheckStatus::Info, "not linked yet",
                "Get a 6-digit code in Tolvek App \u203a Fleet Desk \u203a Add node, then run `tolvek link <code>`");
}

GatewayProbe probe_gateway(const std::string& gateway_url, const std::optional<std::string>& node_id) {
    // A value from `check_gateway_url` is the reason for refusing the address. Returning here
    // keeps the node ID from being sent to an address the policy rejects.
    if (auto refusal = check_gateway_url(gateway_url)) return {GatewayProbe::Refused{*refusal}};
    std::string base = gateway_url;
    while (!base.empty() && base.back() == '/') base.pop_back();

    http::ClientOptions options;
    options.user_agent.clear();
    options.timeout = gateway_probe_timeout;
    options.connect_timeout = gateway_probe_connect_timeout;
    // A redirect is taken as the answer itself, so the reported status and date come from the
    // configured address and not from the target of the redirect.
    options.follow_redirects = false;
    http::Client client(std::move(options));

    http::Request request;
    request.url = base + "/v1/node-gateway/releases/latest?platform=" + std::string(probe_platform);
    request.headers.push_back({"accept", "application/json"});
    if (node_id) request.headers.push_back({"Tolvek-Node-Id", *node_id});
    // A steady clock is used because the system clock may be adjusted during the request, which
    // could make the elapsed time jump or turn negative.
    auto started = std::chrono::steady_clock::now();
    auto response = client.send(request);
    if (!response) return {GatewayProbe::Unreachable{response.error().text}};
    // Measured before the body is read, so a slow body does not add to the reported time.
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    GatewayProbe::Answered answered;
    answered.status = response->status();
    answered.elapsed_ms = static_cast<std::uint64_t>(elapsed.count());
    if (const std::string* date = response->header("date")) answered.date = *date;
    // With any other status the body is not read and `release` stays empty; `check_update` then
    // explains the result from the status.
    if (answered.status == 200) {
        // Any failure here (too long, not UTF-8, not a release) only means
        // the answer carried no release.
        if (auto body = read_body_capped(*response, gateway_probe_body_cap); body && is_valid_utf8(*body)) {
            if (auto release = read_release_info(*body)) answered.release = std::move(*release);
        }
    }
    return {std::move(answered)};
}

SelfCheck check_gateway(const std::string& gateway_url, const GatewayProbe& probe) {
    if (const auto* refused = std::get_if<GatewayProbe::Refused>(&probe.value)) {
        return make("Gateway", CheckStatus::Fail, gateway_url + ": " + refused->text,
                    "Use the https:// gateway URL (TOLVEK_GATEWAY_URL or --gateway)", known_code("TN-2004"));
    }
    if (const auto* unreachable = std::get_if<GatewayProbe::Unreachable>(&probe.value)) {
        return make("Gateway", CheckStatus::Fail, "cannot reach " + gateway_url + ": " + unreachable->text,
                    "Check the internet connection, firewall (outbound 443) and TOLVEK_GATEWAY_URL",
                    known_code("TN-2001"));
    }
    // The two alternatives without an answer have returned above, so this `get` cannot throw. A
    // new alternative in `GatewayProbe` would need its own branch before this line.
    const auto& answered = std::get<GatewayProbe::Answered>(probe.value);
    return make("Gateway", CheckStatus::Pass,
                gateway_url + " answered HTTP " + decimal(answered.status) + " in " + decimal(answered.elapsed_ms) +
                    " ms");
}

SelfCheck check_clock(bool answered, std::optional<u128> gateway_ms, u128 local_ms) {
    // No answer gives Info, since the Gateway check already reports that problem. An answer
    // without a usable time gives a warning, because the clock stays unverified although the
    // gateway was reached.
    if (!answered) return make("Clock", CheckStatus::Info, "not checked (gateway unreachable)");
    if (!gateway_ms) return make("Clock", CheckStatus::Warn, "the gateway sent no time \u00b7 cannot check the clock");
    bool ahead = local_ms >= *gateway_ms;
    // The values are unsigned, so the smaller is taken from the larger; the other way round the
    // difference would wrap to a huge number. `ahead` keeps the direction for the text.
    u128 skew = ahead ? local_ms - *gateway_ms : *gateway_ms - local_ms;
    // An HTTP date has whole seconds, so up to 999 ms of the difference can come from that alone.
    // A difference of 9,999 ms still passes, 10,000 to 29,999 ms warns and 30,000 ms fails.
    if (skew <= 9'999) return make("Clock", CheckStatus::Pass, "in sync with the gateway");
    // The division drops the remainder, so 29,999 ms is shown as "29 s".
    std::string detail = u128_to_string(skew / 1000) + " s " + (ahead ? "ahead of" : "behind") + " the gateway";
    if (skew < 30'000) return make("Clock", CheckStatus::Warn, detail, std::string(sync_fix), known_code("TN-2007"));
    return make("Clock", CheckStatus::Fail, detail + std::string(middle_dot) + "requests will be rejected",
                std::string(sync_fix), known_code("TN-2007"));
}

SelfCheck check_update(std::string_view running_version, const GatewayProbe& probe) {
    const auto* answered = std::get_if<GatewayProbe::Answered>(&probe.value);
    if (!answered) return make("Update", CheckStatus::Info, "not checked (gateway unreachable)");
    // An answer without a release is not a failure of the node, so each status gives Info; 200 and
    // 404 get their own wording.
    if (!answered->release) {
        if (answered->status == 200) return make("Update", CheckStatus::Info, "the gateway sent no release info");
        if (answered->status == 404) {
            return make("Update", CheckStatus::Info, "no release published for " + std::string(probe_platform) + " yet");
        }
        return make("Update", CheckStatus::Info,
                    "not checked (gateway answered HTTP " + decimal(answered->status) + ")");
    }
    const ReleaseInfo& release = *answered->release;
    const std::string running(running_version);
    // The minimum is tested before the latest release, because a version below both must fail and
    // not merely be told of an update. Running 2.1.0 with a minimum of 2.2.0 fails; with a minimum
    // of 2.0.0 and a latest of 2.2.0 it gets only the warning below.
    if (!version_at_least(running_version, release.minimum)) {
        return make("Update", CheckStatus::Fail,
                    running + " is older than the minimum " + release.minimum +
                        std::string(middle_dot) + "the network sends this machine no tasks",
                    update_fix(), known_code("TN-2005"));
    }
    if (is_newer_version(release.latest, running_version)) {
        return make("Update", CheckStatus::Warn,
                    release.latest + " is available" + std::string(middle_dot) + "this machine runs " + running,
                    update_fix());
    }
    return make("Update", CheckStatus::Pass, running + " is the latest " + release.channel + " release");
}

SelfCheck StandardNodeSelfTests::config_folder(const std::optional<std::filesystem::path>& folder) {
    auto home = home_folder(env_);
    // The empty braces stand for a successful result, which `check_config_folder` does not read
    // when there is no folder.
    if (!folder) return check_config_folder(folder, {}, home);
    return check_config_folder(folder, check_folder_writable(*folder, home), home);
}

SelfCheck StandardNodeSelfTests::node_key(const NodeKeyOutcome& key, bool linked, bool keeps_key_across_restarts) {
    return check_node_key(key, linked, keeps_key_across_restarts);
}

SelfCheck StandardNodeSelfTests::link(KeyState key, const std::optional<std::string>& node_id) {
    return check_link(key, node_id);
}

GatewayChecks StandardNodeSelfTests::gateway(const std::string& gateway_url,
                                             const std::optional<std::string>& node_id_to_send, bool full) {
    // This single request must come first: the three checks below only interpret its result, and
    // none sends a request of its own.
    GatewayProbe probe = probe_gateway(gateway_url, node_id_to_send);
    const auto* answered = std::get_if<GatewayProbe::Answered>(&probe.value);
    std::optional<u128> gateway_ms;
    if (answered && answered->date) gateway_ms = parse_server_time(*answered->date);
    // The members are evaluated in the order written, so the clock is read once the probe is
    // complete, body included. Time spent between the gateway's date and this reading counts as
    // the local clock being ahead, so no slow step belongs in between.
    GatewayChecks out{
        check_gateway(gateway_url, probe),
        check_clock(answered != nullptr, gateway_ms, clock_()),
        std::nullopt,
    };
    if (full) out.update = check_update(self_test_version, probe);
    return out;
}

}  // namespace tolvek
