#include "command_bodies.hpp"

namespace tolvek::app {

CommandResult agent_start_command(const CommandArgs& args, const AppHandle& app) { return unavailable_command(args, app); }
CommandResult agent_stop_command(const CommandArgs& args, const AppHandle& app) { return unavailable_command(args, app); }
CommandResult agent_status_command(const CommandArgs& args, const AppHandle& app) { return unavailable_command(args, app); }
CommandResult agent_pause_command(const CommandArgs& args, const AppHandle& app) {
    auto paused = args.flag("paused");
    if (!paused) return std::unexpected(paused.error());
    return unavailable_command(args, app);
}
CommandResult agent_pause_for_command(const CommandArgs& args, const AppHandle& app) {
    auto minutes = args.u32("minutes");
    if (!minutes) return std::unexpected(minutes.error());
    return unavailable_command(args, app);
}
CommandResult agent_events_command(const CommandArgs& args, const AppHandle& app) {
    auto after = args.u64("after");
    if (!after) return std::unexpected(after.error());
    return unavailable_command(args, app);
}
CommandResult agent_tasks_command(const CommandArgs& args, const AppHandle& app) {
    auto after = args.u64("after");
    if (!after) return std::unexpected(after.error());
    return unavailable_command(args, app);
}
CommandResult settings_get_command(const CommandArgs& args, const AppHandle& app) { return unavailable_command(args, app); }
CommandResult settings_set_command(const CommandArgs& args, const AppHandle& app) {
    auto start_on_open = args.flag("startOnOpen");
    if (!start_on_open) return std::unexpected(start_on_open.error());
    auto open_at_login = args.flag("openAtLogin");
    if (!open_at_login) return std::unexpected(open_at_login.error());
    return unavailable_command(args, app);
}
CommandResult bandwidth_get_command(const CommandArgs& args, const AppHandle& app) { return unavailable_command(args, app); }
CommandResult bandwidth_set_command(const CommandArgs& args, const AppHandle& app) {
    auto download = args.optional_u32("downloadMbps");
    if (!download) return std::unexpected(download.error());
    auto upload = args.optional_u32("uploadMbps");
    if (!upload) return std::unexpected(upload.error());
    return unavailable_command(args, app);
}
CommandResult packages_list_command(const CommandArgs& args, const AppHandle& app) { return unavailable_command(args, app); }
CommandResult open_app_command(const CommandArgs& args, const AppHandle& app) {
    auto target = args.text("target");
    if (!target) return std::unexpected(target.error());
    return unavailable_command(args, app);
}
CommandResult app_quit_command(const CommandArgs& args, const AppHandle& app) { return unavailable_command(args, app); }
CommandResult update_status_command(const CommandArgs& args, const AppHandle& app) { return unavailable_command(args, app); }
CommandResult update_check_now_command(const CommandArgs& args, const AppHandle& app) {
    return unavailable_command(args, app);
}

}  // namespace tolvek::app
