#include "command_bodies.hpp"

namespace tolvek::app {

CommandResult machine_command(const CommandArgs& args, const AppHandle& app) { return unavailable_command(args, app); }
CommandResult node_identity_command(const CommandArgs& args, const AppHandle& app) {
    return unavailable_command(args, app);
}
CommandResult link_with_code_command(const CommandArgs& args, const AppHandle& app) {
    auto code = args.text("code");
    if (!code) return std::unexpected(code.error());
    auto provider = args.flag("provider");
    if (!provider) return std::unexpected(provider.error());
    auto checker = args.flag("checker");
    if (!checker) return std::unexpected(checker.error());
    return unavailable_command(args, app);
}
CommandResult link_poll_command(const CommandArgs& args, const AppHandle& app) {
    auto link_id = args.text("linkId");
    if (!link_id) return std::unexpected(link_id.error());
    return unavailable_command(args, app);
}

}  // namespace tolvek::app
