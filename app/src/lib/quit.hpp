// The one orderly way out of the program: ask the agent to stop (leases it
// cannot finish go back to the gateway, finished results are still sent),
// wait up to 60 s for it, then ask the shell to end the event loop with exit
// code 0. The wait runs on a thread of its own, so the window, the tray and
// the commands keep answering meanwhile; several quits may run at once, and
// the first whose wait ends asks for the exit.
#pragma once

#include <chrono>

#include "app_handle.hpp"

namespace tolvek::app {

// Starts a detached thread running `quit_cleanly` and returns at once. When
// no thread can be started the process ends with "failed to spawn thread".
void spawn_quit_thread(const AppHandle& app);

// The quit thread's body: stop request, a wait of at most `wait`, exit 0.
void quit_cleanly(const AppHandle& app, std::chrono::steady_clock::duration wait = agent_stop_timeout);

}  // namespace tolvek::app
