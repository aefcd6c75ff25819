#include "stop_signals.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "thread_name.hpp"

namespace tolvek::app {

namespace {

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// The pipe's ends; -1 until `catch_stop_signals` has opened it. Set once,
// before any thread starts, and never closed.
std::atomic<int> signal_read_end{-1};
std::atomic<int> signal_write_end{-1};

std::atomic<bool> handler_installed{false};

extern "C" void on_stop_signal(int signal) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    const int fd = signal_write_end.load(std::memory_order_relaxed);
    // A full pipe drops the byte: dozens of stop signals are pending then.
    if (fd >= 0) (void)!::write(fd, &byte, 1);
    errno = saved;
}

struct HandlerState {
    StopSignalActions actions;
    bool signalled = false;
};

std::string error_text(std::string_view what, int error) { return std::string(what) + ": " + std::strerror(error); }

// Reads the pipe until it cannot be read: a read that a signal interrupted
// is tried again; any other failure, and an end of the pipe (its write end
// is never closed, so its number now names something else), ends the loop
// with the system's text. The stop signals then go back to their default
// action, so that the next one still ends the program, and that is said once.
void stop_signal_loop(const std::shared_ptr<HandlerState>& state, int fd) {
    std::string failure;
    for (;;) {
        unsigned char byte = 0;
        const ssize_t n = ::read(fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failure = std::error_code(errno, std::system_category()).message();
            break;
        }
        if (n == 0) {
            failure = "the signal pipe was closed";
            break;
        }
        if (std::exchange(state->signalled, true)) state->actions.exit_now(second_signal_exit_code);
        state->actions.log(stop_signal_line);
        state->actions.spawn_quit();
    }
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (int signal : stop_signals) ::sigaction(signal, &fallback, nullptr);
    state->actions.log("Could not read the stop signals \u00b7 " + failure +
                       " \u00b7 a stop signal now ends the program at once");
}

}  // namespace

std::expected<void, std::string> catch_stop_signals() {
    if (signal_write_end.load() >= 0) return {};
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(error_text("cannot open the signal pipe", errno));
    // The handler never waits on a full pipe; the reader blocks.
    if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return std::unexpected(error_text("cannot set up the signal pipe", error));
    }
    signal_read_end.store(fds[0]);
    signal_write_end.store(fds[1]);
    struct sigaction action{};
    action.sa_handler = on_stop_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : stop_signals) {
        if (::sigaction(signal, &action, nullptr) != 0) {
            const int error = errno;
            struct sigaction fallback{};
            fallback.sa_handler = SIG_DFL;
            for (int s : stop_signals) ::sigaction(s, &fallback, nullptr);
            signal_read_end.store(-1);
            signal_write_end.store(-1);
            ::close(fds[0]);
            ::close(fds[1]);
            return std::unexpected(error_text("cannot catch the stop signals", error));
        }
    }
    return {};
}

std::expected<void, std::string> install_stop_signal_handler(StopSignalActions actions) {
    const int fd = signal_read_end.load();
    if (fd < 0) return std::unexpected(std::string("the stop signals are not caught"));
    for (int signal : stop_signals) {
        struct sigaction current{};
        if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler != on_stop_signal)
            return std::unexpected("signal " + std::string(sigabbrev_np(signal) ? sigabbrev_np(signal) : "?") +
                                   " is not caught");
    }
    if (handler_installed.exchange(true)) return std::unexpected(std::string("a stop signal handler is already installed"));
    if (!actions.exit_now) actions.exit_now = [](int code) { ::_exit(code); };
    auto state = std::make_shared<HandlerState>();
    state->actions = std::move(actions);
    try {
        std::thread([state, fd] {
            set_current_thread_name("tolvek-signals");
            stop_signal_loop(state, fd);
        }).detach();
    } catch (const std::system_error& error) {
        handler_installed = false;
        return std::unexpected("cannot start the stop-signal thread: " + std::string(error.what()));
    }
    return {};
}

}  // namespace tolvek::app
