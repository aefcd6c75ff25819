// Where a running program's executable lies, as the kernel shows it in
// /proc/<pid>/exe.
//
// Nothing here keeps state. A process that made itself not dumpable (this
// program does, to keep its keys to itself) hides its executable from other
// users' processes and from plain users altogether: that reads as none.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek::app {

// The path of the executable of process `pid` (a process number, or "self"),
// without the " (deleted)" the kernel adds once the file was replaced (an
// update installed while it runs). None when the kernel does not show it.
std::optional<std::string> executable_of(std::string_view pid);

// The running program's executable: `executable_of("self")`.
std::optional<std::filesystem::path> current_program_path();

}  // namespace tolvek::app
