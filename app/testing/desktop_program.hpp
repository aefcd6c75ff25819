// Driving the real desktop program from outside, for its tests and
// benchmarks: start it with its own home folder and variables, wait for its
// exit, find its main window (the X window with the role "main") and measure
// it with xdotool and xwininfo, ask the session bus whether an instance is
// registered, and tell a painted page from a blank one. Needs a private X
// server (display.hpp) and session bus in the calling process's environment;
// GTK initialised for the screenshots.
#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include "support/private_bus.hpp"

namespace tolvek::app::testing {

using namespace std::chrono_literals;

inline constexpr std::string_view desktop_app_id = "network.tolvek.Node";

// Polls `done` until it holds or the deadline passes.
template <class F>
inline bool wait_for(F&& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

inline std::string run(const std::vector<std::string>& argv) { return tolvek::test::run_program(argv, {}, 20).out; }

struct WindowInfo {
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
};

inline std::optional<WindowInfo> window_info(const std::string& id) {
    const std::string out = run({"xwininfo", "-id", id});
    if (out.find("Map State:") == std::string::npos) return std::nullopt;
    auto number_after = [&out](const std::string& label) {
        auto at = out.find(label);
        return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + label.size());
    };
    WindowInfo info;
    info.x = number_after("Absolute upper-left X:");
    info.y = number_after("Absolute upper-left Y:");
    info.width = number_after("Width:");
    info.height = number_after("Height:");
    info.viewable = out.find("Map State: IsViewable") != std::string::npos;
    return info;
}

// Waits until the window is mapped and viewable; its geometry then, none
// when it did not come up within `limit`.
inline std::optional<WindowInfo> wait_viewable(const std::string& id, std::chrono::milliseconds limit = 60s) {
    std::optional<WindowInfo> info;
    wait_for(
        [&] {
            info = window_info(id);
            return info && info->viewable;
        },
        limit);
    if (!info || !info->viewable) return std::nullopt;
    return info;
}

// The program under test, with its own home folder; killed when the test
// ends without having seen its exit.
class Node {
public:
    Node(const std::filesystem::path& binary, const std::filesystem::path& home, std::vector<std::string> args,
         std::map<std::string, std::string> env_overrides = {}) {
        log_ = home / ("node-" + std::to_string(++count_) + ".log");
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            setenv("HOME", home.c_str(), 1);
            unsetenv("XDG_CONFIG_HOME");
            unsetenv("TOLVEK_NODE_CONFIG_DIR");
            setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
            setenv("GDK_BACKEND", "x11", 1);
            for (const auto& [name, value] : env_overrides) {
                if (value.empty())
                    unsetenv(name.c_str());
                else
                    setenv(name.c_str(), value.c_str(), 1);
            }
            int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char*> argv{const_cast<char*>(binary.c_str())};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(binary.c_str(), argv.data());
            _exit(127);
        }
    }
    ~Node() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    pid_t pid() const { return pid_; }
    bool running() { return !exit_status(0ms); }
    // The exit status once the program ended within `limit` (-signal when a
    // signal ended it).
    std::optional<int> exit_status(std::chrono::milliseconds limit) {
        if (status_) return status_;
        wait_for(
            [this] {
                int raw = 0;
                if (waitpid(pid_, &raw, WNOHANG) != pid_) return false;
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
                return true;
            },
            limit);
        return status_;
    }
    std::string output() const {
        std::ifstream in(log_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The main window's X id once it exists (mapped or not).
    std::optional<std::string> window(std::chrono::milliseconds limit = 60s) {
        // GTK's client leader and the tray's own windows carry the same name
        // and pid; the main window has the role "main". "--all": both the pid
        // and the name must match (xdotool's default takes either, and so
        // another process's window of the same name).
        std::string id;
        wait_for(
            [&] {
                std::istringstream ids(
                    run({"xdotool", "search", "--all", "--pid", std::to_string(pid_), "--name", "^Tolvek Node$"}));
                for (std::string candidate; ids >> candidate;) {
                    if (run({"xprop", "-id", candidate, "WM_WINDOW_ROLE"}) == "WM_WINDOW_ROLE(STRING) = \"main\"\n") {
                        id = candidate;
                        return true;
                    }
                }
                return false;
            },
            limit);
        if (id.empty()) return std::nullopt;
        return id;
    }

private:
    static inline int count_ = 0;
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path log_;
};

inline bool instance_registered() {
    return run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", std::string(desktop_app_id)})
               .find("true") != std::string::npos;
}

// Whether the window's area shows more than a flat colour: text (many
// anti-aliased shades over at least a thousand pixels) rather than a blank
// page. Saves the picture as `file`.
inline bool screenshot_shows_content(const WindowInfo& w, const std::filesystem::path& file) {
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, w.x, w.y, w.width, w.height);
    if (!shot) return false;
    std::filesystem::create_directories(file.parent_path());
    gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
    const int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    std::map<std::uint32_t, long> colours;
    for (int y = 0; y < w.height; ++y)
        for (int x = 0; x < w.width; ++x) {
            const guchar* p = pixels + y * stride + x * channels;
            ++colours[(std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2]];
        }
    g_object_unref(shot);
    long dominant = 0;
    for (const auto& [colour, n] : colours) dominant = std::max(dominant, n);
    const long total = static_cast<long>(w.width) * w.height;
    return colours.size() >= 16 && total - dominant >= 1000;
}

}  // namespace tolvek::app::testing
