// The commands with which the page steers and watches the node and changes
// the app's own settings. Each body reads its arguments first, then hands
// over to the routine that owns the work.
#include <utility>

#include "bandwidth.hpp"
#include "command_bodies.hpp"
#include "desktop.hpp"
#include "event_log.hpp"
#include "json.hpp"
#include "node_control.hpp"
#include "profile.hpp"
#include "quit.hpp"
#include "runner.hpp"
#include "setup_commands.hpp"
#include "updater.hpp"

namespace tolvek::app {

namespace {

// The reply of a command that has nothing to report: JSON text, so the page can parse it like any
// other reply.
constexpr std::string_view null_reply = "null";

// Joins the routines that return nothing but a possible failure to the command interface: success
// becomes the JSON null, and the error text passes through unchanged.
CommandResult null_or(std::expected<void, std::string> done) {
    if (!done) return std::unexpected(std::move(done.error()));
    return std::string(null_reply);
}

std::string bool_json(bool value) { return value ? "true" : "false"; }

// The placeholder package identity of a package that only simulates work.
constexpr std::string_view simulated_sha256 = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

}  // namespace

CommandResult agent_start_command(const CommandArgs&, const AppHandle& app) {
    return null_or(start_node(*app.state));
}

// The reply carries what request_stop returned as a bare JSON boolean; a false is an ordinary
// answer, not a command error.
CommandResult agent_stop_command(const CommandArgs&, const AppHandle& app) {
    return bool_json(app.state->control().request_stop());
}

CommandResult agent_status_command(const CommandArgs&, const AppHandle& app) {
    return agent_status_json(app.state->control().status_snapshot());
}

// No end time is passed on, so a pause set here lasts until it is resumed, and it also clears the
// end time of a timed pause already running.
CommandResult agent_pause_command(const CommandArgs& args, const AppHandle& app) {
    auto paused = args.flag("paused");
    if (!paused) return std::unexpected(std::move(paused.error()));
    return null_or(set_paused(*app.state, *paused));
}

// Turns a length into an absolute end time: 30 minutes add 30 * 60000 = 1800000 ms to the current
// time. Zero minutes is accepted and gives an end equal to now. The pause always replaces the one
// before it, so a second call sets a new end and does not add to the old one.
CommandResult agent_pause_for_command(const CommandArgs& args, const AppHandle& app) {
    auto minutes = args.u32("minutes");
    if (!minutes) return std::unexpected(std::move(minutes.error()));
    // 128-bit arithmetic: no number of minutes can overflow it.
    u128 until = app.state->platform().now_ms() + u128{*minutes} * 60000u;
    return null_or(set_paused(*app.state, true, until));
}

CommandResult agent_events_command(const CommandArgs& args, const AppHandle& app) {
    auto after = args.u64("after");
    if (!after) return std::unexpected(std::move(after.error()));
    return event_lines_json(app.state->control().events_after(*after));
}

CommandResult agent_tasks_command(const CommandArgs& args, const AppHandle& app) {
    auto after = args.u64("after");
    if (!after) return std::unexpected(std::move(after.error()));
    return task_rows_json(app.state->control().task_rows_after(*after));
}

// Answers in one object what the page would otherwise fetch with several commands. All arguments
// are checked before the writer starts, so a bad one gives an error and never half an object. The
// parts are read one after another with no common lock here, so the events or tasks may already be
// newer than the status above them.
CommandResult agent_poll_command(const CommandArgs& args, const AppHandle& app) {
    auto events_after = args.u64("eventsAfter");
    if (!events_after) return std::unexpected(std::move(events_after.error()));
    auto tasks_after = args.u64("tasksAfter");
    if (!tasks_after) return std::unexpected(std::move(tasks_after.error()));
    auto with_update = args.optional_flag("update");
    if (!with_update) return std::unexpected(std::move(with_update.error()));
    const AgentControl& control = app.state->control();
    json::Writer w;
    w.begin_object();
    w.key("status");
    // The value is finished JSON and goes in as it is; written with w.string it would reach the
    // page as quoted text.
    w.raw_value(agent_status_json(control.status_snapshot()));
    w.key("events");
    w.raw_value(event_lines_json(control.events_after(*events_after)));
    // A build without the benchmark answers its text in place of the state,
    // as bench_status would.
    auto bench = bench_status_command(CommandArgs("bench_status", "{}"), app);
    w.key("bench");
    // A failing benchmark status must not fail the whole poll. The "bench" key is written either
    // way, and on failure the reply reads "bench":null,"bench_error":"...".
    if (bench) {
        w.raw_value(*bench);
    } else {
        w.null();
        w.key("bench_error");
        w.string(bench.error());
    }
    w.key("tasks");
    w.raw_value(task_rows_json(control.task_rows_after(*tasks_after)));
    // The update bar's status rides along when the page asks for it (every
    // few polls), as update_status would answer it.
    if (*with_update) {
        // A missing "update" key means the status was not included in this poll, while a null
        // means that there is no status to give; an error from the command also becomes null.
        w.key("update");
        w.raw_value(update_status_command(CommandArgs("update_status", "{}"), app).value_or(std::string(null_reply)));
    }
    w.end_object();
    return w.take();
}

CommandResult settings_get_command(const CommandArgs&, const AppHandle& app) {
    // The settings lock is held across the start-at-login query, as the
    // settings writers hold it across their write.
    return app.state->with_settings([&](DesktopSettings& settings) {
        // This value comes from the shell at each call and not from the stored settings.
        auto at_login = app.shell->start_at_login_enabled();
        json::Writer w;
        w.begin_object();
        w.key("start_on_open");
        w.boolean(settings.start_on_open);
        w.key("open_at_login");
        // A failed query is shown as off, so the other setting still reaches the page.
        w.boolean(at_login.value_or(false));
        w.end_object();
        return w.take();
    });
}

CommandResult settings_set_command(const CommandArgs& args, const AppHandle& app) {
    auto start_on_open = args.flag("startOnOpen");
    if (!start_on_open) return std::unexpected(std::move(start_on_open.error()));
    auto open_at_login = args.flag("openAtLogin");
    if (!open_at_login) return std::unexpected(std::move(open_at_login.error()));

    const AppPlatform& platform = app.state->platform();
    // The value in memory changes before the file is written. When the folder is missing or the
    // write fails, the command returns the error, but the new value stays in force for this
    // process.
    auto saved = app.state->with_settings([&](DesktopSettings& settings) -> std::expected<void, std::string> {
        settings.start_on_open = *start_on_open;
        auto path = desktop_settings_path(config_dir(platform.environment()));
        if (!path) return std::unexpected(message(path.error()));
        if (auto written = save_desktop_settings(settings, *path); !written)
            return std::unexpected(message(written.error()));
        return {};
    });
    // Start-at-login is touched only after the settings were saved, and with the settings lock
    // released. An error from the shell therefore leaves the new start_on_open value stored.
    if (!saved) return std::unexpected(std::move(saved.error()));
    return null_or(app.shell->set_start_at_login(*open_at_login));
}

CommandResult bandwidth_get_command(const CommandArgs&, const AppHandle&) {
    return json::to_compact(current_bandwidth_limits());
}

CommandResult bandwidth_set_command(const CommandArgs& args, const AppHandle& app) {
    auto download = args.optional_u32("downloadMbps");
    if (!download) return std::unexpected(std::move(download.error()));
    auto upload = args.optional_u32("uploadMbps");
    if (!upload) return std::unexpected(std::move(upload.error()));

    auto folder = config_dir(app.state->platform().environment());
    if (!folder) return std::unexpected(message(ProfileError{ProfileError::NoConfigDir{}}));
    // Both limits go over as one pair, so each call states the whole setting: a number the page
    // leaves out is not filled in here from the current limits.
    return null_or(set_bandwidth_limits(*folder / bandwidth_file_name, BandwidthLimits{*download, *upload}));
}

CommandResult packages_list_command(const CommandArgs&, const AppHandle&) {
    PackageRegistry registry = builtin_registry();
    json::Writer w;
    w.begin_array();
    for (const auto& package : registry.entries()) {
        // Left out of the list the page gets, before its identity is even asked for.
        if (package->id() == "T-ECHO@1") continue;
        std::optional<Package> identity = package->package();
        w.begin_object();
        w.key("task");
        w.string(package->id());
        w.key("package");
        if (identity) {
            w.begin_object();
            w.key("name");
            w.string(identity->name);
            w.key("version");
            w.string(identity->version);
            w.key("sha256");
            w.string(identity->sha256);
            w.end_object();
        } else {
            w.null();
        }
        w.key("simulated");
        // A package without an identity is reported as not simulated; the test for it comes first,
        // since the hash can only be read when there is one.
        w.boolean(identity && identity->sha256 == simulated_sha256);
        w.end_object();
    }
    w.end_array();
    return w.take();
}

// The target is a page key that open_link looks up, not an address, so the page can't have an
// arbitrary URL opened through this command.
CommandResult open_app_command(const CommandArgs& args, const AppHandle& app) {
    auto target = args.text("target");
    if (!target) return std::unexpected(std::move(target.error()));
    return null_or(open_link(app.state->platform(), *target));
}

CommandResult app_quit_command(const CommandArgs&, const AppHandle& app) {
    // The null reply says only that the quit was handed over, not that it has finished.
    spawn_quit_thread(app);
    return std::string(null_reply);
}

CommandResult update_status_command(const CommandArgs&, const AppHandle& app) {
    // Either level may be absent, and both cases answer null instead of an error, which agent_poll
    // passes on as its "update" value.
    if (!app.update || !app.update->updater) return std::string(null_reply);
    return update_status_json(app.update->updater->status());
}

// The flag is raised also when updates are off; nothing reads it then.
CommandResult update_check_now_command(const CommandArgs&, const AppHandle& app) {
    if (app.update) app.update->request_check();
    return std::string(null_reply);
}

}  // namespace tolvek::app
