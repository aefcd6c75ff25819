// The update thread "tolvek-update": checks for a release on the updater's
// schedule or when update_check_now asks, downloads and prepares a newer
// one, and installs a required update by itself when the node is idle and
// the install needs nobody.
//
// The thread's loop is split so tests drive it directly: `pass` is one pass
// (read the agent's status, check when due or asked, install by itself when
// allowed) and `wait_slice` one second of the wait between passes; `run`
// repeats a pass and up to 30 slices for ever. A request to check is seen
// within one slice.
//
// The thread writes no event-log lines; its outcomes show only in the
// update state. A failed check ends as the Failed state (or leaves Ready
// alone) and is not retried inside a pass; the updater's schedule gives the
// next one.
//
// Time enters through `UpdateWorkerClock`: the monotonic instant of the
// schedule and of progress throttling, the wall clock of `checked_at_ms`, and
// the wait's one-second sleep.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors.hpp"
#include "install_env.hpp"
#include "update_ctl.hpp"
#include "updater.hpp"

namespace tolvek::app {

struct UpdateWorkerClock {
    std::function<Updater::Clock::time_point()> now;  // monotonic
    std::function<u128()> unix_ms;                    // wall clock, 0 before 1970
    std::function<void(std::chrono::milliseconds)> sleep;

    static UpdateWorkerClock system();
};

// The download's progress callback: passes progress on to a Downloading
// state at most every 250 ms, and always when the total is reached, so the
// updater's lock is not taken for every chunk.
class DownloadProgressReport {
public:
    static constexpr std::chrono::milliseconds interval{250};

    DownloadProgressReport(Updater& updater, std::function<Updater::Clock::time_point()> now);
    void operator()(std::uint64_t done, std::optional<std::uint64_t> total);

private:
    Updater& updater_;
    std::function<Updater::Clock::time_point()> now_;
    Updater::Clock::time_point last_;
};

// The installer's file name in a download URL: the URL cut at its first "?"
// or "#", then what follows the last "/" (all of it when there is none).
std::string installer_file_name(std::string_view download_url);

class UpdateWorker {
public:
    // What one pass did.
    struct Pass {
        bool checked = false;         // a release check ran
        bool self_installed = false;  // `install_ready_update` was called by itself
    };

    static constexpr int wait_slices = 30;
    static constexpr std::chrono::milliseconds slice{1000};

    UpdateWorker(UpdateApp app, std::shared_ptr<Updater> updater, UpdateWorkerClock clock = UpdateWorkerClock::system());

    Pass pass();
    // One slice of the wait: true at once when a check is requested (the
    // flag is left set for the next pass), else sleeps one slice; false.
    bool wait_slice();
    // Up to 30 slices, ending early on a request.
    void wait();
    [[noreturn]] void run();

private:
    // The check (without the record): the prepared update it gives, nothing
    // to do (none), or the error with the required value known then.
    struct CheckFailure {
        UpdateError error;
        bool required = false;
    };
    struct CheckOutcome {
        std::optional<ReadyUpdate> ready;
        std::optional<std::string> notes;
    };
    std::expected<CheckOutcome, CheckFailure> check(const ReleaseTarget& target);
    void record(const std::expected<CheckOutcome, CheckFailure>& outcome);

    UpdateApp app_;
    std::shared_ptr<Updater> updater_;
    UpdateWorkerClock clock_;
};

// Starts the detached thread "tolvek-update" running the loop for ever.
// False when the thread cannot be started (nothing is logged).
bool start_update_thread(UpdateApp app, std::shared_ptr<Updater> updater);

// The release-signing key built into the program (TOLVEK_RELEASE_PUBLIC_KEY):
// 56 Base64 characters, or empty in a development build, whose downloads
// then fail as signed by a key that is not pinned.
std::string_view pinned_release_key() noexcept;

// The controller as the setup step creates it: the `Updater` over the
// updates folder (with the channel that fits `env`), or none when the folder
// could not be created, which is logged as "Updates are off · {}".
std::shared_ptr<UpdateCtl> create_update_ctl(const InstallEnv& env,
                                             const std::expected<std::filesystem::path, ProfileError>& updates_dir,
                                             std::string release_key,
                                             const std::function<void(std::string_view)>& log_event);

}  // namespace tolvek::app
