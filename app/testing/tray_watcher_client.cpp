/*
 * Runs a helper program with pipes as its standard input and output and talks to it in lines: ask
 * writes a command, read_line collects the answer. The output pipe is non-blocking, because
 * run_until polls it while the test's own main loop has to keep serving. Bytes past the first
 * newline stay in buffer_ for the next read.
 */
#include "tray_watcher_client.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "display.hpp"

namespace tolvek::app::testing {

std::unique_ptr<TrayWatcher> TrayWatcher::start(const std::string& program, std::string& error) {
    int to_child[2], from_child[2];
    // Close-on-exec drops the pipe ends in the child; dup2 clears the flag on its copies 0 and 1.
    // Otherwise the child would hold a write end of its own input and never see it close.
    if (pipe2(to_child, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return nullptr;
    }
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        close(to_child[0]);
        close(to_child[1]);
        return nullptr;
    }
    pid_t pid = fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
        return nullptr;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the test
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        // _exit skips the exit handlers inherited from the test; the parent just sees the output
        // end.
        _exit(127);
    }
    close(to_child[0]);
    // With this end left open, read could never report the end of the output.
    close(from_child[1]);
    std::unique_ptr<TrayWatcher> watcher(new TrayWatcher());
    // Filled before the wait, so a failed start is cleaned up by the destructor.
    watcher->pid_ = pid;
    watcher->in_ = to_child[1];
    watcher->out_ = from_child[0];
    fcntl(watcher->out_, F_SETFL, fcntl(watcher->out_, F_GETFL) | O_NONBLOCK);
    std::string ready = watcher->read_line(std::chrono::seconds(20));
    if (ready != "ready") {
        error = program + " did not come up: " + ready;
        return nullptr;
    }
    return watcher;
}

TrayWatcher::~TrayWatcher() {
    if (in_ >= 0) close(in_);  // the watcher ends when its input closes
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
        // Allows 200 × 10 ms, about two seconds, before killing; the last waitpid leaves no
        // zombie.
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            usleep(10000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::string TrayWatcher::read_line(std::chrono::milliseconds limit) {
    bool ended = false;
    auto have_line = [&] {
        char chunk[4096];
        for (;;) {
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n > 0) {
                buffer_.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) ended = true;
            break;
        }
        return ended || buffer_.find('\n') != std::string::npos;
    };
    if (!run_until(have_line, limit)) return "error: timed out";
    auto end = buffer_.find('\n');
    if (end == std::string::npos) return "error: the watcher ended";
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return line;
}

std::string TrayWatcher::ask(const std::string& command, std::chrono::milliseconds limit) {
    std::string line = command + "\n";
    if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        return std::string("error: cannot write to the watcher: ") + std::strerror(errno);
    return read_line(limit);
}

}  // namespace tolvek::app::testing
