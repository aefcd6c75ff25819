// The program's own command line, read before anything else starts (no
// display, no settings, no threads): "--minimized" (start with the window
// hidden, as the start-at-login entry does), "--help" and "--version". Any
// other argument is refused: the program prints why and the way to the help
// on standard error and ends with status 2, having done nothing.
//
// The texts are fixed here; the manual page (app/packaging/tolvek-node.1)
// lists the same options.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tolvek::app {

struct ProgramOptions {
    enum class Action { run, help, version, refuse };
    Action action = Action::run;
    bool minimized = false;
    std::string refused;  // the first argument not understood (Action::refuse)
};

// Reads the arguments after the program's name. An argument not understood
// wins over "--help", which wins over "--version".
ProgramOptions read_program_options(std::span<char* const> arguments);

// The texts the program prints for "--help", "--version" and a refused
// argument, each ending with a line break.
std::string program_usage_text();
std::string program_version_text(std::string_view version);
std::string refused_argument_text(std::string_view argument);

// Exit status after an argument not understood.
inline constexpr int refused_arguments_status = 2;

}  // namespace tolvek::app
