// The desktop application around the main window: a GtkApplication that is
// the single instance for the user's session bus, the main window with its
// web view (WebShell), the window-state file, the window rules of
// window_geometry.hpp applied to the real window, and the way other threads
// reach the main thread.
//
// Single instance: the first launch owns the application identifier on the
// session bus. A later launch, whatever path or name it was started
// through, hands its arguments and working folder over the bus to the
// owner of the name, which shows its main window, and ends with 0.
// Without a session bus every launch runs on its own.
//
// Threads: `run`, the window calls and the setup callback run on the main
// thread; `post`, `request_exit` and `show_main_window_async` may be called
// from any thread and carry the work over to the main thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "app_context.hpp"
#include "dispatcher.hpp"
#include "web_shell.hpp"
#include "window_geometry.hpp"

namespace tolvek::app {

class DesktopApp;

struct DesktopAppSetup {
    const AppContext* context = nullptr;
    CommandDispatcher* dispatcher = nullptr;
    // ".window-state.json" in the application's own folder; none: the state
    // is neither restored nor kept.
    std::optional<std::filesystem::path> window_state_file;
    // Once, on the main thread, when the loop runs and the hidden main window
    // exists. An error text ends the program (the setup step is fatal).
    std::function<std::expected<void, std::string>(DesktopApp&)> on_ready;
    WebShellOptions web;
};

class DesktopApp {
public:
    static std::expected<std::unique_ptr<DesktopApp>, std::string> create(DesktopAppSetup setup);
    ~DesktopApp();
    DesktopApp(const DesktopApp&) = delete;
    DesktopApp& operator=(const DesktopApp&) = delete;

    // Runs the loop until an exit request; the exit code asked for (or the
    // application's own status: 0 for a launch handed to the first one).
    int run(int argc, char** argv);

    // Any thread: runs `task` on the main thread.
    static void post(std::function<void()> task);
    // Any thread: ends the loop; `run` returns `code`.
    void request_exit(int code);

    // Main thread. None before the loop runs or in a launch handed over.
    WebShell* shell() noexcept;
    // The window rules against the real window.
    WindowOps* window_ops() noexcept;
    // Fits the window to a monitor, then unminimizes, shows and focuses it,
    // once the window's colour is the page's (WebShell::when_page_colour_known).
    void show_main_window();
    // Only the show request (the setup step's first show), with the same wait.
    void show_main_window_plain();
    void hide_main_window();
    bool main_window_visible() const;

    struct State;

private:
    DesktopApp() = default;
    std::unique_ptr<State> state_;
};

}  // namespace tolvek::app
