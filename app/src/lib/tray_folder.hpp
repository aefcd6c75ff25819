// The private folder the tray's icon files live in.
//
// The indicator names its icons by file, so the program writes them into a
// folder of its own: "tolvek-tray-{pid}-" and six random characters, made
// with mode 0700 under XDG_RUNTIME_DIR (when that is an absolute folder
// owned by this user), else under the temporary folder. The program ends
// without cleaning up, so each start first removes the folders of that form
// that belong to this user and whose process is gone; a folder of a live
// process, anything that is not a plain folder (a link included) and
// anything of another user are left alone.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include <sys/types.h>

namespace tolvek::app {

// Where the folder is made, from the value of XDG_RUNTIME_DIR (null: unset).
std::filesystem::path tray_folder_base(const char* runtime_dir);

// Whether a process of that id runs.
using ProcessAlive = std::function<bool(pid_t)>;
bool process_alive(pid_t pid);

// Removes the folders left by ended processes, then makes a new one; the
// reason when it cannot be made.
std::expected<std::filesystem::path, std::string> make_tray_folder(const std::filesystem::path& base,
                                                                   const ProcessAlive& alive = process_alive);

}  // namespace tolvek::app
