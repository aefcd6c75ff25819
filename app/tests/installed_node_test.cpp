// The node as a user gets it from its Debian package: /usr/bin/tolvek-node,
// installed with apt-get, under a private X server (no window manager) and a
// private D-Bus session with a tray host, against the loopback release
// server as its gateway. Run by scripts/package-test.sh, which builds and
// installs the package first; every test skips when the program at
// /usr/bin/tolvek-node is not a file of the installed package.
//
// Read from the environment:
//   TOLVEK_TEST_HOME        the user's home folder (kept, so the script can
//                           see that removing the package leaves it alone)
//   TOLVEK_UPDATE_PACKAGE   a higher version's .deb, its ".minisig" beside it
//   TOLVEK_UPDATE_VERSION   that version
//
// InstalledNode.FromThePackage* run the packaged program itself. For
// InstalledNode.TestHook* the script puts the same program with the test
// command socket at the package's path, so the update state and the
// settings commands can be read from outside.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "command_client.hpp"
#include "desktop_program.hpp"
#include "display.hpp"
#include "private_desktop.hpp"
#include "support/minisign_key.hpp"  // sha256sum
#include "support/release_server.hpp"
#include "support/scratch.hpp"

using namespace std::chrono_literals;
using namespace tolvek::app::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const fs::path program = "/usr/bin/tolvek-node";
const std::string latest_path = "/v1/node-gateway/releases/latest";

std::optional<PrivateDesktop> desktop;
std::string environment_error;

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

class InstalledNode : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto started = start_private_desktop({.screen = "1920x1080x24", .tray_watcher = TOLVEK_TRAY_WATCHER_PROGRAM});
        if (started)
            desktop = std::move(*started);
        else
            environment_error = started.error().text;
    }
    static void TearDownTestSuite() { desktop.reset(); }

    void SetUp() override {
        if (("\n" + run({"dpkg-query", "-L", "tolvek-node"})).find("\n" + program.string() + "\n") == std::string::npos)
            GTEST_SKIP() << program << " is not a file of the installed package tolvek-node (scripts/package-test.sh "
                                       "installs it)";
        home_ = variable("TOLVEK_TEST_HOME");
        update_package_ = variable("TOLVEK_UPDATE_PACKAGE");
        update_version_ = variable("TOLVEK_UPDATE_VERSION");
        if (home_.empty() || update_package_.empty() || update_version_.empty())
            GTEST_SKIP() << "TOLVEK_TEST_HOME, TOLVEK_UPDATE_PACKAGE and TOLVEK_UPDATE_VERSION name the home folder "
                            "and the higher release";
        if (!desktop) GTEST_SKIP() << "no private X server or session bus: " << environment_error;
        fs::create_directories(home_ / "run");
        fs::permissions(home_ / "run", fs::perms::owner_all);
        publish_update();
    }

    // The release check offers the higher version, signed by the script with
    // the test release key the installed program pins.
    void publish_update() {
        const std::string name = update_package_.filename().string();
        server_.route("/files/" + name, {{"file", update_package_.native()}});
        server_.route("/files/" + name + ".minisig", {{"file", update_package_.native() + ".minisig"}});
        server_.route(latest_path, {{"body", json{{"latest", update_version_},
                                                  {"minimum", "2.0.0"},
                                                  {"channel", "linux-x64-deb"},
                                                  {"download_url", server_.base_url() + "/files/" + name + "?src=check"},
                                                  {"sha256", tolvek::test::sha256sum(update_package_)},
                                                  {"size_bytes", fs::file_size(update_package_)}}
                                                 .dump()}});
    }

    std::map<std::string, std::string> node_env(bool command_socket = false) const {
        // Everything the node keeps (settings, key, caches) goes under the
        // user's home folder, as on a desktop without XDG variables.
        std::map<std::string, std::string> env{{"TOLVEK_GATEWAY_URL", server_.base_url()},
                                               {"XDG_STATE_HOME", ""},
                                               {"XDG_DATA_HOME", ""},
                                               {"XDG_CACHE_HOME", ""}};
        if (command_socket) env["TOLVEK_TEST_COMMAND_SOCKET"] = socket_path().string();
        return env;
    }
    fs::path socket_path() const { return home_ / "commands.sock"; }
    fs::path updates_dir() const { return home_ / ".config" / "tolvek-node" / "updates"; }

    // The downloaded package in the updates folder, whole and with its
    // signature, and no partial download left beside it.
    bool update_downloaded() const {
        const fs::path file = updates_dir() / update_package_.filename();
        std::error_code ec;
        if (!fs::is_regular_file(file, ec) || !fs::is_regular_file(file.native() + ".minisig", ec)) return false;
        for (const auto& entry : fs::directory_iterator(updates_dir(), ec))
            if (entry.path().filename().native().ends_with(".part")) return false;
        return tolvek::test::sha256sum(file) == tolvek::test::sha256sum(update_package_);
    }

    fs::path home_;
    fs::path update_package_;
    std::string update_version_;
    tolvek::test::ReleaseServer server_;
};

TEST_F(InstalledNode, FromThePackageAsksForTheDebianChannelAndDownloadsTheHigherRelease) {
    Node node(program, home_, {"--minimized"}, node_env());

    // Installed from the package: the release check names the Debian channel.
    ASSERT_TRUE(wait_for([&] { return !server_.requests_for(latest_path).empty(); }, 90s)) << node.output();
    const json check = server_.requests_for(latest_path).front();
    EXPECT_EQ(check.value("query", ""), "platform=linux-x64-deb") << check.dump();

    // The higher release is fetched with its signature and kept once it
    // verified (a download that fails verification is deleted).
    EXPECT_TRUE(wait_for([&] { return update_downloaded(); }, 120s)) << node.output();
    const std::string name = update_package_.filename().string();
    EXPECT_FALSE(server_.requests_for("/files/" + name).empty());
    EXPECT_FALSE(server_.requests_for("/files/" + name + ".minisig").empty());

    // The tray item registers through the indicator library the package
    // depends on.
    std::string item;
    EXPECT_TRUE(run_until([&] { return (item = desktop->tray->ask("item")) != "null"; }, 30s)) << node.output();

    // Started again from the menu, it shows the page of the first instance.
    auto id = node.window();
    ASSERT_TRUE(id) << node.output();
    Node again(program, home_, {}, node_env());
    EXPECT_EQ(again.exit_status(30s), 0) << again.output();
    auto shown = wait_viewable(*id);
    ASSERT_TRUE(shown) << node.output();
    // The desktop's dock and task list tie the window to the menu entry by
    // its window class.
    const std::string wm_class = run({"xprop", "-id", *id, "WM_CLASS"});
    const std::string entry = tolvek::test::read_file("/usr/share/applications/network.tolvek.Node.desktop");
    const auto at = entry.find("\nStartupWMClass=");
    ASSERT_NE(at, std::string::npos) << entry;
    const std::string entry_class = entry.substr(at + 16, entry.find('\n', at + 1) - at - 16);
    EXPECT_NE(wm_class.find("\"" + entry_class + "\""), std::string::npos) << wm_class << " vs " << entry_class;

    const fs::path shot = fs::path(TOLVEK_ARTEFACTS_DIR) / "installed_node.png";
    EXPECT_TRUE(wait_for([&] { return screenshot_shows_content(*shown, shot); }, 30s))
        << "the window stayed blank; see " << shot;

    kill(node.pid(), SIGTERM);
    EXPECT_EQ(node.exit_status(60s), 0) << node.output();
    EXPECT_TRUE(wait_for([] { return !instance_registered(); }, 30s));
}

TEST_F(InstalledNode, TestHookReachesTheDebianPlanThatAsksForThePassword) {
    Node node(program, home_, {"--minimized"}, node_env(true));
    json status;
    ASSERT_TRUE(wait_for(
        [&] {
            json reply = call_command(socket_path(), "update_status");
            if (!reply.is_object() || !reply.value("ok", false)) return false;
            status = reply["value"];
            return status.is_object() && status.value("state", "") == "ready";
        },
        120s))
        << status.dump() << node.output();
    EXPECT_EQ(status.value("version", ""), update_version_) << status.dump();
    EXPECT_EQ(status.value("asks_password", false), true) << status.dump();
    EXPECT_TRUE(status.contains("manual_hint") && status["manual_hint"].is_null()) << status.dump();
    EXPECT_EQ(server_.requests_for(latest_path).front().value("query", ""), "platform=linux-x64-deb");

    // Start at login names the installed program.
    json set = call_command(socket_path(), "settings_set", {{"startOnOpen", true}, {"openAtLogin", true}});
    ASSERT_TRUE(set.is_object() && set.value("ok", false)) << set.dump();
    const std::string entry = tolvek::test::read_file(home_ / ".config" / "autostart" / "network.tolvek.Node.desktop");
    EXPECT_NE(entry.find("\nExec=\"/usr/bin/tolvek-node\" --minimized\n"), std::string::npos) << entry;

    kill(node.pid(), SIGTERM);
    EXPECT_EQ(node.exit_status(60s), 0) << node.output();
}

}  // namespace
