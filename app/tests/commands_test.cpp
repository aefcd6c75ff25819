// The machine, linking, settings, bandwidth, package and quit commands over
// the real dispatcher, real files and a loopback gateway.
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_fixture.hpp"
#include "bandwidth.hpp"
#include "key_store.hpp"
#include "node_control.hpp"
#include "profile.hpp"
#include "support/scratch.hpp"
#include "support/test_gateway.hpp"
#include "update_ctl.hpp"
#include "updater.hpp"

namespace tolvek::app {
namespace {

using namespace std::chrono_literals;
using test::TestApp;
using tolvek::test::read_file;
using tolvek::test::Reply;
using tolvek::test::SignatureVerdict;
using tolvek::test::TestGateway;
using tolvek::test::write_file;
using ::testing::HasSubstr;

const std::string link_path = "/v1/node-gateway/link-requests";
const std::string self_path = "/v1/node-gateway/self";

// The extra text goes in unescaped after the status, so it has to start with its own comma, as in
// ,"node_id":"node-77".
std::string link_reply(std::string_view link_id, std::string_view status, std::string extra = "") {
    return R"({"link_id":")" + std::string(link_id) + R"(","status":")" + std::string(status) + "\"" + extra +
           R"(,"expires_at":"2026-12-17T12:00:00Z"})";
}

// The folder is made first because a new TestApp has none. A failed ASSERT leaves this helper
// only, and the calling test goes on.
void save_profile(const TestApp& app, const Profile& profile) {
    std::filesystem::create_directories(app.config());
    ASSERT_TRUE(ProfileFile(app.config() / "profile-node.json").save(profile).has_value());
}

// ---- machine and identity ------------------------------------------------------------------------------

TEST(MachineCommand, ReportsLinkAndRolesByTheFirstRuleThatApplies) {
    // With neither a node id nor roles no profile file is written at all, which is the first case.
    struct Case {
        const char* name;
        std::optional<std::string> node_id;
        std::optional<Roles> roles;
        const char* roles_json;  // "provider":…,"checker":…
    };
    // Without a node id stored roles are ignored; with one they win over the id; failing both, the
    // id decides. The prefix is case-sensitive and needs more than "chk": "chk-12" gives provider
    // false and checker true, while "CHK-12" and "chk" give provider true and checker null.
    const Case cases[] = {
        {"no profile", std::nullopt, std::nullopt, R"("provider":false,"checker":null)"},
        {"roles without a node id", std::nullopt, Roles{true, true}, R"("provider":false,"checker":null)"},
        {"stored roles", "node-1", Roles{false, false}, R"("provider":false,"checker":false)"},
        {"checker id", "chk-12", std::nullopt, R"("provider":false,"checker":true)"},
        {"upper-case prefix", "CHK-12", std::nullopt, R"("provider":true,"checker":null)"},
        {"short id", "chk", std::nullopt, R"("provider":true,"checker":null)"},
        {"empty id", "", std::nullopt, R"("provider":true,"checker":null)"},
    };
    for (const Case& c : cases) {
        TestApp app;
        if (c.node_id || c.roles) {
            Profile profile;
            profile.node_id = c.node_id;
            profile.roles = c.roles;
            save_profile(app, profile);
        }
        std::string node = c.node_id ? "\"" + *c.node_id + "\"" : "null";
        // Being linked depends on the id being present, not on its content: the empty id still
        // reads as linked.
        std::string linked = c.node_id ? "true" : "false";
        // The body is compared as text, so the order of the members is held as well as their
        // values.
        EXPECT_EQ(app.call("machine")->body, "{\"linked\":" + linked + ",\"node_id\":" + node + "," + c.roles_json +
                                                 ",\"gateway\":\"https://gateway.tolvek.net\"}")
            << c.name;
    }
}

TEST(MachineCommand, GatewayComesFromTheVariableThenTheProfile) {
    TestApp app;
    Profile profile;
    profile.node_id = "node-1";
    profile.gateway_url = "http://127.0.0.1:7000";
    save_profile(app, profile);
    // The closing quote and brace in the expected text pin the end of the address, so a slash
    // added or dropped would show.
    EXPECT_THAT(app.call("machine")->body, HasSubstr(R"("gateway":"http://127.0.0.1:7000"})"));
    app.env.set("TOLVEK_GATEWAY_URL", "http://127.0.0.1:7001/");
    // The variable wins over the stored address and is passed on as written, with its trailing
    // slash.
    EXPECT_THAT(app.call("machine")->body, HasSubstr(R"("gateway":"http://127.0.0.1:7001/"})"));
    // A blank variable counts as unset, and so does the one below that is not valid UTF-8. Both
    // fall back to the profile.
    app.env.set("TOLVEK_GATEWAY_URL", "  ");
    EXPECT_THAT(app.call("machine")->body, HasSubstr(R"("gateway":"http://127.0.0.1:7000"})"));
    app.env.set("TOLVEK_GATEWAY_URL", "http://127.0.0.1:7002\xff");
    EXPECT_THAT(app.call("machine")->body, HasSubstr(R"("gateway":"http://127.0.0.1:7000"})"));
}

TEST(NodeIdentity, CreatesTheKeyOnceAndReportsItsFingerprint) {
    TestApp app;
    auto first = app.call("node_identity");
    ASSERT_TRUE(first->ok) << first->body;
    auto reply = nlohmann::json::parse(first->body);
    std::string public_key = reply.at("node_public_key");
    // Base64 of a 32-byte key: ten groups of three bytes give 40 characters, and the last two
    // bytes give three more and one "=", so 44.
    EXPECT_EQ(public_key.size(), 44u);
    EXPECT_EQ(public_key.back(), '=');
    // Looked up in the raw text, where index 2 follows the opening brace and quote. The parsed
    // object sorts its members and could not show their order.
    EXPECT_EQ(first->body.find("node_public_key"), 2u);  // members in order
    auto key = load_node_key(app.state().platform());
    ASSERT_TRUE(key.has_value());
    // The fingerprint is the SHA-256 of the 32 raw key bytes, not of their base64 text.
    EXPECT_EQ(reply.at("key_fingerprint"),
              tolvek::test::sha256_hex_of(std::string_view(reinterpret_cast<const char*>((*key)->public_key().data()), 32)));
    // The same answer again means the stored key was used and not replaced by a new one.
    EXPECT_EQ(app.call("node_identity")->body, first->body);

    // A plain file where the key folder should be makes the command fail whatever the user's
    // permissions are, even for root.
    write_file(app.scratch / "not-a-folder", "x");
    app.env.set("TOLVEK_NODE_KEY_DIR", (app.scratch / "not-a-folder").string());
    auto failed = app.call("node_identity");
    EXPECT_FALSE(failed->ok);
    EXPECT_THAT(failed->body, HasSubstr("not-a-folder"));
}

// ---- linking ---------------------------------------------------------------------------------------------

class Linking : public ::testing::Test {
protected:
    Linking() {
        // The key is loaded before the gateway starts, because the gateway needs its public half
        // to judge the signatures of the requests. The commands then sign with this same key.
        key = *load_node_key(app.state().platform());
        gateway = std::make_unique<TestGateway>(TestGateway::Options{.node_key = key->public_key()});
        app.env.set("TOLVEK_GATEWAY_URL", gateway->base_url());
    }

    TestApp app;
    std::shared_ptr<const NodeSigningKey> key;
    std::unique_ptr<TestGateway> gateway;
};

TEST_F(Linking, ABadCodeSendsNothingAndKeepsThePendingLink) {
    // A link is left pending first, so that the refused calls below have something they could
    // wrongly replace.
    gateway->queue("POST", link_path, Reply::json(200, link_reply("L1", "pending")));
    ASSERT_TRUE(app.call("link_with_code", R"({"code":"123456","provider":true,"checker":false})")->ok);
    const std::size_t sent = gateway->request_count();
    // The last code is six full-width digits, which are digits in Unicode but take 18 bytes in
    // UTF-8. Plain ASCII digits alone are accepted.
    for (const char* code : {"12345", "1234567", "12345a", "", "１２３４５６"}) {
        auto answer = app.call("link_with_code", std::string(R"({"code":")") + code + R"(","provider":true,"checker":true})");
        EXPECT_FALSE(answer->ok) << code;
        EXPECT_EQ(answer->body, "the code must be 6 digits") << code;
    }
    // Refused arguments send nothing either.
    EXPECT_FALSE(app.call("link_with_code", R"({"code":"123456","provider":"true","checker":false})")->ok);
    EXPECT_EQ(gateway->request_count(), sent);
    // Still the roles of the first request: the refused codes asked for checker true, and none of
    // that was taken over.
    EXPECT_EQ(app.state().pending_link(), (PendingLink{"L1", true, false}));
}

TEST_F(Linking, AConfirmedLinkIsSavedOnlyByThePoll) {
    gateway->queue("POST", link_path,
                   Reply::json(200, link_reply("L7", "confirmed", R"(,"node_id":"node-77")")));
    auto asked = app.call("link_with_code", R"({"code":"123456","provider":true,"checker":true})");
    ASSERT_TRUE(asked->ok) << asked->body;
    // The gateway confirms at once and names the node, yet the answer gives node_id as null and no
    // file is written. The page has to poll before the link counts on this machine.
    EXPECT_EQ(asked->body, R"({"link_id":"L7","status":"confirmed","message":"Linked · this machine is now in your Fleet Desk","node_id":null})");
    EXPECT_FALSE(std::filesystem::exists(app.config() / "profile-node.json"));

    auto sent = gateway->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].signature, SignatureVerdict::Valid) << sent[0].signature_detail;
    // The machine has no node id yet, so the request is signed but carries no id header.
    EXPECT_EQ(sent[0].header("Tolvek-Node-Id"), nullptr);
    auto body = nlohmann::json::parse(sent[0].body);
    EXPECT_EQ(body.at("method"), "code");
    EXPECT_EQ(body.at("code"), "123456");
    EXPECT_EQ(body.at("requested_roles"), nlohmann::json::parse(R"({"provider":true,"checker":true})"));

    // The same confirmation as before, now as the answer to a poll; this time it is saved.
    gateway->queue("GET", link_path + "/L7", Reply::json(200, link_reply("L7", "confirmed", R"(,"node_id":"node-77")")));
    auto polled = app.call("link_poll", R"({"linkId":"L7"})");
    ASSERT_TRUE(polled->ok) << polled->body;
    EXPECT_EQ(polled->body, R"({"link_id":"L7","status":"confirmed","message":"Linked · this machine is now in your Fleet Desk","node_id":"node-77"})");
    auto saved = ProfileFile(app.config() / "profile-node.json").load();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->node_id, "node-77");
    // The address that confirmed the link is stored with it, so the machine keeps to that gateway
    // once the variable is gone.
    EXPECT_EQ(saved->gateway_url, gateway->base_url());
    // The gateway's reply holds no roles. These come from the pending link that link_with_code
    // left behind.
    EXPECT_EQ(saved->roles, (Roles{true, true}));
    EXPECT_TRUE(saved->linked_at_ms.has_value());
    EXPECT_THAT(app.call("machine")->body, HasSubstr(R"("linked":true,"node_id":"node-77","provider":true,"checker":true)"));
}

TEST_F(Linking, APollForAnotherLinkPassesNoRequestedRoles) {
    gateway->queue("POST", link_path, Reply::json(200, link_reply("L1", "pending")));
    ASSERT_TRUE(app.call("link_with_code", R"({"code":"123456","provider":true,"checker":true})")->ok);
    // L2 is not the pending L1, so the roles asked for with L1 must not end up in the profile of
    // L2.
    gateway->queue("GET", link_path + "/L2", Reply::json(200, link_reply("L2", "confirmed", R"(,"node_id":"node-5")")));
    ASSERT_TRUE(app.call("link_poll", R"({"linkId":"L2"})")->ok);
    auto saved = ProfileFile(app.config() / "profile-node.json").load();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->node_id, "node-5");
    // Left unset rather than false, so that the machine command falls back to the rule on the node
    // id.
    EXPECT_FALSE(saved->roles.has_value());
}

TEST_F(Linking, APendingPollWritesNothing) {
    gateway->queue("GET", link_path + "/L1", Reply::json(200, link_reply("L1", "awaiting_confirm")));
    EXPECT_EQ(app.call("link_poll", R"({"linkId":"L1"})")->body,
              R"({"link_id":"L1","status":"awaiting_confirm","message":"Open Tolvek App to confirm this machine","node_id":null})");
    // Not even the folder is created while the link is unconfirmed.
    EXPECT_FALSE(std::filesystem::exists(app.config()));

    app.env.unset("TOLVEK_NODE_CONFIG_DIR");
    // HOME is the fallback for the variable above, so both have to go before there is no folder.
    app.env.unset("HOME");
    gateway->queue("GET", link_path + "/L1", Reply::json(200, link_reply("L1", "pending")));
    // The reply is merely pending and would save nothing, but a poll without a config folder is
    // refused all the same.
    EXPECT_EQ(app.call("link_poll", R"({"linkId":"L1"})")->body, "no config directory (HOME or APPDATA is not set)");
}

TEST_F(Linking, AProfileThatCannotBeSavedUndoesTheLink) {
    // The profile's place is taken by a folder, so the save fails as on a
    // read-only configuration folder (root ignores folder permissions).
    std::filesystem::create_directories(app.config() / "profile-node.json");
    gateway->queue("POST", link_path, Reply::json(200, link_reply("L9", "pending")));
    ASSERT_TRUE(app.call("link_with_code", R"({"code":"654321","provider":true,"checker":false})")->ok);
    gateway->queue("GET", link_path + "/L9", Reply::json(200, link_reply("L9", "confirmed", R"(,"node_id":"node-9")")));
    // Queued before the poll because the undo happens inside that same call.
    gateway->queue("DELETE", self_path, Reply::empty(204));

    auto polled = app.call("link_poll", R"({"linkId":"L9"})");
    ASSERT_FALSE(polled->ok);
    EXPECT_THAT(polled->body, ::testing::StartsWith("Linked, but this machine could not save its profile ("));
    EXPECT_THAT(polled->body, HasSubstr(") · the link was undone · fix the config folder, then link again with a new code"));

    auto sent = gateway->requests();
    // The link request, the poll and the undo, in this order.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].method, "DELETE");
    EXPECT_EQ(sent[2].path, self_path);
    EXPECT_EQ(sent[2].signature, SignatureVerdict::Valid) << sent[2].signature_detail;
    // Asserted first because the next line dereferences the pointer.
    ASSERT_NE(sent[2].header("Tolvek-Node-Id"), nullptr);
    // The id comes from the gateway's confirmation, since the profile that should have held it was
    // not saved.
    EXPECT_EQ(*sent[2].header("Tolvek-Node-Id"), "node-9");
    EXPECT_THAT(app.call("machine")->body, HasSubstr(R"("linked":false)"));
}

TEST_F(Linking, GatewayFailuresAreWordedForTheUser) {
    // The user gets the program's own sentence, with neither the gateway's code nor its text in
    // it.
    gateway->queue("POST", link_path, Reply::problem(403, "E-FEATURE-LOCKED", "locked"));
    EXPECT_EQ(app.call("link_with_code", R"({"code":"123456","provider":true,"checker":false})")->body,
              "Tolvek Node is not open yet for this network · try linking again later");
    gateway->queue("GET", link_path + "/L1", Reply::problem(404, "E-NOT-FOUND", ""));
    EXPECT_EQ(app.call("link_poll", R"({"linkId":"L1"})")->body,
              "The code is wrong or expired · get a new code in Tolvek App");
    // The refused request left no pending link, and neither did the failed poll.
    EXPECT_FALSE(app.state().pending_link().has_value());
}

// ---- settings, bandwidth, packages, quit -------------------------------------------------------------------

TEST(SettingsCommands, KeepStartOnOpenInTheFileAndStartAtLoginInTheShell) {
    TestApp app;
    // Without a file start_on_open reads as true, while open_at_login is what the shell reports.
    EXPECT_EQ(app.call("settings_get")->body, R"({"start_on_open":true,"open_at_login":false})");
    ASSERT_EQ(app.call("settings_set", R"({"startOnOpen":false,"openAtLogin":true})")->body, "null");
    // Start at login is absent from the file, so it cannot drift apart from the shell's real
    // state. The text is compared exactly, including the missing final newline.
    EXPECT_EQ(read_file(app.config() / "desktop.json"), "{\n  \"start_on_open\": false,\n  \"paused\": false\n}");
    EXPECT_TRUE(app.shell->login_enabled());
    EXPECT_EQ(app.call("settings_get")->body, R"({"start_on_open":false,"open_at_login":true})");

    // The facility's failure is passed on; a failed query reads as off.
    app.shell->fail_login("autostart entry not writable");
    EXPECT_EQ(app.call("settings_set", R"({"startOnOpen":true,"openAtLogin":false})")->body,
              "autostart entry not writable");
    // The file was written before the login step failed, so start_on_open has changed from false
    // to true although the command as a whole answered with an error.
    EXPECT_EQ(app.call("settings_get")->body, R"({"start_on_open":true,"open_at_login":false})");

    // Without a folder the file step fails first and start at login is left alone.
    TestApp bare;
    bare.env.unset("TOLVEK_NODE_CONFIG_DIR");
    bare.env.unset("HOME");
    EXPECT_EQ(bare.call("settings_set", R"({"startOnOpen":false,"openAtLogin":true})")->body,
              "no config directory (HOME or APPDATA is not set)");
    EXPECT_FALSE(bare.shell->login_enabled());
    // With no folder at all start_on_open reads as false, unlike the true of a folder that has no
    // file yet.
    EXPECT_EQ(bare.call("settings_get")->body, R"({"start_on_open":false,"open_at_login":false})");
}

class BandwidthCommands : public ::testing::Test {
protected:
    // The throttle belongs to the whole process, so caps set by one test would slow the next ones.
    // An empty set of limits lifts them.
    ~BandwidthCommands() override { apply_bandwidth_limits(*BandwidthThrottle::process(), {}); }
    TestApp app;
};

TEST_F(BandwidthCommands, OutOfRangeCapsAreRefusedBeforeAnythingIsWritten) {
    const auto file = app.config() / "bandwidth.json";
    // A null cap means none and is left out of the file, not stored as null.
    ASSERT_EQ(app.call("bandwidth_set", R"({"downloadMbps":50,"uploadMbps":null})")->body, "null");
    EXPECT_EQ(read_file(file), "{\n  \"download_mbps\": 50\n}");
    EXPECT_EQ(app.call("bandwidth_get")->body, R"({"download_mbps":50})");

    struct Case {
        const char* args;
        const char* text;
    };
    // The values lie just outside the range on either side. The second row breaks both caps and
    // its text names 10001, so the download cap is checked first.
    const Case refused[] = {
        {R"({"downloadMbps":0})", "bandwidth cap must be 1–10000 Mbps or none, got 0"},
        {R"({"downloadMbps":10001,"uploadMbps":0})", "bandwidth cap must be 1–10000 Mbps or none, got 10001"},
        {R"({"uploadMbps":10001})", "bandwidth cap must be 1–10000 Mbps or none, got 10001"},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(app.call("bandwidth_set", c.args)->body, c.text) << c.args;
        // Checked after each refusal: the 50 from before is still in the file, and bandwidth_get
        // still answers with it.
        EXPECT_EQ(read_file(file), "{\n  \"download_mbps\": 50\n}");
        EXPECT_EQ(app.call("bandwidth_get")->body, R"({"download_mbps":50})");
    }

    // Both ends of the range are themselves allowed.
    ASSERT_EQ(app.call("bandwidth_set", R"({"downloadMbps":1,"uploadMbps":10000})")->body, "null");
    EXPECT_EQ(app.call("bandwidth_get")->body, R"({"download_mbps":1,"upload_mbps":10000})");
    // A call replaces both caps and does not merge: leaving the members out clears the 1 and the
    // 10000 set just before.
    ASSERT_EQ(app.call("bandwidth_set", "{}")->body, "null");
    EXPECT_EQ(read_file(file), "{}");
    EXPECT_EQ(app.call("bandwidth_get")->body, "{}");
}

TEST(PackagesCommand, ListsTheBuiltInPackagesWithoutTheEchoPackage) {
    TestApp app;
    auto list = nlohmann::json::parse(app.call("packages_list")->body);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].at("task"), "T-CORE@1");
    EXPECT_EQ(list[0].at("package").at("name"), "tcore");
    EXPECT_EQ(list[0].at("package").at("version"), "1.0.1");
    // Only the length of the hash is checked, 64 hex digits for SHA-256, so a rebuilt package does
    // not break the test.
    EXPECT_EQ(list[0].at("package").at("sha256").get<std::string>().size(), 64u);
    EXPECT_EQ(list[0].at("simulated"), false);
}

TEST(QuitCommand, AnswersAtOnceAndExitsWithZeroAfterStoppingTheAgent) {
    TestApp app;
    EXPECT_EQ(app.call("app_quit")->body, "null");
    // The answer comes before the exit, which follows once the stop is done, so the test has to
    // wait for it.
    ASSERT_TRUE(app.shell->wait_for_exit(10s));
    EXPECT_EQ(app.shell->exit_code(), 0);
}

// The shell's poll carries the update status only when asked for it, as
// update_status answers it.
std::optional<nlohmann::json> polled_update(TestApp& app, std::string_view flag) {
    std::string args = R"({"eventsAfter":0,"tasksAfter":0)";
    // The flag is inserted as raw JSON, so "null" sends a real null, while an empty flag leaves
    // the member out.
    if (!flag.empty()) args += R"(,"update":)" + std::string(flag);
    auto reply = app.call("agent_poll", args + "}");
    if (!reply || !reply->ok) return nlohmann::json("refused");
    auto poll = nlohmann::json::parse(reply->body);
    if (!poll.contains("update")) return std::nullopt;
    return poll.at("update");
}

TEST(UpdateCommands, AnswerNullWhileUpdatesAreOffAndStillRaiseTheCheckFlag) {
    TestApp app;
    EXPECT_EQ(app.call("update_status")->body, "null");
    EXPECT_EQ(polled_update(app, "true"), nlohmann::json(nullptr));
    EXPECT_EQ(app.call("update_check_now")->body, "null");
    // An UpdateCtl without an updater still answers null but can remember that a check was asked
    // for.
    app.handle.update = std::make_shared<UpdateCtl>();
    // The dispatcher is made again from the changed handle, so the calls below work with this
    // UpdateCtl.
    app.dispatcher = std::make_unique<AppDispatcher>(app.handle);
    EXPECT_EQ(app.call("update_status")->body, "null");
    EXPECT_EQ(app.call("update_check_now")->body, "null");
    // The command's null answer looks the same as before, so this flag is the one sign that the
    // request was taken.
    EXPECT_TRUE(app.handle.update->take_check_request());
}

TEST(UpdateCommands, StatusIsTheUpdatersOwn) {
    TestApp app;
    auto updater = std::make_shared<Updater>(app.scratch / "updates", std::string(56, 'A'), "linux-x64", "2.1.0",
                                             InstallEnv{});
    app.handle.update = std::make_shared<UpdateCtl>(updater);
    app.dispatcher = std::make_unique<AppDispatcher>(app.handle);
    EXPECT_EQ(app.call("update_status")->body, R"({"current_version":"2.1.0","checked_at_ms":null,"state":"idle"})");
    // The state is set by hand under the updater's lock, so no download has to run for the status
    // to show one.
    updater->with_lock([](Updater::Locked& locked) {
        locked.state = UpdateState{UpdateState::Downloading{"2.2.0", true, 512, std::nullopt}};
    });
    // The fields of the download stand beside "state" in the same object, and the unknown total is
    // given as null, not left out.
    EXPECT_EQ(app.call("update_status")->body,
              R"({"current_version":"2.1.0","checked_at_ms":null,"state":"downloading","version":"2.2.0","required":true,"done":512,"total":null})");
    // Compared as parsed JSON, so the order of the members does not matter here.
    EXPECT_EQ(polled_update(app, "true"), nlohmann::json::parse(app.call("update_status")->body));
    // Leaving the flag out, false and null all mean not asked, and the poll then has no update
    // member at all.
    for (std::string_view unasked : {"", "false", "null"}) EXPECT_EQ(polled_update(app, unasked), std::nullopt) << unasked;
}

}  // namespace
}  // namespace tolvek::app
