/*
 * Turns the command line into one action plus the minimized flag, and builds the text each
 * printing action needs. The reader only collects flags while it walks the arguments and picks the
 * action at the end, so their order matters only for which bad argument is reported. Nothing here
 * prints or exits; that is left to the caller.
 */
#include "program_options.hpp"

#include "autostart.hpp"

namespace tolvek::app {

ProgramOptions read_program_options(std::span<char* const> arguments) {
    ProgramOptions options;
    bool help = false;
    bool version = false;
    for (const char* argument : arguments) {
        // A null entry reads as an empty argument, which matches no option and is refused like any
        // other unknown one.
        const std::string_view text = argument ? argument : "";
        if (text == autostart_argument) {
            options.minimized = true;
        } else if (text == "--help") {
            help = true;
        } else if (text == "--version") {
            version = true;
        } else {
            // Returning here is what lets a refusal win: with "--help --x" the help flag is set
            // but never turned into an action.
            options.action = ProgramOptions::Action::refuse;
            options.refused = std::string(text);
            return options;
        }
    }
    if (help)
        options.action = ProgramOptions::Action::help;
    else if (version)
        options.action = ProgramOptions::Action::version;
    return options;
}

std::string program_usage_text() {
    return "Usage: tolvek-node [--minimized]\n"
           "       tolvek-node --help | --version\n"
           "\n"
           "Tolvek Node, the desktop node of the Tolvek compute network. It opens its\n"
           "window in the desktop session and keeps running in the tray when the\n"
           "window is closed; starting it again shows the window of the copy already\n"
           "running.\n"
           "\n"
           "Options:\n"
           "  --minimized  start with the window hidden (as the start-at-login entry\n"
           "               does); the tray opens it\n"
           "  --help       print this help and exit\n"
           "  --version    print the version and exit\n";
}

std::string program_version_text(std::string_view version) {
    return "tolvek-node " + std::string(version) + "\n";
}

std::string refused_argument_text(std::string_view argument) {
    // Control characters of the argument are shown as "?": the text goes to
    // a terminal.
    std::string shown;
    // The cast matters where char is signed: bytes of UTF-8 letters would be negative there,
    // compare below 0x20 and turn into "?".
    for (char c : argument) shown += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    return "tolvek-node: Command not understood · unknown argument \"" + shown +
           "\" · Run the command with --help (TN-1001)\n";
}

}  // namespace tolvek::app
