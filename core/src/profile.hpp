// The configuration folder, the machine profile kept in it (this machine is
// linked, under which node id, to which gateway, with which roles) and the run
// lock that keeps one node id from running twice on the machine (also against
// the separate command-line node program, which takes the same lock).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "environment.hpp"
#include "errors.hpp"
#include "json.hpp"
#include "tickets.hpp"

namespace tolvek {

// `TOLVEK_NODE_CONFIG_DIR` (when valid UTF-8, also when empty), else
// "$XDG_CONFIG_HOME/tolvek-node" (when not empty), else
// "$HOME/.config/tolvek-node" (also when HOME is empty), else none.
std::optional<std::filesystem::path> config_dir(const Environment& env = process_environment());

// "profile-{key name}.json" in the configuration folder.
std::expected<std::filesystem::path, ProfileError> profile_path(std::string_view key_name,
                                                                const Environment& env = process_environment());

// The machine profile. Every member none is the empty profile: not linked.
struct Profile {
    std::optional<std::string> node_id;
    std::optional<std::string> gateway_url;
    std::optional<u128> linked_at_ms;
    std::optional<Roles> roles;

    bool empty() const noexcept { return !node_id && !gateway_url && !linked_at_ms && !roles; }
    bool operator==(const Profile&) const = default;
};

template <>
struct json::record<Profile> {
    static constexpr std::string_view name = "Profile";
    static constexpr auto members = std::to_array<json::Member<Profile>>({
        json::field<&Profile::node_id>("node_id", json::Presence::Default),
        json::field<&Profile::gateway_url>("gateway_url", json::Presence::Default),
        json::field<&Profile::linked_at_ms>("linked_at_ms", json::Presence::Default),
        json::field<&Profile::roles>("roles", json::Presence::Default, json::NoneAs::Omitted),
    });
};

class ProfileStore {
public:
    virtual ~ProfileStore() = default;
    virtual std::expected<Profile, ProfileError> load() = 0;
    virtual std::expected<void, ProfileError> save(const Profile& profile) = 0;
};

// The profile kept in one file. A missing file is the empty profile; a file
// that cannot be read as a profile is reported damaged and left untouched.
// Saving replaces the file atomically (`write_state_file`).
class ProfileFile final : public ProfileStore {
public:
    explicit ProfileFile(std::filesystem::path path) : path_(std::move(path)) {}

    std::expected<Profile, ProfileError> load() override;
    std::expected<void, ProfileError> save(const Profile& profile) override;

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

// The pretty JSON text a profile is saved as.
std::string profile_json(const Profile& profile);

// ---- run lock -------------------------------------------------------------------

// "run-{node id}.lock" in the folder, every character of the node id other
// than an ASCII letter, digit or "-" replaced by "_".
std::filesystem::path run_lock_path(const std::filesystem::path& config_dir, std::string_view node_id);

// The held run lock: an exclusive flock on the open lock file, released when
// the file is closed (by `release`, by the destructor or when the process
// ends). The file itself is never removed.
class RunLock {
public:
    RunLock(std::filesystem::path path, int fd) noexcept : path_(std::move(path)), fd_(fd) {}
    RunLock(RunLock&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}
    RunLock& operator=(RunLock&& other) noexcept;
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;
    ~RunLock() { release(); }

    const std::filesystem::path& path() const noexcept { return path_; }
    bool held() const noexcept { return fd_ >= 0; }
    void release() noexcept;

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// Takes the run lock for the node id without waiting. Another holder (any
// other open file of the lock, in this process or another) gives
// `AlreadyRunning`; the lock file then keeps its content.
std::expected<RunLock, RunLockError> acquire_run_lock(const std::filesystem::path& config_dir, std::string_view node_id);

// A run body that owns the run lock: running it runs the inner body and then
// releases the lock; dropping it unrun releases the lock as well.
template <class Body>
class RunThenReleaseLock {
public:
    RunThenReleaseLock(RunLock lock, Body body) : lock_(std::move(lock)), body_(std::move(body)) {}

    template <class... Args>
    decltype(auto) operator()(Args&&... args) {
        struct Release {
            RunLock& lock;
            ~Release() { lock.release(); }
        } release{lock_};
        return std::invoke(body_, std::forward<Args>(args)...);
    }

    const RunLock& lock() const noexcept { return lock_; }

private:
    RunLock lock_;
    Body body_;
};

template <class Body>
RunThenReleaseLock<Body> run_then_release_lock(RunLock lock, Body body) {
    return RunThenReleaseLock<Body>(std::move(lock), std::move(body));
}

}  // namespace tolvek
