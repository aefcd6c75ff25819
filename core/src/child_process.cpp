/*
 * Starts programs through posix_spawn and, for run_child, gathers their output and their end. The
 * three public functions all go through spawn, which turns the chosen stream settings into file
 * actions, builds argv, starts the program and returns its pid with the read ends of the capture
 * pipes. start_child rules pipes out beforehand, start_piped_child passes them on to its caller,
 * and run_child drains them to end of file before it reaps the child. The child can be reaped
 * once, so whoever receives the pid from the first two has to wait for it.
 */
#include "child_process.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "unique_fd.hpp"

extern char** environ;

namespace tolvek {

namespace {

// 1,048,576 bytes, counted for each stream separately.
constexpr std::size_t capture_limit = 1 << 20;

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// Both ends are close-on-exec, so a child started elsewhere in the process does not keep a copy of
// the write end across its exec. Such a copy would hold the pipe open and the reader would not see
// end of file.
std::expected<Pipe, std::error_code> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
    Pipe p;
    p.read = UniqueFd(fds[0]);
    p.write = UniqueFd(fds[1]);
    return p;
}

class FileActions {
public:
    FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~FileActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }
    bool ok() const { return ok_; }

private:
    posix_spawn_file_actions_t actions_;
    // Guards the destructor: a set of actions whose init failed must not be destroyed.
    bool ok_ = false;
};

// A child starts with no signal blocked and the stop signals at their default
// action, whatever the spawning thread had: a tool that inherited a blocked
// SIGINT, SIGTERM or SIGHUP (or an ignored one) could not be stopped by them.
class SpawnAttributes {
public:
    SpawnAttributes() {
        if (::posix_spawnattr_init(&attr_) != 0) return;
        initialised_ = true;
        sigset_t none;
        sigset_t to_default;
        ::sigemptyset(&none);
        ::sigemptyset(&to_default);
        // A signal that the parent ignores stays ignored across exec, so each one listed here is
        // put back to its default explicitly.
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::sigaddset(&to_default, sig);
        // The first two calls just store the sets; without the flags posix_spawn would not apply
        // them.
        ok_ = ::posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
              ::posix_spawnattr_setsigdefault(&attr_, &to_default) == 0 &&
              ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    }
    ~SpawnAttributes() {
        if (initialised_) ::posix_spawnattr_destroy(&attr_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const { return &attr_; }
    bool ok() const { return ok_; }

private:
    posix_spawnattr_t attr_;
    // Kept apart from ok_ because a setter can fail after init succeeded, and the attributes must
    // then still be destroyed.
    bool initialised_ = false;
    bool ok_ = false;
};

std::expected<PipedChild, std::error_code> spawn(const std::string& program, const std::vector<std::string>& args,
                                                 const ChildOptions& options) {
    FileActions actions;
    if (!actions.ok()) return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    SpawnAttributes attributes;
    if (!attributes.ok()) return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    PipedChild started;
    // The pipes live until spawn returns. Their write ends then close in this process, which
    // leaves the child's copies as the ones that keep the pipe open, so a reader gets end of file
    // when those are gone.
    Pipe out_pipe, err_pipe;
    int rc = 0;
    // Records what the child is to do with one standard stream; nothing is opened or duplicated in
    // this process except a new pipe. Inherit needs no action at all.
    auto stream = [&](ChildStream kind, int target, bool readable, Pipe& pipe) -> std::error_code {
        if (kind == ChildStream::Inherit) return {};
        if (kind == ChildStream::Null || target == STDIN_FILENO) {
            rc = ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", readable ? O_RDONLY : O_WRONLY,
                                                    0);
            return rc ? std::error_code(rc, std::generic_category()) : std::error_code{};
        }
        auto made = make_pipe();
        if (!made) return made.error();
        pipe = std::move(*made);
        // dup2 clears close-on-exec on the copy, so the target descriptor survives the exec while
        // the original pipe ends close.
        rc = ::posix_spawn_file_actions_adddup2(actions.get(), pipe.write.get(), target);
        return rc ? std::error_code(rc, std::generic_category()) : std::error_code{};
    };
    Pipe unused;
    if (options.in_fd >= 0) {
        rc = ::posix_spawn_file_actions_adddup2(actions.get(), options.in_fd, STDIN_FILENO);
        if (rc) return std::unexpected(std::error_code(rc, std::generic_category()));
    } else if (auto e = stream(options.in, STDIN_FILENO, true, unused)) {
        return std::unexpected(e);
    }
    if (auto e = stream(options.out, STDOUT_FILENO, false, out_pipe)) return std::unexpected(e);
    if (auto e = stream(options.err, STDERR_FILENO, false, err_pipe)) return std::unexpected(e);

    std::vector<char*> argv;
    // Two slots beyond the arguments: the program name in front and the terminating null. Two
    // arguments make four slots.
    argv.reserve(args.size() + 2);
    // The pointers borrow from program and args, which outlive the spawn call; the casts are there
    // because posix_spawn takes char* entries.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    bool lookup = options.search_path && program.find('/') == std::string::npos;
    // Both calls return the error number itself instead of setting errno.
    rc = lookup ? ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ)
                : ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
    if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
    started.pid = pid;
    started.out = std::move(out_pipe.read);
    started.err = std::move(err_pipe.read);
    return started;
}

}  // namespace

std::expected<pid_t, std::error_code> start_child(const std::string& program, const std::vector<std::string>& args,
                                                  const ChildOptions& options) {
    // A captured stream would leave a pipe whose read end is dropped on return, and the child's
    // first write to it would raise SIGPIPE. Null gives it somewhere to write.
    ChildOptions plain = options;
    auto demote = [](ChildStream& s) {
        if (s == ChildStream::Capture) s = ChildStream::Null;
    };
    demote(plain.in);
    demote(plain.out);
    demote(plain.err);
    auto started = spawn(program, args, plain);
    if (!started) return std::unexpected(started.error());
    return started->pid;
}

std::expected<PipedChild, std::error_code> start_piped_child(const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            const ChildOptions& options) {
    return spawn(program, args, options);
}

std::expected<ChildResult, std::error_code> run_child(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      const ChildOptions& options) {
    auto started = spawn(program, args, options);
    if (!started) return std::unexpected(started.error());
    ChildResult result;
    struct Source {
        UniqueFd* fd;
        std::string* sink;
    };
    Source sources[2] = {{&started->out, &result.out}, {&started->err, &result.err}};
    char buffer[8192];
    // Both pipes are polled together: reading one to its end first could block forever if the
    // child had filled the other and was waiting for room. The loop ends when neither stream is
    // open, which is at once when nothing is captured.
    for (;;) {
        pollfd fds[2];
        int count = 0;
        Source* order[2];
        for (auto& s : sources) {
            if (!s.fd->valid()) continue;
            fds[count] = pollfd{s.fd->get(), POLLIN, 0};
            order[count++] = &s;
        }
        if (count == 0) break;
        if (::poll(fds, static_cast<nfds_t>(count), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < count; ++i) {
            // A hang-up without data also sets revents; the read then returns 0 and the stream is
            // closed below.
            if (!fds[i].revents) continue;
            ssize_t n = ::read(order[i]->fd->get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                order[i]->fd->reset();
                continue;
            }
            std::string& sink = *order[i]->sink;
            // Past the limit the bytes are still read, so the child does not stall on a full pipe,
            // but not kept. With 1,048,000 bytes held and 8,192 read, 576 are appended, and 0 from
            // then on.
            std::size_t take = std::min(static_cast<std::size_t>(n), capture_limit - std::min(capture_limit, sink.size()));
            sink.append(buffer, take);
        }
    }
    // After a failed poll the pipes may still be open. Closing them before the wait keeps a child
    // that is still writing from blocking on a full pipe while this thread waits for it.
    for (auto& s : sources) s.fd->reset();
    int status = 0;
    while (::waitpid(started->pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(last_error());
    }
    // An exit with code 3 gives status 3; death by SIGTERM gives signaled and status 15.
    if (WIFSIGNALED(status)) {
        result.signaled = true;
        result.status = WTERMSIG(status);
    } else {
        result.status = WEXITSTATUS(status);
    }
    return result;
}

}  // namespace tolvek
