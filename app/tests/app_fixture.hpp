// A headless desktop app for command tests: the real dispatcher and shared
// state over a scratch configuration folder, a file key store, fake machine
// facts and a shell that records what the commands asked of it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app_dispatcher.hpp"
#include "app_handle.hpp"
#include "app_state.hpp"
#include "control.hpp"
#include "environment.hpp"
#include "machine.hpp"
#include "support/scratch.hpp"

namespace tolvek::app::test {

// The tail of a stand-in agent main loop: reports itself online (one
// heartbeat acknowledged), then waits until asked to stop.
AgentOutcome online_until_stopped(const AgentHooks& hooks);

// A container that sees its host's machine ID (linking needs one).
class FakeFacts final : public SystemFacts {
public:
    FakeFacts();
    std::map<std::string, std::string> files;
    std::set<std::string> present;

    std::optional<std::string> read_file(const std::string& path) const override;
    bool exists(const std::string& path) const override;
    std::optional<std::string> canonical_path(const std::string& path) const override;
    std::optional<std::string> host_name_bytes() const override { return std::string("box"); }
    unsigned available_parallelism() const override { return 8; }
};

// Records every request; start at login answers from `login_enabled` or
// fails with `login_failure` when set.
class FakeShell final : public AppShell {
public:
    void request_exit(int code) override;
    std::expected<bool, std::string> start_at_login_enabled() override;
    std::expected<void, std::string> set_start_at_login(bool enabled) override;
    std::expected<void, std::string> emit_event(std::string_view event, std::string_view payload_json) override;
    void show_main_window() override;

    std::optional<int> exit_code() const;
    bool wait_for_exit(std::chrono::milliseconds timeout) const;
    bool login_enabled() const;
    void fail_login(std::string text);
    std::vector<std::pair<std::string, std::string>> events() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::optional<int> exit_code_;
    bool login_enabled_ = false;
    std::optional<std::string> login_failure_;
    std::vector<std::pair<std::string, std::string>> events_;
    int shows_ = 0;
};

// A reply answered through the call's channel.
struct Answer {
    bool ok = false;
    std::string body;
};

class TestApp {
public:
    // The configuration folder is `scratch/config`, the key folder
    // `scratch/keys`; the gateway URL is set when given.
    explicit TestApp(std::optional<std::string> gateway_url = std::nullopt, AppPlatform platform = {});

    FixedEnvironment env;
    FakeFacts facts;
    std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
    tolvek::test::ScratchDir scratch;
    std::filesystem::path config() const { return scratch / "config"; }
    std::filesystem::path keys() const { return scratch / "keys"; }

    AppState& state() const { return *handle.state; }
    AppHandle handle;
    std::unique_ptr<AppDispatcher> dispatcher;

    // Dispatches a call and waits for its answer; none when the dispatcher
    // did not take the name.
    std::optional<Answer> call(std::string name, std::string args = "{}",
                               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Rebuilds the state as a fresh start of the program would.
    void restart();

private:
    void build(AppPlatform platform);
    AppPlatform platform_;
};

}  // namespace tolvek::app::test
