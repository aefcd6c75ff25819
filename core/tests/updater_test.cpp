// The updater's state, its version rules, its error codes and the release
// check against the loopback release server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/release_server.hpp"
#include "update_errors.hpp"
#include "updater.hpp"
#include "versions.hpp"

namespace tolvek {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// ---- versions ---------------------------------------------------------------------------

TEST(Versions, NumbersAreLenient) {
    struct Case {
        std::string text;
        std::vector<std::uint64_t> numbers;
    };
    const Case cases[] = {
        {"2.1.0", {2, 1, 0}},
        {"", {0}},
        {" 2.1.0", {0, 1, 0}},          // not trimmed
        {"2.1.0-rc.1", {2, 1, 0}},      // cut at "-"
        {"2.1.0+build.7", {2, 1, 0}},   // cut at "+"
        {"1..2", {1, 0, 2}},
        {"v2.0.0", {0, 0, 0}},
        {"2.x.-1", {2, 0, 0}},
        {"18446744073709551615.1", {18446744073709551615ull, 1}},
        {"18446744073709551616.1", {0, 1}},  // too large
        {"+1.2", {0}},
        {"1.2.3.4", {1, 2, 3, 4}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version_numbers(c.text), c.numbers) << c.text;
}

TEST(Versions, AtLeastComparesThreeNumbers) {
    struct Case {
        std::string version, minimum;
        bool at_least;
    };
    const Case cases[] = {
        {"2.1.0", "2.1.0", true},   {"2.1", "2.1.0", true},        {"2.1.0-rc.1", "2.1.0", true},
        {"2.0.9", "2.1.0", false},  {"10.0.0", "9.9.9", true},     {"2.1.0", "v2.0.0", true},
        {"2.1.0.9", "2.1.0.10", true},  // a fourth number is ignored
        {"2.1.0", "2.1.1", false},  {"3", "2.99.99", true},        {"", "0.0.0", true},
        {"0.0.0", "0.0.1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(version_at_least(c.version, c.minimum), c.at_least) << c.version << " vs " << c.minimum;
}

TEST(Versions, NewerFollowsSemVerPrecedence) {
    struct Case {
        std::string candidate, running;
        bool newer;
    };
    const Case cases[] = {
        {"2.1.1", "2.1.0", true},         {"2.1.0", "2.1.0", false},       {"2.1.0+5", "2.1.0", false},
        {"2.1.0-rc.1", "2.1.0", false},   {"2.1.1-rc.1", "2.1.0", true},   {"2.1.0", "2.1.0-rc.1", true},
        {" \t2.2.0\n ", "2.1.0", true},   {"v2.2.0", "2.1.0", false},      {"2.2", "2.1.0", false},
        {"2.2.0", "garbage", false},      {"02.2.0", "2.1.0", false},      {"2.2.0-01", "2.1.0", false},
        {"2.2.0-", "2.1.0", false},       {"2.2.0+", "2.1.0", false},      {"2.2.0-a..b", "2.1.0", false},
        {"2.2.0-a_b", "2.1.0", false},    {"2.2.0+001.x-y", "2.1.0", true}, {"10.0.0", "9.99.99", true},
        {"2.2.0-rc.1+b", "2.2.0-rc.1", false},
        {"18446744073709551616.0.0", "2.1.0", false},  // a component past 64 bits does not parse
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_newer_version(c.candidate, c.running), c.newer) << c.candidate << " vs " << c.running;
}

TEST(Versions, SemVerPrecedenceChain) {
    // The precedence chain of the Semantic Versioning 2.0.0 text, each
    // entry ranking strictly above every earlier one.
    const std::vector<std::string> chain = {
        "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
        "1.0.0-rc.1",  "1.0.0",         "1.0.1",            "1.1.0",      "2.0.0",        "2.1.0",
        "2.1.1",
    };
    for (std::size_t i = 0; i < chain.size(); ++i) {
        for (std::size_t j = 0; j < chain.size(); ++j) {
            EXPECT_EQ(is_newer_version(chain[j], chain[i]), j > i) << chain[j] << " vs " << chain[i];
        }
    }
    // Numeric identifiers compare as numbers however long they are.
    EXPECT_TRUE(is_newer_version("1.0.0-rc.100000000000000000000", "1.0.0-rc.99999999999999999999"));
    // Alphanumeric identifiers in ASCII order: upper case before lower case.
    EXPECT_TRUE(is_newer_version("1.0.0-a", "1.0.0-Z"));
    EXPECT_TRUE(is_newer_version("1.0.0-alpha-2", "1.0.0-alpha-10"));  // not numeric: ASCII order
}

// ---- error codes -------------------------------------------------------------------------

TEST(UpdateErrorCodes, EveryKindHasItsCode) {
    using U = UpdateError;
    struct Case {
        UpdateError error;
        std::string code;
        std::string message;
    };
    const Case cases[] = {
        {U{U::PinnedKeyInvalid{}}, "TN-4001", "the pinned release key is invalid"},
        {U{U::SignatureUnreadable{}}, "TN-4002", "unreadable signature file"},
        {U{U::SignatureMismatch{}}, "TN-4003", "signature does not match the Tolvek release key \u00b7 not installed"},
        {U{U::ChecksumMismatch{}}, "TN-4004",
         "downloaded file does not match the release checksum \u00b7 not installed"},
        {U{U::Unreachable{"x"}}, "TN-2001", "cannot reach the server: x"},
        {U{U::Http{"", 503}}, "TN-2003", "gateway refused the request (HTTP 503)"},
        {U{U::Http{"update_required", 426}}, "update_required", "gateway refused the request (HTTP 426)"},
        {U{U::Http{"E-FEATURE-LOCKED", 403}}, "E-FEATURE-LOCKED", "gateway refused the request (HTTP 403)"},
        {U{U::Unreadable{"y"}}, "TN-2002", "unreadable response: y"},
        {U{U::WriteFailed{"z"}}, "TN-4008", "cannot write file: z"},
        {U{U::TooLarge{65536}}, "TN-4005", "download larger than 65536 bytes \u00b7 not installed"},
        {U{U::NotNewer{"2.0.0", "2.1.0"}}, "TN-4006",
         "version 2.0.0 is not newer than the running version 2.1.0 \u00b7 not downloaded"},
        {U{U::NotBound{"file is not a"}}, "TN-4007",
         "signature is not bound to this file and version (file is not a) \u00b7 not installed"},
        {U{U::Other{"invalid URL: q"}}, "TN-2004", "invalid URL: q"},
        {U{U::NoDiskSpace{}}, "TN-4009",
         "not enough disk space for the update \u00b7 free some space, the download resumes later"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(update_error_code(c.error), c.code) << c.message;
        EXPECT_EQ(message(c.error), c.message);
        // Wrapped in an install error, the update error keeps message and code.
        InstallError wrapped{c.error};
        EXPECT_EQ(install_error_code(wrapped), c.code);
        EXPECT_EQ(install_error_text(wrapped), c.message);
    }
    EXPECT_EQ(install_error_code(InstallError{InstallError::Message{"anything at all"}}), "TN-4011");
    EXPECT_EQ(install_error_code(InstallError{InstallError::Install{"no update is ready"}}), "TN-4010");
    EXPECT_EQ(install_error_text(InstallError{InstallError::Install{"no update is ready"}}),
              "cannot install the update: no update is ready");
}

// ---- state and status --------------------------------------------------------------------


struct Fixture {
    Updater updater{"/nonexistent/updates", "RWQ", "linux-x64", "2.1.0", InstallEnv{}};
};

TEST(UpdaterState, NewUpdaterIsIdleAndDue) {
    Fixture f;
    auto now = Updater::Clock::now();
    EXPECT_TRUE(f.updater.check_due(now, false));
    EXPECT_TRUE(f.updater.check_due(now, true));
    EXPECT_EQ(update_status_json(f.updater.status()),
              R"({"current_version":"2.1.0","checked_at_ms":null,"state":"idle"})");
    EXPECT_EQ(update_status_json(std::nullopt), "null");
    EXPECT_EQ(f.updater.limits().max_bytes, 536870912u);
    EXPECT_EQ(f.updater.limits().connect_timeout, 15s);
    EXPECT_EQ(f.updater.limits().io_timeout, 30s);
    EXPECT_EQ(f.updater.limits().max_duration, 7200s);
}

TEST(UpdaterState, CheckDueBoundaries) {
    struct Case {
        bool last_ok;
        bool hint;
        std::chrono::milliseconds elapsed;
        bool due;
    };
    const Case cases[] = {
        {true, false, 21599s, false}, {true, false, 21600s, true},  {false, false, 899s, false},
        {false, false, 900s, true},   {true, true, 299s, false},    {true, true, 300s, true},
        {false, true, 299s, false},   {false, true, 300s, true},    {true, false, 300s, false},
        {true, false, -5s, false},     // a clock before the last check counts as 0 s
        {true, false, 21600s + 999ms, true},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto start = Updater::Clock::time_point(100000s);
        f.updater.begin_check(start, 1234);
        f.updater.end_check(c.last_ok);
        EXPECT_EQ(f.updater.check_due(start + c.elapsed, c.hint), c.due)
            << "ok=" << c.last_ok << " hint=" << c.hint << " elapsed=" << c.elapsed.count();
    }
}

TEST(UpdaterState, NotDueWhileBusyReadyOrInstalling) {
    auto now = Updater::Clock::now();
    {
        Fixture f;
        f.updater.begin_check(now, 1);
        EXPECT_FALSE(f.updater.check_due(now + 100000s, true));
        f.updater.end_check(false);
        EXPECT_TRUE(f.updater.check_due(now + 100000s, false));
    }
    for (UpdateState state : {UpdateState{UpdateState::Ready{"2.2.0", false, {}, {}, false}},
                              UpdateState{UpdateState::Installing{"2.2.0"}}}) {
        Fixture f;  // no check yet, still not due
        f.updater.with_lock([&](Updater::Locked& l) { l.state = state; });
        EXPECT_FALSE(f.updater.check_due(now, true));
    }
}

TEST(UpdaterState, StatusJsonForEveryVariant) {
    using S = UpdateState;
    struct Case {
        UpdateState state;
        std::string tail;  // after "state":
    };
    const Case cases[] = {
        {S{S::Idle{}}, R"("idle")"},
        {S{S::Checking{}}, R"("checking")"},
        {S{S::Downloading{"2.2.0", true, 1048576, 4194304}},
         R"("downloading","version":"2.2.0","required":true,"done":1048576,"total":4194304)"},
        {S{S::Downloading{"2.2.0", false, 0, std::nullopt}},
         R"("downloading","version":"2.2.0","required":false,"done":0,"total":null)"},
        {S{S::Ready{"2.2.0", false, "Faster \"checks\"\n", std::nullopt, true}},
         R"("ready","version":"2.2.0","required":false,"notes":"Faster \"checks\"\n","manual_hint":null,"asks_password":true,)"
         R"("can_install":false)"},
        {S{S::Ready{"2.2.0", true, std::nullopt, "Install it by hand", false}},
         R"("ready","version":"2.2.0","required":true,"notes":null,"manual_hint":"Install it by hand",)"
         R"("asks_password":false,"can_install":false)"},
        {S{S::Installing{"2.2.0"}}, R"("installing","version":"2.2.0")"},
        {S{S::Failed{"cannot reach the server: x", "TN-2001", true}},
         R"("failed","message":"cannot reach the server: x","code":"TN-2001","required":true)"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.updater.begin_check(Updater::Clock::now(), u128(1765000000123));
        f.updater.with_lock([&](Updater::Locked& l) { l.state = c.state; });
        EXPECT_EQ(update_status_json(f.updater.status()),
                  R"({"current_version":"2.1.0","checked_at_ms":1765000000123,"state":)" + c.tail + "}");
    }
}

// A prepared update whose plan can install may be asked for again after a
// failed attempt, whose text is the Ready state's hint; a manual plan may not.
TEST(UpdaterState, StatusSaysWhetherTheReadyUpdateCanInstall) {
    using S = UpdateState;
    const std::string hint = "cannot install the update: cannot replace the AppImage: Permission denied";
    struct Case {
        const char* what;
        std::optional<InstallPlan> plan;
        UpdateState state;
        bool can_install;
    } cases[] = {
        {"failed AppImage install", InstallPlan{InstallPlan::AppImage{"/home/a/T.AppImage"}},
         S{S::Ready{"2.2.0", true, std::nullopt, hint, false}}, true},
        {"Debian package", InstallPlan{InstallPlan::Deb{DebTools{}, "by hand"}},
         S{S::Ready{"2.2.0", false, std::nullopt, std::nullopt, true}}, true},
        {"manual plan", InstallPlan{InstallPlan::Manual{hint}}, S{S::Ready{"2.2.0", true, std::nullopt, hint, false}},
         false},
        {"nothing prepared", std::nullopt, S{S::Ready{"2.2.0", true, std::nullopt, hint, false}}, false},
        {"installing", InstallPlan{InstallPlan::AppImage{"/home/a/T.AppImage"}}, S{S::Installing{"2.2.0"}}, false},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.updater.with_lock([&](Updater::Locked& l) {
            if (c.plan) l.prepared = ReadyUpdate{"/u/T.AppImage", "2.2.0", *c.plan, true};
            l.state = c.state;
        });
        EXPECT_EQ(f.updater.status().can_install, c.can_install) << c.what;
        const std::string text = update_status_json(f.updater.status());
        if (std::holds_alternative<S::Ready>(c.state.value))
            EXPECT_TRUE(text.ends_with(c.can_install ? R"(,"can_install":true})" : R"(,"can_install":false})"))
                << c.what << ": " << text;
        else
            EXPECT_EQ(text.find("can_install"), std::string::npos) << c.what;
    }
}

// ---- release check -------------------------------------------------------------------------

constexpr const char* release_path = "/v1/node-gateway/releases/latest";

std::string release_json(std::string_view latest = "2.2.0") {
    return R"({"latest":")" + std::string(latest) +
           R"(","minimum":"2.0.0","channel":"linux-x64","download_url":"https://dl.tolvek.io/tolvek-node_2.2.0_amd64.deb",)"
           R"("sha256":"aa","size_bytes":1000,"notes":"n","rollout_pct":50})";
}

// A release body padded with white space to exactly `size` bytes.
std::string padded_release(std::size_t size) {
    std::string body = release_json();
    body.append(size - body.size(), ' ');
    return body;
}

TEST(ReleaseCheck, OneUnsignedRequestWithThePlatformQuery) {
    test::ReleaseServer server;
    server.route(release_path, {{"body", release_json()}});
    auto release = fetch_latest_release(server.base_url() + "//", "linux-x64-deb", std::nullopt);
    ASSERT_TRUE(release) << message(release.error());
    EXPECT_EQ(release->latest, "2.2.0");
    EXPECT_EQ(release->size_bytes, 1000u);
    EXPECT_EQ(release->notes, "n");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"], "GET");
    EXPECT_EQ(seen[0]["path"], release_path);  // a single "/" before "v1"
    EXPECT_EQ(seen[0]["query"], "platform=linux-x64-deb");
    EXPECT_EQ(seen[0]["accept"], "application/json");
    EXPECT_TRUE(seen[0]["node_id"].is_null());
    EXPECT_EQ(seen[0]["user_agent"], "tolvek-node/2.1.0");

    auto with_id = fetch_latest_release(server.base_url(), "linux-x64", std::string("node-7"));
    ASSERT_TRUE(with_id);
    EXPECT_EQ(server.requests().back()["node_id"], "node-7");
}

TEST(ReleaseCheck, BodyCapIs65536Bytes) {
    test::ReleaseServer server;
    server.route(release_path, {{"body", padded_release(65536)}});
    auto fits = fetch_latest_release(server.base_url(), "linux-x64", std::nullopt);
    ASSERT_TRUE(fits) << message(fits.error());

    for (json over : {json{{"body", padded_release(65537)}}, json{{"body", padded_release(65537)}, {"mode", "no_length"}}}) {
        server.route(release_path, over);
        auto too_large = fetch_latest_release(server.base_url(), "linux-x64", std::nullopt);
        ASSERT_FALSE(too_large);
        EXPECT_EQ(update_error_code(too_large.error()), "TN-4005");
        EXPECT_EQ(message(too_large.error()), "download larger than 65536 bytes \u00b7 not installed");
    }
}

TEST(ReleaseCheck, RefusalsKeepTheGatewayCode) {
    test::ReleaseServer server;
    struct Case {
        json route;
        std::string code;
        std::string text;
    };
    const Case cases[] = {
        {{{"status", 503}}, "TN-2003", "gateway refused the request (HTTP 503)"},
        {{{"status", 426}, {"problem", {{"code", "update_required"}, {"title", "Update required"}}}},
         "update_required", "gateway refused the request (HTTP 426)"},
        {{{"status", 403}, {"problem", {{"code", "E-FEATURE-LOCKED"}}}}, "E-FEATURE-LOCKED",
         "gateway refused the request (HTTP 403)"},
        {{{"status", 500}, {"body", "<html>oops</html>"}}, "TN-2003", "gateway refused the request (HTTP 500)"},
    };
    for (const auto& c : cases) {
        server.route(release_path, c.route);
        auto result = fetch_latest_release(server.base_url(), "linux-x64", std::nullopt);
        ASSERT_FALSE(result) << c.route.dump();
        EXPECT_EQ(update_error_code(result.error()), c.code);
        EXPECT_EQ(message(result.error()), c.text);
    }
}

TEST(ReleaseCheck, UnreadableAndUnreachable) {
    test::ReleaseServer server;
    server.route(release_path, {{"body", R"({"latest":"2.2.0"})"}});
    auto missing = fetch_latest_release(server.base_url(), "linux-x64", std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(update_error_code(missing.error()), "TN-2002");
    EXPECT_EQ(message(missing.error()), "unreadable response: missing field `minimum` at line 1 column 18");

    // A reply cut off in the middle of its body.
    server.route(release_path, {{"body", release_json()}, {"reset_after", 10}});
    auto cut = fetch_latest_release(server.base_url(), "linux-x64", std::nullopt);
    ASSERT_FALSE(cut);
    EXPECT_EQ(update_error_code(cut.error()), "TN-2001");
    EXPECT_TRUE(message(cut.error()).starts_with("cannot reach the server: could not read the response: "))
        << message(cut.error());

    // Nothing listens on this port once the server is gone.
    std::string gone;
    {
        test::ReleaseServer short_lived;
        gone = short_lived.base_url();
    }
    auto down = fetch_latest_release(gone, "linux-x64", std::nullopt);
    ASSERT_FALSE(down);
    EXPECT_EQ(update_error_code(down.error()), "TN-2001");
}

TEST(ReleaseCheck, UrlPolicyAppliesToTheGatewayAndEveryRedirect) {
    test::ReleaseServer server;
    // Refused gateway texts send nothing.
    for (std::string gateway : {"http://gateway.tolvek.net", "ftp://127.0.0.1/", "not a url"}) {
        auto refused = fetch_latest_release(gateway, "linux-x64", std::nullopt);
        ASSERT_FALSE(refused);
        EXPECT_EQ(update_error_code(refused.error()), "TN-2004") << gateway;
    }
    EXPECT_EQ(message(fetch_latest_release("http://gateway.tolvek.net", "linux-x64", std::nullopt).error()),
              "release builds only connect over https:// (http:// is for localhost only): http://gateway.tolvek.net");

    // A redirect to plain http on another host is refused before anything
    // connects to it.
    server.route(release_path, {{"redirect", "http://releases.example.com/latest"}});
    auto off_host = fetch_latest_release(server.base_url(), "linux-x64", std::nullopt);
    ASSERT_FALSE(off_host);
    EXPECT_EQ(update_error_code(off_host.error()), "TN-2001");
    EXPECT_NE(message(off_host.error()).find("http://releases.example.com/latest"), std::string::npos)
        << message(off_host.error());

    // A redirect that stays on loopback is followed.
    server.route(release_path, {{"redirect", server.base_url() + "/moved"}});
    server.route("/moved", {{"body", release_json("2.3.0")}});
    auto moved = fetch_latest_release(server.base_url(), "linux-x64", std::nullopt);
    ASSERT_TRUE(moved) << message(moved.error());
    EXPECT_EQ(moved->latest, "2.3.0");
}

}  // namespace
}  // namespace tolvek
