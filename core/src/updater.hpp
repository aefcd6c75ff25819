// The node's self-updater: how this copy was installed, the update state
// shown to the user, the pinned release key, the channel and the running
// version; whether a release check is due, and the release check itself.
//
// The `Updater` never acts on its own. The update thread drives it, the
// update commands read its status, the download and the install read and
// write the fields behind its one lock. That lock is only ever held for a
// few field reads or writes, never across network, file or signature work;
// a thread that failed while holding it leaves it usable (std::mutex has no
// poisoning).
//
// Time enters through the callers: `check_due` takes a monotonic instant,
// `begin_check` a monotonic instant and the wall clock in unix milliseconds.
//
// `fetch_latest_release` sends one unsigned GET to
// "{gateway}/v1/node-gateway/releases/latest?platform={channel}" and fails
// with:
//   Other (URL policy)  the gateway text refused by the URL policy; nothing sent
//   Unreachable         no reply (the client's text), or a body that could not be read
//   Http                a reply of status 400 or above, with the problem's code
//   TooLarge(65536)     a body longer than 65536 bytes
//   Unreadable          a body that is not a release record
// Redirects are followed only where the URL policy allows, hop by hop.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "errors.hpp"
#include "http.hpp"
#include "install_env.hpp"
#include "install_plan.hpp"
#include "json.hpp"
#include "release_info.hpp"

namespace tolvek {

// The running version.
inline constexpr std::string_view program_version = TOLVEK_VERSION;

struct DownloadLimits {
    std::uint64_t max_bytes = installer_max_bytes;  // largest installer accepted
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds io_timeout{30'000};       // longest silence while reading or writing
    std::chrono::milliseconds max_duration{7'200'000};  // longest one download may take
};

struct UpdateState {
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    struct Checking {
        bool operator==(const Checking&) const = default;
    };
    struct Downloading {
        std::string version;
        bool required = false;
        std::uint64_t done = 0;
        std::optional<std::uint64_t> total;
        bool operator==(const Downloading&) const = default;
    };
    struct Ready {
        std::string version;
        bool required = false;
        std::optional<std::string> notes;
        std::optional<std::string> manual_hint;  // the user must install it by hand
        bool asks_password = false;              // installing shows the system password prompt
        bool operator==(const Ready&) const = default;
    };
    struct Installing {
        std::string version;
        bool operator==(const Installing&) const = default;
    };
    struct Failed {
        std::string message;
        std::string code;
        bool required = false;
        bool operator==(const Failed&) const = default;
    };

    std::variant<Idle, Checking, Downloading, Ready, Installing, Failed> value;
    bool operator==(const UpdateState&) const = default;
};

// A downloaded and verified installer waiting to be installed.
struct ReadyUpdate {
    std::filesystem::path installer;
    std::string version;
    InstallPlan plan;
    bool required = false;
};

struct UpdateStatus {
    std::string current_version;
    std::optional<u128> checked_at_ms;
    UpdateState state;
    // In the Ready state: the prepared update's plan can install it (not
    // `Manual`), so the user may ask for it, also after a failed attempt
    // whose text is the hint.
    bool can_install = false;
};

// {"current_version":…,"checked_at_ms":…,"state":"<tag>", then the variant's
// fields at the same level, the Ready state's followed by "can_install"};
// "null" for a copy without an updater.
void write_update_status(json::Writer& writer, const UpdateStatus& status);
std::string update_status_json(const std::optional<UpdateStatus>& status);

class Updater {
public:
    using Clock = std::chrono::steady_clock;

    // The fields behind the lock.
    struct Locked {
        std::optional<u128> checked_at_ms;      // wall clock when the last check began
        UpdateState state;                      // Idle
        std::optional<Clock::time_point> last_check;
        std::optional<ReadyUpdate> prepared;
        bool last_check_ok = true;
        bool busy = false;                      // a check is running
    };

    Updater(std::filesystem::path updates_dir, std::string release_key, std::string channel, std::string version,
            InstallEnv env);
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Due unless busy, Ready or Installing: at once before the first check;
    // 21600 s after a good check, 900 s after a failed one; 300 s after
    // either when the hint (the gateway requires an update) is set.
    bool check_due(Clock::time_point now, bool update_required_hint) const;

    UpdateStatus status() const;

    // Runs `f` on the locked fields and gives back its result.
    template <class F>
    decltype(auto) with_lock(F&& f) {
        std::lock_guard guard(mutex_);
        return std::forward<F>(f)(locked_);
    }
    template <class F>
    decltype(auto) with_lock(F&& f) const {
        std::lock_guard guard(mutex_);
        return std::forward<F>(f)(static_cast<const Locked&>(locked_));
    }

    // A check begins: busy, last check and checked_at_ms set together.
    void begin_check(Clock::time_point now, u128 now_unix_ms);
    // A check ends: not busy, and whether it ended without an error.
    void end_check(bool ok);

    // Removes the regular files of the updates folder named as installers of
    // the channel or their "{}.minisig", except this installer, its
    // "{}.minisig" and names ending in ".part"; nothing else the folder
    // holds is touched. The folder is opened as `open_updates_dir` opens it
    // (never through a link, only the user's own) and pruned through that
    // descriptor. Never fails.
    void prune_updates_dir(const std::filesystem::path& installer) const;

    // Installs the prepared update: verifies the installer on disk again
    // against the pinned key, the version and the channel, then runs its
    // plan (an AppImage or Debian plan verifies the very bytes it installs,
    // as it reads them). True: restart; false: an installer program was started, exit.
    //   nothing prepared: Install("no update is ready"), the state unchanged;
    //   verification fails: the installer is deleted, the prepared update
    //     forgotten, the last check cleared (a check is due), state Failed;
    //   the plan fails: state Ready with the failure as manual hint; a
    //     Debian plan becomes a manual one, so it never prompts twice.
    // Success leaves the state Installing. No lock is held while verifying
    // or while the plan runs.
    std::expected<bool, InstallError> install();

    const InstallEnv& install_env() const noexcept { return env_; }
    const DownloadLimits& limits() const noexcept { return limits_; }
    const std::filesystem::path& updates_dir() const noexcept { return updates_dir_; }
    const std::string& release_key() const noexcept { return release_key_; }
    const std::string& channel() const noexcept { return channel_; }
    const std::string& version() const noexcept { return version_; }

private:
    InstallEnv env_;
    mutable std::mutex mutex_;
    Locked locked_;
    DownloadLimits limits_;
    std::filesystem::path updates_dir_;
    std::string release_key_;
    std::string channel_;
    std::string version_;
};

// The HTTP agent of the release check and the signature download: the
// node's user agent, 60 s for each whole exchange, redirects only where the
// URL policy allows.
http::Client release_agent();

// At most `limit` bytes of a body: TooLarge(limit) past it, Unreachable
// ("could not read the response: {}") when reading fails.
std::expected<std::string, UpdateError> read_text_capped(http::BodyReader& body, std::uint64_t limit);

inline constexpr std::uint64_t release_reply_cap = 65536;

std::expected<ReleaseInfo, UpdateError> fetch_latest_release(std::string_view gateway, std::string_view channel,
                                                             const std::optional<std::string>& node_id);
std::expected<ReleaseInfo, UpdateError> fetch_latest_release(const http::Client& agent, std::string_view gateway,
                                                             std::string_view channel,
                                                             const std::optional<std::string>& node_id);

}  // namespace tolvek
