// The update thread's passes, the release check it runs and how the
// outcome is recorded.
#include "update_worker.hpp"

#include <sys/stat.h>

#include <system_error>
#include <thread>
#include <variant>

#include "gateway.hpp"
#include "install_plan.hpp"
#include "release_download.hpp"
#include "thread_name.hpp"
#include "update_errors.hpp"
#include "versions.hpp"

namespace tolvek::app {

namespace fs = std::filesystem;

// Three time sources with separate uses: the updater's clock for the schedule and progress
// intervals, Unix milliseconds for the recorded time of a check, and a sleep for the waits between
// passes.
UpdateWorkerClock UpdateWorkerClock::system() {
    return UpdateWorkerClock{
        [] { return Updater::Clock::now(); },
        [] { return now_unix_ms(); },
        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
    };
}

// The interval counts from construction, so the first progress report is held back until one
// interval has passed. last_ is set by calling now_, so now_ must be declared before it in the
// class.
DownloadProgressReport::DownloadProgressReport(Updater& updater, std::function<Updater::Clock::time_point()> now)
    : updater_(updater), now_(std::move(now)), last_(now_()) {}

void DownloadProgressReport::operator()(std::uint64_t done, std::optional<std::uint64_t> total) {
    auto now = now_();
    // The final report skips the interval: with a total of 100, 99 arriving too early is dropped
    // but 100 goes through. Without a known total nothing counts as final.
    bool finished = total && done == *total;
    if (now - last_ < interval && !finished) return;
    last_ = now_();
    updater_.with_lock([&](Updater::Locked& locked) {
        // The numbers are written only while the state is still Downloading, so a late report
        // cannot overwrite another state.
        if (auto* downloading = std::get_if<UpdateState::Downloading>(&locked.state.value)) {
            downloading->done = done;
            downloading->total = total;
        }
    });
}

// The query and fragment are cut off before the last slash is sought, since they may contain
// slashes too: "files/app.deb?k=a/b" becomes "files/app.deb", then "app.deb". A URL without a
// slash is returned whole, and one ending in a slash gives an empty name.
std::string installer_file_name(std::string_view download_url) {
    std::string_view url = download_url.substr(0, download_url.find_first_of("?#"));
    std::size_t slash = url.rfind('/');
    return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

namespace {

// Deb and Manual plans are left out, so the update thread does not start them by itself. A Deb
// plan can still be installed through update_restart, which refuses only Manual.
bool self_installing_plan(const InstallPlan& plan) {
    return std::holds_alternative<InstallPlan::Run>(plan.value) ||
           std::holds_alternative<InstallPlan::AppImage>(plan.value) ||
           std::holds_alternative<InstallPlan::AppBundle>(plan.value);
}

// All three must hold: a node that runs nothing and has an empty queue but two results still
// pending is not idle, and is not stopped for an update.
bool node_idle(const AgentStatus& status) {
    return !status.live.running && status.live.queued == 0 && status.live.pending_results == 0;
}

}  // namespace

UpdateWorker::UpdateWorker(UpdateApp app, std::shared_ptr<Updater> updater, UpdateWorkerClock clock)
    : app_(std::move(app)), updater_(std::move(updater)), clock_(std::move(clock)) {}

UpdateWorker::Pass UpdateWorker::pass() {
    Pass done;
    // 1: the agent's status, once, at the start.
    AgentStatus status = app_.agent->status_snapshot();
    // This code does not force a check; it is passed to check_due, which weighs it with the
    // schedule.
    bool hint = status.error_code == "TN-2005";
    bool idle = node_idle(status);

    // 2: a request counts once; otherwise the schedule.
    bool requested = app_.ctl->take_check_request();
    // A request skips the schedule. It was already taken above, so it is used up even if the check
    // cannot begin because another check or an install is running.
    if (requested || updater_->check_due(clock_.now(), hint)) {
        // 3-4: where the check goes.
        ReleaseTarget target = app_.hooks->release_target();
        // 5: begin, unless a check or an install is running.
        bool begun = updater_->with_lock([&](Updater::Locked& locked) {
            // Testing and setting busy under one lock keeps two checks from beginning together.
            if (locked.busy || std::holds_alternative<UpdateState::Installing>(locked.state.value)) return false;
            locked.busy = true;
            // The times are set as the check begins, so a check that later fails has them too. An
            // update that is already Ready stays shown meanwhile.
            locked.last_check = clock_.now();
            locked.checked_at_ms = clock_.unix_ms();
            if (!std::holds_alternative<UpdateState::Ready>(locked.state.value))
                locked.state = UpdateState{UpdateState::Checking{}};
            return true;
        });
        // 6: check and record.
        if (begun) {
            // A check that has begun must be recorded, whatever its outcome: record is what lowers
            // busy, and without it later passes could not begin another.
            record(check(target));
            done.checked = true;
        }
    }

    // 7: install by itself: a required update that needs nobody, the node
    // idle at the start of the pass, and not one whose install failed before.
    bool install = idle && updater_->with_lock([&](const Updater::Locked& locked) {
        // The held-update mutex is taken here inside the updater's lock. Code holding that mutex
        // must therefore not ask for the updater's lock, or the two could deadlock.
        return locked.prepared && locked.prepared->required && self_installing_plan(locked.prepared->plan) &&
               !app_.ctl->self_install_held(*locked.prepared);
    });
    if (install) {
        // Called after the lock is released, because the install takes the same lock itself.
        install_ready_update(app_, updater_);
        // Means that an install was tried; it may have failed, or returned at once because another
        // was under way.
        done.self_installed = true;
    }
    return done;
}

// Does its network and disk work outside the updater's lock, which it takes just for short reads
// and state changes. There are three results: an outcome without an update when there is nothing
// to install, an outcome with a prepared one, or a failure that also says whether the update was
// required. Clearing busy and storing the result are left to record.
std::expected<UpdateWorker::CheckOutcome, UpdateWorker::CheckFailure> UpdateWorker::check(const ReleaseTarget& target) {
    Updater& updater = *updater_;
    auto fail = [](UpdateError error, bool required) {
        return std::unexpected(CheckFailure{std::move(error), required});
    };

    // a
    auto release = fetch_latest_release(target.gateway, updater.channel(), target.node_id);
    // Whether the update is required is not known until the release has been read, so this failure
    // says false.
    if (!release) return fail(std::move(release.error()), false);

    // b
    bool required = !version_at_least(updater.version(), release->minimum);
    // Running 1.4 with a minimum of 1.2 and a latest of 1.4 stops here with nothing to do. With a
    // minimum of 1.5 the update is required, and the latest version is not compared.
    if (!required && !is_newer_version(release->latest, updater.version())) return CheckOutcome{};

    // c: the same version again downloads nothing.
    auto again = updater.with_lock([&](const Updater::Locked& locked) -> std::optional<ReadyUpdate> {
        if (!locked.prepared || locked.prepared->version != release->latest) return std::nullopt;
        ReadyUpdate ready = *locked.prepared;
        // Required can be raised but not taken back: an update prepared as required stays so even
        // if the new answer no longer demands it.
        ready.required = required || ready.required;
        return ready;
    });
    // The installer and plan are reused, while the notes come from the release just fetched.
    if (again) return CheckOutcome{std::move(again), release->notes};

    // d
    std::string file_name = installer_file_name(release->download_url);
    // Decided from the file name alone, before the updates folder is opened or anything is
    // downloaded.
    auto kind = installer_kind(file_name, updater.channel());
    if (!kind)
        return fail(UpdateError{UpdateError::Unreadable{file_name + " is not an installer for " + updater.channel()}},
                    required);

    // e
    if (auto folder = open_updates_dir(updater.updates_dir()); !folder)
        return fail(UpdateError{UpdateError::WriteFailed{io_error_text(folder.error())}}, required);

    // f
    updater.with_lock([&](Updater::Locked& locked) {
        // Must come before the download, since progress is written only into a Downloading state.
        // It also replaces a Ready state left by an older prepared update.
        locked.state = UpdateState{UpdateState::Downloading{release->latest, required, 0, release->size_bytes}};
    });

    // g
    DownloadProgressReport report(updater, clock_.now);
    auto installer = download_release(*release, updater.updates_dir(), updater.release_key(), updater.version(),
                                      updater.channel(), updater.limits(),
                                      [&report](std::uint64_t done, std::optional<std::uint64_t> total) {
                                          // The callback refers to the one report object, so
                                          // copies of the callback still share its last report
                                          // time.
                                          report(done, total);
                                      });
    if (!installer) return fail(std::move(installer.error()), required);

    // h-j
    updater.prune_updates_dir(*installer);
    InstallPlan plan = plan_install(*kind, *installer, updater.install_env());
    return CheckOutcome{ReadyUpdate{*installer, release->latest, std::move(plan), required}, release->notes};
}

// Everything changes under one lock, so a reader cannot see busy lowered while the state still
// belongs to the running check.
void UpdateWorker::record(const std::expected<CheckOutcome, CheckFailure>& outcome) {
    updater_->with_lock([&](Updater::Locked& locked) {
        locked.busy = false;
        locked.last_check_ok = outcome.has_value();
        // Read before the state is changed. It is false once the check has moved on to
        // Downloading, even if an older update was Ready before that.
        bool ready = std::holds_alternative<UpdateState::Ready>(locked.state.value);
        if (!outcome) {
            // A failed check leaves a Ready update on show. If the failure came during or after
            // the download, the state becomes Failed, but the older prepared update is not
            // cleared.
            if (!ready)
                locked.state = UpdateState{UpdateState::Failed{message(outcome.error().error),
                                                               update_error_code(outcome.error().error),
                                                               outcome.error().required}};
            return;
        }
        if (!outcome->ready) {
            // Nothing newer was found, so Checking goes back to Idle, while a Ready update stays.
            if (!ready) locked.state = UpdateState{UpdateState::Idle{}};
            return;
        }
        const ReadyUpdate& update = *outcome->ready;
        const auto* manual = std::get_if<InstallPlan::Manual>(&update.plan.value);
        locked.state = UpdateState{UpdateState::Ready{
            update.version, update.required, outcome->notes,
            manual ? std::optional<std::string>(manual->hint) : std::nullopt,
            std::holds_alternative<InstallPlan::Deb>(update.plan.value)}};
        // Stored together with the Ready state. Both the thread's own install and update_restart
        // decide by this field, not by the state.
        locked.prepared = update;
    });
}

bool UpdateWorker::wait_slice() {
    // The flag is looked at but not cleared. The next pass takes it; clearing it here would lose
    // the request and leave that pass to the schedule.
    if (app_.ctl->check_now.load()) return true;
    clock_.sleep(slice);
    return false;
}

// Sleeping in slices bounds the delay of a request: one made during a sleep is noticed when that
// slice ends, or by the next pass after the last slice.
void UpdateWorker::wait() {
    for (int i = 0; i < wait_slices; ++i)
        if (wait_slice()) return;
}

// Does not return. The first pass runs at once, without waiting, and the detached thread ends with
// the process.
void UpdateWorker::run() {
    for (;;) {
        pass();
        wait();
    }
}

// The worker is built inside the thread and owns the shared pointers moved into it, so the caller
// need not keep anything.
bool start_update_thread(UpdateApp app, std::shared_ptr<Updater> updater) {
    try {
        std::thread([app = std::move(app), updater = std::move(updater)]() mutable {
            set_current_thread_name("tolvek-update");
            UpdateWorker(std::move(app), std::move(updater)).run();
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// The key is set by a macro at build time. create_update_ctl takes its key as a parameter and does
// not read this one itself.
std::string_view pinned_release_key() noexcept { return TOLVEK_RELEASE_PUBLIC_KEY; }

std::shared_ptr<UpdateCtl> create_update_ctl(const InstallEnv& env,
                                             const std::expected<fs::path, ProfileError>& updates_dir,
                                             std::string release_key,
                                             const std::function<void(std::string_view)>& log_event) {
    // Without a folder there is still a controller, just one with no updater, so commands can
    // answer that updates are unavailable instead of meeting a null pointer.
    if (!updates_dir) {
        log_event("Updates are off \u00b7 " + message(updates_dir.error()));
        return std::make_shared<UpdateCtl>();
    }
    return std::make_shared<UpdateCtl>(
        std::make_shared<Updater>(*updates_dir, std::move(release_key), update_channel(env), std::string(program_version), env));
}

}  // namespace tolvek::app
