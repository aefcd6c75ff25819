/*
 * Starts an X server as a child process, points this process at it, and turns the GTK main loop
 * and asynchronous page scripts into calls that wait with a deadline. The child reports its
 * display number through a pipe; that line becomes the display name and DISPLAY, so the server
 * must be up before GTK opens a display. A page script's result arrives in a callback delivered by
 * the main loop, which is why run_page_function waits through run_until instead of blocking.
 */
#include "display.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvek::app::testing {

namespace {

// Starts argv with its standard output on a pipe; reads one line from it
// within `limit`.
pid_t spawn_reading_line(const std::vector<std::string>& argv, int out_fd_number, std::string& line,
                         std::chrono::milliseconds limit, std::string& error) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the test
        dup2(fds[1], out_fd_number);
        int null = open("/dev/null", O_RDWR);
        if (out_fd_number != 2) dup2(null, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp fails; the exit closes the pipe, which the parent reads as a
        // program that ended before it was ready.
        _exit(127);
    }
    // The parent's own write end must go, or read would never see end of file when the child dies
    // early.
    close(fds[1]);
    auto deadline = std::chrono::steady_clock::now() + limit;
    char c;
    for (;;) {
        // Worked out anew for each byte, so slow output cannot stretch the limit; less than 1 ms
        // left rounds to 0 and counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error = argv[0] + " did not come up in time";
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t n = read(fds[0], &c, 1);
        if (n <= 0) {
            error = argv[0] + " ended before it was ready (is it installed?)";
            break;
        }
        if (c == '\n') break;
        line.push_back(c);
    }
    close(fds[0]);
    // The text doubles as the failure flag, so it must be empty on entry: leftover text would get
    // a well-started child killed here.
    if (!error.empty()) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

// Sends SIGTERM, polls up to 200 times 10 ms apart (about 2 s), then uses SIGKILL and a blocking
// wait, so the child is reaped either way. The guard matters because kill with 0 or -1 signals
// many processes, not one.
void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace

std::unique_ptr<PrivateDisplay> PrivateDisplay::start(std::string& error, const std::string& screen) {
    std::string line;
    // -displayfd: the server picks a free display and writes its number
    // once it accepts clients.
    pid_t pid = spawn_reading_line({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp",
                                    "-noreset"},
                                   3, line, std::chrono::seconds(20), error);
    if (pid < 0) return nullptr;
    std::unique_ptr<PrivateDisplay> display(new PrivateDisplay());
    display->pid_ = pid;
    // A line of "7" gives the name ":7".
    display->name_ = ":" + line;
    setenv("DISPLAY", display->name_.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    return display;
}

PrivateDisplay::~PrivateDisplay() { stop(pid_); }

bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // A ticking source keeps each iteration short, so the deadline is seen.
    guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = true;
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // limit of zero.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ok = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    return ok;
}

std::string run_page_function(WebKitWebView* view, const std::string& body, std::chrono::milliseconds limit) {
    // On the heap because the callback may run after the caller has timed out. Whoever finishes
    // last frees it: the caller after `done`, the callback after `abandoned`.
    struct Slot {
        bool done = false;
        bool abandoned = false;
        std::string result;
    };
    auto* slot = new Slot();
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* s = static_cast<Slot*>(data);
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
                s->result = std::string("error: ") + (error ? error->message : "unknown");
                if (error) g_error_free(error);
            } else {
                // Undefined has no JSON form, so a body that returns nothing gives "null".
                char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
                s->result = json ? json : "null";
                g_free(json);
                g_object_unref(value);
            }
            if (s->abandoned) {
                delete s;
                return;
            }
            s->done = true;
        },
        slot);
    if (!run_until([&] { return slot->done; }, limit)) {
        slot->abandoned = true;  // the callback frees it when it comes
        return "error: timed out";
    }
    std::string result = std::move(slot->result);
    delete slot;
    return result;
}

}  // namespace tolvek::app::testing
