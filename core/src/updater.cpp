/*
 * Keeps the state of self-updates, decides when the next release check is due, writes the status
 * as JSON and fetches the latest release from the gateway. The changing state sits in `locked_`
 * under one mutex, and `status` copies it out so that writing JSON needs no lock. A check is
 * bracketed by `begin_check` and `end_check`, whose times and result `check_due` reads later. The
 * fetch functions touch none of that state and report each failure as an `UpdateError`.
 */
#include "updater.hpp"

#include <algorithm>

#include "gateway.hpp"
#include "overloaded.hpp"
#include "versions.hpp"

namespace tolvek {

namespace fs = std::filesystem;

namespace {

// The key is written even without a value, so a reader finds null rather than a missing field.
void optional_text(json::Writer& w, std::string_view name, const std::optional<std::string>& value) {
    w.key(name);
    if (value) w.string(*value);
    else w.null();
}

}  // namespace

// The fields of the current state are written flat, beside "state" in the same object, so which
// keys follow depends on its value. An idle status has just the version, the check time and
// "state".
void write_update_status(json::Writer& w, const UpdateStatus& status) {
    w.begin_object();
    w.key("current_version");
    w.string(status.current_version);
    w.key("checked_at_ms");
    if (status.checked_at_ms) w.unsigned_number(*status.checked_at_ms);
    else w.null();
    w.key("state");
    std::visit(overloaded{
                   [&](const UpdateState::Idle&) { w.string("idle"); },
                   [&](const UpdateState::Checking&) { w.string("checking"); },
                   [&](const UpdateState::Downloading& s) {
                       w.string("downloading");
                       w.key("version");
                       w.string(s.version);
                       w.key("required");
                       w.boolean(s.required);
                       w.key("done");
                       w.unsigned_number(s.done);
                       w.key("total");
                       // Null while the full size is unknown, so `done` cannot always be shown as
                       // a share.
                       if (s.total) w.unsigned_number(*s.total);
                       else w.null();
                   },
                   [&](const UpdateState::Ready& s) {
                       w.string("ready");
                       w.key("version");
                       w.string(s.version);
                       w.key("required");
                       w.boolean(s.required);
                       optional_text(w, "notes", s.notes);
                       optional_text(w, "manual_hint", s.manual_hint);
                       w.key("asks_password");
                       w.boolean(s.asks_password);
                       w.key("can_install");
                       // Taken from the status, not from the ready state, because it depends on
                       // the prepared install plan that `status` looks at under the lock.
                       w.boolean(status.can_install);
                   },
                   [&](const UpdateState::Installing& s) {
                       w.string("installing");
                       w.key("version");
                       w.string(s.version);
                   },
                   [&](const UpdateState::Failed& s) {
                       w.string("failed");
                       w.key("message");
                       w.string(s.message);
                       w.key("code");
                       w.string(s.code);
                       w.key("required");
                       w.boolean(s.required);
                   },
               },
               status.state.value);
    w.end_object();
}

std::string update_status_json(const std::optional<UpdateStatus>& status) {
    if (!status) return "null";
    json::Writer w;
    write_update_status(w, *status);
    return w.take();
}

Updater::Updater(fs::path updates_dir, std::string release_key, std::string channel, std::string version,
                 InstallEnv env)
    : env_(std::move(env)),
      updates_dir_(std::move(updates_dir)),
      release_key_(std::move(release_key)),
      channel_(std::move(channel)),
      version_(std::move(version)) {}

// Only reads the state; `begin_check` is what marks a check as running. A failed state does not
// hold back the next check, while a ready or installing update does, even with a hint.
bool Updater::check_due(Clock::time_point now, bool hint) const {
    std::lock_guard guard(mutex_);
    if (locked_.busy) return false;
    if (std::holds_alternative<UpdateState::Ready>(locked_.state.value) ||
        std::holds_alternative<UpdateState::Installing>(locked_.state.value))
        return false;
    if (!locked_.last_check) return true;
    // Whole seconds since the last check began, and zero when `now` is not later than that start.
    auto elapsed = now > *locked_.last_check
                       ? std::chrono::duration_cast<std::chrono::seconds>(now - *locked_.last_check).count()
                       : 0;
    // Six hours must pass after a good check and 15 minutes after a failed one; a hint shortens
    // either to five minutes. At 400 s after a failed check the answer is true with a hint and
    // false without; at 1000 s it is true both ways, but after a good check still only with a
    // hint.
    if (elapsed >= (locked_.last_check_ok ? 21600 : 900)) return true;
    return hint && elapsed >= 300;
}

UpdateStatus Updater::status() const {
    std::lock_guard guard(mutex_);
    // A ready update alone is not enough: a prepared install must exist and its plan must not be a
    // manual one.
    const bool can_install = std::holds_alternative<UpdateState::Ready>(locked_.state.value) && locked_.prepared &&
                             !std::holds_alternative<InstallPlan::Manual>(locked_.prepared->plan.value);
    return UpdateStatus{version_, locked_.checked_at_ms, locked_.state, can_install};
}

// Takes two clocks: the steady one measures the intervals in `check_due`, and the Unix time is
// what the status shows. Both are the start of the check, so a failed check moves them too.
void Updater::begin_check(Clock::time_point now, u128 now_unix_ms) {
    std::lock_guard guard(mutex_);
    locked_.busy = true;
    locked_.last_check = now;
    locked_.checked_at_ms = now_unix_ms;
}

// Has to follow every `begin_check`, failures included, since `check_due` answers false for as
// long as `busy` is set.
void Updater::end_check(bool ok) {
    std::lock_guard guard(mutex_);
    locked_.busy = false;
    locked_.last_check_ok = ok;
}

http::Client release_agent() { return http::Client(gateway_agent_options(std::chrono::seconds(60))); }

std::expected<std::string, UpdateError> read_text_capped(http::BodyReader& body, std::uint64_t limit) {
    auto bytes = read_body_capped(body, limit);
    if (bytes) return std::move(*bytes);
    // Too large is kept apart and carries the limit; other read failures, such as a connection
    // lost midway, count as unreachable.
    if (std::holds_alternative<ResponseReadError::TooLarge>(bytes.error().value))
        return std::unexpected(UpdateError{UpdateError::TooLarge{limit}});
    return std::unexpected(UpdateError{UpdateError::Unreachable{response_read_error_text(bytes.error())}});
}

std::expected<ReleaseInfo, UpdateError> fetch_latest_release(std::string_view gateway, std::string_view channel,
                                                             const std::optional<std::string>& node_id) {
    // Builds a new client for each call; the overload below takes one from the caller.
    return fetch_latest_release(release_agent(), gateway, channel, node_id);
}

std::expected<ReleaseInfo, UpdateError> fetch_latest_release(const http::Client& agent, std::string_view gateway,
                                                             std::string_view channel,
                                                             const std::optional<std::string>& node_id) {
    // A refused URL ends here, before a request is built or sent.
    if (auto refused = check_gateway_url(gateway)) return std::unexpected(UpdateError{UpdateError::Other{*refused}});
    std::string base(gateway);
    while (!base.empty() && base.back() == '/') base.pop_back();

    http::Request request;
    request.url = base + "/v1/node-gateway/releases/latest?platform=" + std::string(channel);
    request.headers.push_back({"accept", "application/json"});
    if (node_id) request.headers.push_back({"Tolvek-Node-Id", *node_id});
    // The status is not known yet, so the limit must fit both a release and a problem body. The
    // narrower cap for a release is applied when the body is read.
    request.body_limit = std::max(release_reply_cap, problem_body_cap) + 1;
    auto reply = agent.send(request);
    if (!reply) return std::unexpected(UpdateError{UpdateError::Unreachable{reply.error().text}});
    // Any status below 400 goes on to be read as a release.
    if (reply->status() >= 400) {
        std::uint16_t status = reply->status();
        // Without a readable problem body the code stays empty, which `update_error_code` turns
        // into TN-2003.
        auto problem = read_problem(*reply);
        return std::unexpected(UpdateError{UpdateError::Http{problem ? problem->code : std::string(), status}});
    }
    auto body = read_text_capped(*reply, release_reply_cap);
    if (!body) return std::unexpected(std::move(body.error()));
    auto release = read_release_info(*body);
    // The reply arrived whole but is not a valid release, so it is reported as unreadable, not
    // unreachable.
    if (!release) return std::unexpected(UpdateError{UpdateError::Unreadable{release.error().text()}});
    return std::move(*release);
}

}  // namespace tolvek
