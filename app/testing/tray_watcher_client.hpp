// The test side of the stand-in StatusNotifierWatcher (tray_watcher.cpp):
// starts the watcher program on the current session bus and asks it
// questions while this process's GTK main loop keeps running, so a tray in
// this process can answer the watcher's D-Bus calls.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <sys/types.h>

namespace tolvek::app::testing {

class TrayWatcher {
public:
    // Starts `program` and waits for its "ready"; none with `error` filled
    // when it does not come up.
    static std::unique_ptr<TrayWatcher> start(const std::string& program, std::string& error);
    ~TrayWatcher();
    TrayWatcher(const TrayWatcher&) = delete;
    TrayWatcher& operator=(const TrayWatcher&) = delete;

    // Sends one command and returns its answer line, iterating the default
    // main context meanwhile; "error: timed out" at the deadline.
    std::string ask(const std::string& command, std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    TrayWatcher() = default;
    std::string read_line(std::chrono::milliseconds limit);

    pid_t pid_ = -1;
    int in_ = -1;   // the watcher's standard input
    int out_ = -1;  // its standard output
    std::string buffer_;
};

}  // namespace tolvek::app::testing
