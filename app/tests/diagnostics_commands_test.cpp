// gpu_list, preflight_run and support_bundle_create over real files, the
// real self-tests, a fake NVIDIA tool and a loopback gateway.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "control.hpp"
#include "diagnostics_commands.hpp"
#include "environment.hpp"
#include "profile.hpp"
#include "support/scratch.hpp"
#include "support/test_gateway.hpp"

namespace tolvek::app {
namespace {

// Checks the replies of the diagnostics commands, in places down to key order and exact text, with
// the home and config folders inside a scratch folder. The sources hold a pointer to the fixture's
// environment, so a variable changed in a test is seen by the next command. A test first adds what
// its case needs, such as a fake GPU tool, a saved profile or a fixed clock, then calls the
// command directly.
class DiagnosticsCommands : public ::testing::Test {
protected:
    DiagnosticsCommands() {
        std::filesystem::create_directories(config_);
        env_.set("TOLVEK_NODE_CONFIG_DIR", config_.string());
        env_.set("TOLVEK_NODE_KEY_BACKEND", "file");
        env_.set("HOME", scratch_.path().string());
        env_.set("TOLVEK_GATEWAY_URL", "http://127.0.0.1:1");  // nobody listens there
        sources_.platform.env = &env_;
        // This path does not exist, so the results do not depend on whether the machine running
        // the tests has an NVIDIA card.
        sources_.gpu.programs = {(scratch_ / "no-nvidia-smi").string()};
    }

    // Has to return void, because the ASSERT macros leave the enclosing function with a plain
    // return.
    void link(Profile profile) {
        ASSERT_TRUE(ProfileFile(config_ / "profile-node.json").save(profile).has_value());
    }

    test::ScratchDir scratch_;
    // Built from scratch_, so it must stay declared after it: members are initialised in
    // declaration order.
    std::filesystem::path config_ = scratch_ / "config";
    FixedEnvironment env_;
    DiagnosticsSources sources_;
};

TEST_F(DiagnosticsCommands, GpuListWritesEachCardAndNothingWithoutTheTool) {
    EXPECT_EQ(gpu_list_json(sources_), "[]");

    const auto tool = scratch_ / "nvidia-smi";
    // Mode 0755 makes the script executable; without it the tool could not be started.
    test::write_file(tool,
                     "#!/bin/sh\n"
                     "echo '0, NVIDIA RTX A4000, 16376, 512, 535.129.03, 41, 7, 35.25'\n"
                     "echo '1, Tesla T4, [N/A], [N/A], [N/A], [N/A], [N/A], [N/A]'\n",
                     0755);
    sources_.gpu.programs = {tool.string()};
    // The whole text is compared, so key order and the lack of spaces count. In the first row
    // 16376 becomes vram_mb and 35.25 power_w; in the second, each [N/A] becomes null while the
    // card itself stays listed.
    EXPECT_EQ(gpu_list_json(sources_),
              R"([{"index":0,"name":"NVIDIA RTX A4000","vram_mb":16376,"vram_used_mb":512,"driver":"535.129.03",)"
              R"("temp_c":41,"util_pct":7,"power_w":35.25},)"
              R"({"index":1,"name":"Tesla T4","vram_mb":null,"vram_used_mb":null,"driver":null,"temp_c":null,)"
              R"("util_pct":null,"power_w":null}])");
}

TEST_F(DiagnosticsCommands, PreflightSucceedsWithTheGatewayUnreachable) {
    // ordered_json keeps the keys as they stand in the text; plain json would sort them and hide a
    // change of order.
    auto reply = nlohmann::ordered_json::parse(preflight_json(sources_));
    ASSERT_TRUE(reply.is_object());
    std::vector<std::string> keys;
    for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"checks", "hardware"}));
    const auto& checks = reply["checks"];
    // Must stop the test on a mismatch, since the lines below index entry 7 directly.
    ASSERT_EQ(checks.size(), 9u);
    EXPECT_EQ(checks[7]["name"], "Gateway");
    EXPECT_EQ(checks[7]["status"], "fail");
    EXPECT_EQ(checks[7]["code"], "TN-2001");
    std::vector<std::string> hardware;
    for (auto it = reply["hardware"].begin(); it != reply["hardware"].end(); ++it) hardware.push_back(it.key());
    EXPECT_EQ(hardware, (std::vector<std::string>{"os", "cpu", "cores", "ram_bytes", "disk_free_bytes", "gpus"}));
    EXPECT_EQ(reply["hardware"]["gpus"], nlohmann::ordered_json::array());
}

TEST_F(DiagnosticsCommands, PreflightAsksTheProfilesGatewayWhenNoVariableIsSet) {
    test::TestGateway gateway;
    gateway.queue("GET", "/v1/node-gateway/releases/latest", test::Reply::json(200, "{}"));
    link({.node_id = "node-7", .gateway_url = gateway.base_url()});
    env_.set("TOLVEK_GATEWAY_URL", "   ");  // blank counts as unset
    auto reply = nlohmann::json::parse(preflight_json(sources_));
    EXPECT_NE(reply["checks"][7]["code"], "TN-2001") << reply["checks"][7].dump();
    // The constructor's variable names port 1, so a request can arrive here only if the blank
    // value gave way to the profile's address.
    EXPECT_EQ(gateway.request_count(), 1u);
}

TEST_F(DiagnosticsCommands, SupportBundleGoesToDownloadsWithTheAppsStateInIt) {
    std::filesystem::create_directories(scratch_ / "Downloads");
    link({.node_id = "chk-5", .gateway_url = "http://127.0.0.1:7"});
    env_.unset("TOLVEK_GATEWAY_URL");
    // The clock counts milliseconds: 1765000000123 gives 054640 in the file name, and the last 123
    // ms are dropped.
    sources_.platform.clock = [] { return u128{1765000000123}; };  // 2025-12-06 05:46:40 UTC
    auto control = new_agent_control();
    control->log_event("Started · first line");
    auto settings = [] { return DesktopSettings{.start_on_open = false, .paused = true}; };

    auto reply = support_bundle_create(sources_, *control, settings);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(*reply, R"({"path":"~/Downloads/tolvek-support-20251206-054640.json","size_bytes":)" +
                          std::to_string(std::filesystem::file_size(scratch_ / "Downloads" /
                                                                    "tolvek-support-20251206-054640.json")) +
                          "}");
    // Parsing throws on malformed JSON, so the searches below run on a bundle known to be valid.
    auto bundle = nlohmann::json::parse(test::read_file(scratch_ / "Downloads" / "tolvek-support-20251206-054640.json"));
    const std::string text = bundle.dump();
    EXPECT_NE(text.find("\"chk-5\""), std::string::npos);
    EXPECT_NE(text.find("Started · first line"), std::string::npos);
    EXPECT_NE(text.find("http://127.0.0.1:7"), std::string::npos);
    EXPECT_EQ(text.find(scratch_.path().string()), std::string::npos) << "home folder left in the bundle";
    EXPECT_EQ(control->events_after(1).back().text, "Support bundle saved in Downloads");
}

TEST_F(DiagnosticsCommands, SupportBundleWithoutAnyFolderFails) {
    env_.unset("HOME");
    env_.unset("TOLVEK_NODE_CONFIG_DIR");
    auto control = new_agent_control();
    auto reply = support_bundle_create(sources_, *control, [] { return DesktopSettings{}; });
    EXPECT_EQ(reply, std::unexpected(std::string("no Downloads folder")));
    // A bundle that could not be saved leaves no event behind.
    EXPECT_TRUE(control->events_after(0).empty());
}

}  // namespace
}  // namespace tolvek::app
