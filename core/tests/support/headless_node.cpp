/*
 * Starts an agent from a profile and key on disk and lets a test watch it run. LinkedFolder writes
 * those two and an environment that points at them; HeadlessNode::start reads them back through
 * the environment it is given, checking each before the next, and hands the agent's loop to the
 * control. The loop is wrapped so that statuses and the outcome are copied into a Seen object
 * under its mutex. The waits poll the control's snapshots, while outcome and published read Seen.
 */
#include "support/headless_node.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include "gateway.hpp"
#include "key_store.hpp"
#include "machine.hpp"
#include "profile.hpp"

namespace tolvek::test {

namespace {

using std::chrono::milliseconds;

// Polls the condition every few milliseconds until it holds or the time is up.
bool poll_until(const std::function<bool()>& condition, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The condition is tested before the deadline, so a timeout of zero still tests it once.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
}

}  // namespace

// What the watched loop records for the test. The node and the loop's closure share ownership, so
// it stays valid whichever of them goes first; the mutex guards both fields.
struct HeadlessNode::Seen {
    mutable std::mutex mutex;
    std::optional<AgentOutcome> outcome;
    std::vector<LiveStatus> published;
};

bool has_line(const std::vector<std::string>& lines, std::string_view text) {
    return std::ranges::any_of(lines, [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

LinkedFolder::LinkedFolder(const Ed25519Seed& seed, std::string node_id, std::string gateway_url)
    : node_id_(std::move(node_id)) {
    // The environment is filled before the profile and key are written, because profile_path and
    // open_node_key_store are given it to find their places.
    env_.set("TOLVEK_NODE_CONFIG_DIR", dir_.path().string());
    env_.set("TOLVEK_NODE_KEY_DIR", dir_.path().string());
    env_.set("TOLVEK_NODE_KEY_BACKEND", "file");
    env_.set("HOME", dir_.path().string());
    if (!gateway_url.empty()) env_.set("TOLVEK_GATEWAY_URL", gateway_url);

    Profile profile;
    profile.node_id = node_id_;
    profile.linked_at_ms = 1'700'000'000'000;
    auto path = profile_path(node_key_name, env_);
    if (!path || !ProfileFile(*path).save(profile)) throw std::runtime_error("cannot write the test profile");
    NodeKeyStore store = open_node_key_store(node_key_name, env_);
    if (!store.store(NodeKeySeed(seed))) throw std::runtime_error("cannot write the test node key");
}

std::expected<std::unique_ptr<HeadlessNode>, std::string> HeadlessNode::start(const Environment& env, Adjust adjust,
                                                                               AgentControlOptions options) {
    auto path = profile_path(node_key_name, env);
    if (!path) return std::unexpected(message(path.error()));
    auto profile = ProfileFile(*path).load();
    if (!profile) return std::unexpected(message(profile.error()));
    if (!profile->node_id) return std::unexpected(std::string("This machine is not linked yet"));
    const std::string node_id = *profile->node_id;

    auto dir = config_dir(env);
    if (!dir) return std::unexpected(std::string("no configuration folder"));
    auto run_lock = acquire_run_lock(*dir, node_id);
    if (!run_lock) return std::unexpected(message(run_lock.error()));

    const std::string base_url = gateway_base_url(env.get("TOLVEK_GATEWAY_URL"), *profile);

    NodeKeyStore store = open_node_key_store(node_key_name, env);
    auto seed = store.load();
    if (!seed) return std::unexpected(message(seed.error()));
    if (!*seed) return std::unexpected(std::string("no node key stored"));
    auto key = std::make_shared<const NodeSigningKey>(**seed);

    auto seen = std::make_shared<Seen>();
    // The constructor is private, which make_unique could not reach. From here on a failed start
    // also runs the destructor, which asks the control to stop.
    std::unique_ptr<HeadlessNode> node(new HeadlessNode(new_agent_control(std::move(options)), seen));
    // The control must exist first, as the context takes its background threads.
    AgentContext context = build_agent_context(base_url, std::move(key), node_id,
                                               node->control_->background_threads(), env);
    if (adjust) adjust(context);
    // The agent's own loop, watched: every published status and the outcome
    // are kept for the test.
    AgentLoop watched = [seen](AgentContext& ctx, const AgentHooks& hooks) {
        AgentHooks recording = hooks;
        // The original hooks are captured by reference; they outlive `recording`, which is local
        // to this call. The lock ends before the status is passed on, so the agent's own hook does
        // not run under it.
        recording.publish_status = [seen, &hooks](const LiveStatus& status) {
            {
                std::lock_guard lock(seen->mutex);
                seen->published.push_back(status);
            }
            hooks.publish_status(status);
        };
        AgentOutcome outcome = run_agent(ctx, recording);
        // Taken only after the run, since publishing a status locks the same mutex.
        std::lock_guard lock(seen->mutex);
        seen->outcome = outcome;
        return outcome;
    };
    AgentEntry entry = with_roles_watch(make_agent_entry(std::move(context), std::move(watched)),
                                        std::make_unique<ProfileFile>(*path));
    // The run lock moves into the entry and so outlives this function.
    AgentEntry locked = run_then_release_lock(std::move(*run_lock), std::move(entry));
    if (auto started = node->control_->start_agent(std::move(locked)); !started)
        return std::unexpected(agent_start_error_message(started.error()));
    return node;
}

HeadlessNode::~HeadlessNode() {
    control_->request_stop();
    (void)control_->stop_and_wait(agent_stop_timeout);
    (void)control_->join_background_threads(std::chrono::seconds(5));
}

std::vector<std::string> HeadlessNode::events() const {
    std::vector<std::string> out;
    for (auto& line : control_->events_after(0)) out.push_back(std::move(line.text));
    return out;
}

std::vector<TaskRow> HeadlessNode::rows() const { return control_->task_rows_after(0); }

bool HeadlessNode::wait_status(const std::function<bool(const AgentStatus&)>& condition, milliseconds timeout) const {
    return poll_until([&] { return condition(status()); }, timeout);
}

bool HeadlessNode::wait_event(std::string_view text, milliseconds timeout) const {
    return poll_until([&] { return has_line(events(), text); }, timeout);
}

bool HeadlessNode::wait_stopped(milliseconds timeout) const {
    return poll_until(
        [&] {
            // Failed counts as an end too, so a wait does not last its full time after a failed
            // run.
            auto phase = status().phase;
            return phase == AgentPhase::Stopped || phase == AgentPhase::Failed;
        },
        timeout);
}

std::optional<AgentOutcome> HeadlessNode::outcome() const {
    std::lock_guard lock(seen_->mutex);
    return seen_->outcome;
}

std::vector<LiveStatus> HeadlessNode::published() const {
    std::lock_guard lock(seen_->mutex);
    return seen_->published;
}

bool HeadlessNode::stop(milliseconds timeout) {
    control_->request_stop();
    return control_->stop_and_wait(timeout);
}

}  // namespace tolvek::test
