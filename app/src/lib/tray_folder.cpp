/*
 * Chooses a base folder, clears out what ended processes left there and creates a fresh folder for
 * this one. The process id written into each folder's name links the steps: a later start reads it
 * back to learn whether the owner still runs. Failures while sweeping are ignored; only failing to
 * make the new folder is reported.
 */
#include "tray_folder.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace tolvek::app {

namespace {

constexpr std::string_view prefix = "tolvek-tray-";

// The process id in "tolvek-tray-{pid}-…", 0 when the name has another form.
pid_t owner_pid(std::string_view name) {
    if (!name.starts_with(prefix)) return 0;
    name.remove_prefix(prefix.size());
    auto dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0) return 0;
    pid_t pid = 0;
    // The number must fill the whole stretch up to the dash: "tolvek-tray-412-Ab3xYz" gives 412,
    // while "tolvek-tray-4x-Ab3xYz" gives 0 and is left alone.
    auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
    if (ec != std::errc{} || end != name.data() + dash || pid <= 0) return 0;
    return pid;
}

void sweep(const std::filesystem::path& base, const ProcessAlive& alive) {
    std::error_code ec;
    std::filesystem::directory_iterator it(base, ec), end;
    // A base that cannot be opened skips the loop, and an error while stepping on ends it.
    for (; !ec && it != end; it.increment(ec)) {
        pid_t pid = owner_pid(it->path().filename().native());
        if (pid == 0 || alive(pid)) continue;
        struct stat st {};
        // lstat looks at the entry itself, so a link to a folder does not count as a folder.
        if (lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
        std::error_code ignored;
        std::filesystem::remove_all(it->path(), ignored);  // never follows links inside
    }
}

}  // namespace

std::filesystem::path tray_folder_base(const char* runtime_dir) {
    if (runtime_dir && runtime_dir[0] == '/') {
        struct stat st {};
        if (stat(runtime_dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()) return runtime_dir;
    }
    const char* tmp = std::getenv("TMPDIR");
    return tmp && tmp[0] == '/' ? tmp : "/tmp";
}

// Signal 0 delivers nothing and only checks the target; EPERM means the process exists but belongs
// to someone this user may not signal.
bool process_alive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

std::expected<std::filesystem::path, std::string> make_tray_folder(const std::filesystem::path& base,
                                                                   const ProcessAlive& alive) {
    sweep(base, alive);
    std::string pattern = (base / (std::string(prefix) + std::to_string(getpid()) + "-XXXXXX")).native();
    // mkdtemp writes the random characters over the X's in place, so afterwards the string holds
    // the real path.
    if (!mkdtemp(pattern.data()))  // mode 0700
        return std::unexpected("cannot make the tray icon folder in " + base.native() + ": " + std::strerror(errno));
    return std::filesystem::path(pattern);
}

}  // namespace tolvek::app
