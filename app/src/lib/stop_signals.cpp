#include "stop_signals.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "thread_name.hpp"

namespace tolvek::app {

namespace {

sigset_t stop_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

std::atomic<bool> handler_installed{false};

struct HandlerState {
    StopSignalActions actions;
    std::atomic<bool> signalled{false};
};

[[noreturn]] void stop_signal_loop(std::shared_ptr<HandlerState> state) {
    const sigset_t set = stop_signal_set();
    for (;;) {
        siginfo_t info;
        if (sigwaitinfo(&set, &info) < 0) continue;  // interrupted: wait again
        if (state->signalled.exchange(true)) state->actions.exit_now(second_signal_exit_code);
        state->actions.log(stop_signal_line);
        state->actions.spawn_quit();
    }
}

}  // namespace

std::expected<void, std::string> block_stop_signals() {
    const sigset_t set = stop_signal_set();
    if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
        return std::unexpected("cannot block the stop signals: " + std::string(std::strerror(rc)));
    return {};
}

void unblock_stop_signals() noexcept {
    const sigset_t set = stop_signal_set();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

std::expected<void, std::string> install_stop_signal_handler(StopSignalActions actions) {
    sigset_t current;
    if (int rc = pthread_sigmask(SIG_BLOCK, nullptr, &current); rc != 0)
        return std::unexpected("cannot read the signal mask: " + std::string(std::strerror(rc)));
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        if (sigismember(&current, signal) != 1)
            return std::unexpected("signal " + std::string(sigabbrev_np(signal) ? sigabbrev_np(signal) : "?") +
                                   " is not blocked");
    if (handler_installed.exchange(true)) return std::unexpected(std::string("a stop signal handler is already installed"));
    if (!actions.exit_now) actions.exit_now = [](int code) { ::_exit(code); };
    auto state = std::make_shared<HandlerState>();
    state->actions = std::move(actions);
    try {
        std::thread([state] {
            set_current_thread_name("tolvek-signals");
            stop_signal_loop(state);
        }).detach();
    } catch (const std::system_error& error) {
        handler_installed = false;
        return std::unexpected("cannot start the stop-signal thread: " + std::string(error.what()));
    }
    return {};
}

}  // namespace tolvek::app
