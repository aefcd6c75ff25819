/*
 * Stops the agent before the shell's exit is requested, on a detached thread so that the caller
 * never waits.
 */
#include "quit.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace tolvek::app {

void quit_cleanly(const AppHandle& app, std::chrono::steady_clock::duration wait) {
    if (app.state) {
        app.state->control().request_stop();
        (void)app.state->control().stop_and_wait(wait);
    }
    if (app.shell) app.shell->request_exit(0);
}

void spawn_quit_thread(const AppHandle& app) {
    try {
        // The handle is captured by copy, because the caller's reference may be gone while the
        // thread still waits.
        std::thread([app] { quit_cleanly(app); }).detach();
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

}  // namespace tolvek::app
