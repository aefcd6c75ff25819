// gpu_list, preflight_run and support_bundle_create over real files, the
// real self-tests and a loopback gateway.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "control.hpp"
#include "diagnostics_commands.hpp"
#include "environment.hpp"
#include "profile.hpp"
#include "support/scratch.hpp"
#include "support/test_gateway.hpp"

namespace tolvek::app {
namespace {

class DiagnosticsCommands : public ::testing::Test {
protected:
    DiagnosticsCommands() {
        std::filesystem::create_directories(config_);
        env_.set("TOLVEK_NODE_CONFIG_DIR", config_.string());
        env_.set("TOLVEK_NODE_KEY_BACKEND", "file");
        env_.set("HOME", scratch_.path().string());
        sources_.platform.env = &env_;
    }

    void link(Profile profile) {
        ASSERT_TRUE(ProfileFile(config_ / "profile-node.json").save(profile).has_value());
    }

    test::ScratchDir scratch_;
    std::filesystem::path config_ = scratch_ / "config";
    FixedEnvironment env_;
    DiagnosticsSources sources_;
};

TEST_F(DiagnosticsCommands, GpuListWritesEachCardAndNothingWithoutTheTool) {
    // The real probe, pointed at a tool that is not there.
    sources_.gpus = [] { return list_nvidia_gpus(GpuProbe{.programs = {"/nonexistent/nvidia-smi"}}); };
    EXPECT_EQ(gpu_list_json(sources_), "[]");

    GpuInfo full{0, "NVIDIA RTX A4000", 16376, 512, "535.129.03", 41, 7, 35.25f};
    GpuInfo sparse{1, "Tesla", {}, {}, {}, {}, {}, std::numeric_limits<float>::quiet_NaN()};
    sources_.gpus = [&] { return std::vector<GpuInfo>{full, sparse}; };
    EXPECT_EQ(gpu_list_json(sources_),
              R"([{"index":0,"name":"NVIDIA RTX A4000","vram_mb":16376,"vram_used_mb":512,"driver":"535.129.03",)"
              R"("temp_c":41,"util_pct":7,"power_w":35.25},)"
              R"({"index":1,"name":"Tesla","vram_mb":null,"vram_used_mb":null,"driver":null,"temp_c":null,)"
              R"("util_pct":null,"power_w":null}])");
}

TEST_F(DiagnosticsCommands, PreflightSucceedsWithTheGatewayUnreachable) {
    env_.set("TOLVEK_GATEWAY_URL", "http://127.0.0.1:1");
    auto reply = nlohmann::json::parse(preflight_json(sources_));
    ASSERT_TRUE(reply.is_object());
    std::vector<std::string> keys;
    for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"checks", "hardware"}));
    const auto& checks = reply["checks"];
    ASSERT_EQ(checks.size(), 9u);
    EXPECT_EQ(checks[7]["name"], "Gateway");
    EXPECT_EQ(checks[7]["status"], "fail");
    EXPECT_EQ(checks[7]["code"], "TN-2001");
    for (const char* key : {"os", "cpu", "cores", "ram_bytes", "disk_free_bytes", "gpus"})
        EXPECT_TRUE(reply["hardware"].contains(key)) << key;
}

TEST_F(DiagnosticsCommands, PreflightAsksTheProfilesGatewayWhenNoVariableIsSet) {
    test::TestGateway gateway;
    gateway.queue("GET", "/v1/node-gateway/releases/latest", test::Reply::json(200, "{}"));
    link({.node_id = "node-7", .gateway_url = gateway.base_url()});
    env_.set("TOLVEK_GATEWAY_URL", "   ");  // blank counts as unset
    auto reply = nlohmann::json::parse(preflight_json(sources_));
    EXPECT_EQ(reply["checks"][7]["status"], "pass") << reply["checks"][7].dump();
    EXPECT_EQ(gateway.request_count(), 1u);
}

TEST(BundleMachineFacts, RolesFromTheProfileOrTheNodeId) {
    FixedEnvironment env{{"TOLVEK_GATEWAY_URL", "http://127.0.0.1:9"}};
    AppPlatform platform;
    platform.env = &env;
    struct Case {
        Profile profile;
        bool provider;
        std::optional<bool> checker;
    } cases[] = {
        {{}, false, std::nullopt},
        {{.node_id = "chk-12"}, false, true},
        {{.node_id = "node-12"}, true, std::nullopt},
        {{.node_id = "CHK-12"}, true, std::nullopt},
        {{.node_id = "chk-12", .roles = Roles{true, false}}, true, false},
        {{.node_id = "node-12", .roles = Roles{false, true}}, false, true},
    };
    for (const auto& c : cases) {
        BundleMachine m = bundle_machine(platform, c.profile);
        EXPECT_EQ(m.node_id, c.profile.node_id);
        EXPECT_EQ(m.gateway_url, "http://127.0.0.1:9");
        EXPECT_EQ(m.provider, c.provider) << c.profile.node_id.value_or("(none)");
        EXPECT_EQ(m.checker, c.checker) << c.profile.node_id.value_or("(none)");
    }
}

class SupportBundleCommand : public DiagnosticsCommands {
protected:
    SupportBundleCommand() {
        sources_.self_tests = [this](const std::string& url) {
            asked_url_ = url;
            return std::vector<SelfCheck>{{"System", CheckStatus::Pass, "Debian", {}, {}}};
        };
        sources_.hardware = [] { return HardwareSummary{}; };
        sources_.platform.clock = [] { return u128{1765000000123}; };
        sources_.bundle.bundle_json = [this](const BundleInputs& in, const std::optional<std::string>& home) {
            inputs_ = in;
            home_ = home;
            return std::string("{\"bundle\":1}");
        };
        sources_.bundle.downloads_dir = [this]() -> std::optional<std::filesystem::path> { return downloads_; };
        sources_.bundle.file_name = [](u128) { return std::string("tolvek-support-x.json"); };
        sources_.bundle.write = [](const std::filesystem::path& folder, const std::string& name,
                                   const std::string& text)
            -> std::expected<std::pair<std::filesystem::path, std::uint64_t>, std::string> {
            std::error_code ec;
            std::filesystem::create_directories(folder, ec);
            if (ec) return std::unexpected(ec.message());
            test::write_file(folder / name, text);
            return std::pair{folder / name, std::uint64_t{text.size()}};
        };
    }

    std::shared_ptr<AgentControl> control_ = new_agent_control();
    std::function<DesktopSettings()> settings_ = [] { return DesktopSettings{.start_on_open = false, .paused = true}; };
    std::optional<std::filesystem::path> downloads_ = scratch_ / "Downloads";
    std::optional<BundleInputs> inputs_;
    std::optional<std::string> home_;
    std::string asked_url_;
};

TEST_F(SupportBundleCommand, WritesTheBundleAndAnswersWithTheRedactedPath) {
    link({.node_id = "chk-5", .gateway_url = "http://127.0.0.1:7"});
    control_->log_event("Started · first line");
    auto reply = support_bundle_create(sources_, *control_, settings_);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(*reply, R"({"path":"~/Downloads/tolvek-support-x.json","size_bytes":12})");
    EXPECT_EQ(test::read_file(scratch_ / "Downloads" / "tolvek-support-x.json"), "{\"bundle\":1}");

    ASSERT_TRUE(inputs_.has_value());
    EXPECT_EQ(inputs_->machine, (BundleMachine{"chk-5", "http://127.0.0.1:7", false, true}));
    EXPECT_EQ(asked_url_, "http://127.0.0.1:7");
    EXPECT_TRUE(inputs_->settings.paused);
    EXPECT_EQ(inputs_->created_at_ms, u128{1765000000123});
    ASSERT_EQ(inputs_->events.size(), 1u);
    EXPECT_EQ(inputs_->events[0].text, "Started · first line");
    EXPECT_EQ(home_, scratch_.path().string());
    EXPECT_FALSE(inputs_->bench.has_value());
    EXPECT_EQ(control_->events_after(1).back().text, "Support bundle saved in Downloads");
}

TEST_F(SupportBundleCommand, NoFolderOrAFailedWriteIsTheError) {
    downloads_.reset();
    auto reply = support_bundle_create(sources_, *control_, settings_);
    EXPECT_EQ(reply, std::unexpected(std::string("no Downloads folder")));

    test::write_file(scratch_ / "file", "x");
    downloads_ = scratch_ / "file" / "Downloads";
    reply = support_bundle_create(sources_, *control_, settings_);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), std::make_error_code(std::errc::not_a_directory).message());
    EXPECT_TRUE(control_->events_after(0).empty());

    // An empty or non-UTF-8 HOME is no home folder.
    env_.set("HOME", "");
    EXPECT_EQ(home_folder(env_), std::nullopt);
    env_.set("HOME", "/home/\xff");
    EXPECT_EQ(home_folder(env_), std::nullopt);
}

}  // namespace
}  // namespace tolvek::app
