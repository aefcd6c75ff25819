/*
 * Builds the app's state and dispatcher over fakes and sends commands through them. The TestApp
 * constructor points the environment at scratch folders before build creates the state, and call
 * turns the reply channel into a future it can wait on. One mutex guards FakeShell, so a command
 * on another thread can change it while the test reads or waits.
 */
#include "app_fixture.hpp"

#include <chrono>
#include <future>
#include <thread>

namespace tolvek::app::test {

// Polls every 5 ms and returns only once a stop is requested, so a test that starts it has to stop
// it.
AgentOutcome online_until_stopped(const AgentHooks& hooks) {
    LiveStatus live;
    live.heartbeat_ok = true;
    live.heartbeats = 1;
    hooks.publish_status(live);
    while (!hooks.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return RunSummary{};
}

// A container (so the key stays in its file: no Secret Service, no kernel
// keyutils) that sees its host's machine ID, so linking is allowed.
FakeFacts::FakeFacts() {
    present.insert("/.dockerenv");
    files["/etc/machine-id"] = "0123456789abcdef0123456789abcdef\n";
    // The second entry makes /etc/machine-id a mount of its own, on ext4 rather than the overlay
    // root: the sign that the ID comes from the host.
    files["/proc/self/mountinfo"] =
        "22 1 0:21 / / rw,relatime - overlay overlay rw\n"
        "600 22 8:1 /etc/machine-id /etc/machine-id ro,relatime - ext4 /dev/sda1 rw\n";
}

std::optional<std::string> FakeFacts::read_file(const std::string& path) const {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
}
// A path in `present` exists without content: for "/.dockerenv" this is true while read_file gives
// none.
bool FakeFacts::exists(const std::string& path) const { return files.count(path) || present.count(path); }
std::optional<std::string> FakeFacts::canonical_path(const std::string& path) const {
    if (!exists(path)) return std::nullopt;
    return path;
}

void FakeShell::request_exit(int code) {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
    changed_.notify_all();
}
std::expected<bool, std::string> FakeShell::start_at_login_enabled() {
    std::lock_guard lock(mutex_);
    if (login_failure_) return std::unexpected(*login_failure_);
    return login_enabled_;
}
std::expected<void, std::string> FakeShell::set_start_at_login(bool enabled) {
    std::lock_guard lock(mutex_);
    if (login_failure_) return std::unexpected(*login_failure_);
    login_enabled_ = enabled;
    return {};
}
std::expected<void, std::string> FakeShell::emit_event(std::string_view event, std::string_view payload_json) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::string(payload_json));
    return {};
}
void FakeShell::show_main_window() {
    std::lock_guard lock(mutex_);
    ++shows_;
}
std::optional<int> FakeShell::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}
bool FakeShell::wait_for_exit(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate makes an exit requested before the wait count at once and ignores spurious
    // wakeups.
    return changed_.wait_for(lock, timeout, [&] { return exit_code_.has_value(); });
}
bool FakeShell::login_enabled() const {
    std::lock_guard lock(mutex_);
    return login_enabled_;
}
void FakeShell::fail_login(std::string text) {
    std::lock_guard lock(mutex_);
    login_failure_ = std::move(text);
}
std::vector<std::pair<std::string, std::string>> FakeShell::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

TestApp::TestApp(std::optional<std::string> gateway_url, AppPlatform platform) {
    env.set("TOLVEK_NODE_CONFIG_DIR", config().string());
    env.set("TOLVEK_NODE_KEY_DIR", keys().string());
    env.set("TOLVEK_NODE_KEY_BACKEND", "file");
    env.set("HOME", (scratch / "home").string());
    if (gateway_url) env.set("TOLVEK_GATEWAY_URL", *gateway_url);
    build(std::move(platform));
}

void TestApp::build(AppPlatform platform) {
    // Kept before the pointers are filled in and the platform is moved away, so restart can build
    // from it again.
    platform_ = platform;
    platform.env = &env;
    platform.facts = &facts;
    handle.shell = shell;
    handle.state = create_app_state(std::move(platform));
    dispatcher = std::make_unique<AppDispatcher>(handle);
}

// The environment, facts, shell records and scratch files carry over; only the state and the
// dispatcher are new.
void TestApp::restart() { build(platform_); }

std::optional<Answer> TestApp::call(std::string name, std::string args, std::chrono::milliseconds timeout) const {
    // Shared with the callback, which may still run after a timeout has ended this function.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answered = promise->get_future();
    CommandCall call{name, std::move(args), ReplyChannel(name, [promise](CommandReply reply) {
                         promise->set_value(Answer{reply.ok, std::move(reply.body)});
                     })};
    // Nothing returned means the name was not taken; a timeout gives a failed Answer instead.
    if (!dispatcher->dispatch(call)) return std::nullopt;
    if (answered.wait_for(timeout) != std::future_status::ready) return Answer{false, "<no answer in time>"};
    return answered.get();
}

}  // namespace tolvek::app::test
