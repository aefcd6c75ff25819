// The stop-signal thread in a process of its own (a forked child, since
// the handlers and the pipe are the process's): a stop signal read from the
// pipe starts the quit; a pipe that cannot be read is reported once, the
// thread ends instead of spinning, and a stop signal still ends the program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "stop_signals.hpp"

namespace tolvek::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The descriptors of this process that are read ends of pipes.
std::set<int> pipe_read_ends() {
    std::set<int> ends;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const int fd = std::atoi(entry.path().filename().c_str());
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).native();
        const int flags = ::fcntl(fd, F_GETFL);
        if (!ec && target.starts_with("pipe:") && flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) ends.insert(fd);
    }
    return ends;
}

std::optional<pid_t> thread_named(pid_t pid, const std::string& name) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string found;
        if (std::getline(comm, found) && found == name) return std::atoi(task.path().filename().c_str());
    }
    return std::nullopt;
}

template <class F>
bool wait_for(F&& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

void write_line(int fd, std::string_view line) {
    std::string text(line);
    text += '\n';
    (void)!::write(fd, text.data(), text.size());
}

// A child that catches the stop signals, lets `prepare` change the signal
// pipe's read end (given its number), starts the stop-signal thread with
// actions that report on a pipe, and waits for signals. Its reports are
// read line by line with deadlines.
class Child {
public:
    template <class Prepare>
    explicit Child(Prepare&& prepare) {
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report[0]);
            const int out = report[1];
            std::signal(SIGPIPE, SIG_IGN);  // as the program does
            const std::set<int> before = pipe_read_ends();
            if (!catch_stop_signals()) _exit(2);
            int read_end = -1;
            for (int fd : pipe_read_ends())
                if (!before.contains(fd)) read_end = fd;
            if (read_end < 0) _exit(3);  // the signals were caught before the fork
            prepare(read_end);
            auto installed = install_stop_signal_handler(StopSignalActions{
                .log = [out](std::string_view line) { write_line(out, "log " + std::string(line)); },
                .spawn_quit = [out] { write_line(out, "quit"); },
                .exit_now = [out](int code) {
                    write_line(out, "exit " + std::to_string(code));
                    _exit(code);
                },
            });
            if (!installed) _exit(4);
            write_line(out, "ready");
            for (;;) ::pause();
        }
        ::close(report[1]);
        report_ = report[0];
    }
    ~Child() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(report_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The next line the child reported, or none after `limit` or at its end.
    std::optional<std::string> next_line(std::chrono::milliseconds limit = 10s) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms) return std::nullopt;
            pollfd p{report_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[256];
            const ssize_t n = ::read(report_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // How the child ended, within `limit`: the exit status, or -signal.
    std::optional<int> ended(std::chrono::milliseconds limit = 10s) {
        wait_for(
            [&] {
                int raw = 0;
                if (::waitpid(pid_, &raw, WNOHANG) != pid_) return false;
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
                return true;
            },
            limit);
        return status_;
    }

private:
    pid_t pid_ = -1;
    int report_ = -1;
    std::string buffer_;
    std::optional<int> status_;
};

TEST(StopSignals, AStopSignalStartsTheQuitOnceAndTheSecondEndsAtOnce) {
    // Interruptions of the read (a signal whose handler does not restart
    // it) are read through.
    Child child([](int) {
        struct sigaction action{};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGUSR1, &action, nullptr);
    });
    ASSERT_EQ(child.next_line(), "ready");
    std::optional<pid_t> reader;
    ASSERT_TRUE(wait_for([&] { return (reader = thread_named(child.pid(), "tolvek-signals")).has_value(); }, 10s));
    for (int i = 0; i < 20; ++i) ::syscall(SYS_tgkill, child.pid(), *reader, SIGUSR1);
    ::kill(child.pid(), SIGTERM);
    EXPECT_EQ(child.next_line(), "log " + std::string(stop_signal_line));
    EXPECT_EQ(child.next_line(), "quit");
    ::kill(child.pid(), SIGHUP);
    EXPECT_EQ(child.next_line(), "exit " + std::to_string(second_signal_exit_code));
    EXPECT_EQ(child.ended(), second_signal_exit_code);
}

// The pipe's descriptor number now names a folder (as a number closed and
// used again by other code would): reading fails with EISDIR.
TEST(StopSignals, AnUnreadablePipeIsReportedOnceAndAStopSignalStillEndsTheProgram) {
    Child child([](int read_end) {
        const int folder = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::dup2(folder, read_end);
        ::close(folder);
    });
    // The thread may fail its first read before the child says it is ready.
    std::vector<std::string> first;
    for (int i = 0; i < 2; ++i) first.push_back(child.next_line().value_or("(nothing)"));
    EXPECT_THAT(first, ::testing::UnorderedElementsAre("ready", "log Could not read the stop signals \u00b7 Is a "
                                                                "directory \u00b7 a stop signal now ends the "
                                                                "program at once"));
    // The thread has ended rather than trying again and again.
    EXPECT_TRUE(wait_for([&] { return !thread_named(child.pid(), "tolvek-signals"); }, 10s));
    ::kill(child.pid(), SIGTERM);
    EXPECT_EQ(child.ended(), -SIGTERM);
    EXPECT_EQ(child.next_line(1s), std::nullopt);  // nothing more was said
}

}  // namespace
}  // namespace tolvek::app
