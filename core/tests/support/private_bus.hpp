// A private D-Bus session bus for one test, with or without an unlocked
// gnome-keyring serving the Secret Service on it. Nothing on the bus can be
// activated (its service folder is empty), so a keyring that wants to ask
// the user for a password fails at once instead of waiting for a prompt.
//
// `use()` points this process's DBUS_SESSION_BUS_ADDRESS at the bus; the
// Secret Service client opens a fresh connection for each call, so the next
// call goes to this bus.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace tolvek::test {

class PrivateBus {
public:
    // Starts the bus (and the keyring when asked); none with `error` filled
    // when a program is missing or does not come up.
    static std::unique_ptr<PrivateBus> start(bool with_keyring, std::string& error);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const noexcept { return address_; }
    void use() const;

    // Locks the Secret Service's default collection.
    bool lock_default_collection(std::string& error) const;

private:
    PrivateBus() = default;
    bool wait_for_keyring(std::string& error) const;

    std::filesystem::path dir_;
    std::string address_;
    pid_t bus_pid_ = -1;
    pid_t keyring_pid_ = -1;
};

struct ProgramResult {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;  // standard output
};

// Runs a program (found on PATH) with this process's environment, bounded by
// `timeout` seconds, and collects its standard output.
ProgramResult run_program(const std::vector<std::string>& argv, std::string_view input = {},
                          int timeout_seconds = 60);

// Runs `f` on a thread of its own and waits at most `limit` for it. A call
// that does not come back (a Secret Service waiting on a prompt) ends the
// test program with a message instead of hanging the run.
template <class F>
auto within_deadline(F&& f, std::chrono::seconds limit = std::chrono::seconds(60)) -> decltype(f()) {
    using R = decltype(f());
    std::packaged_task<R()> task(std::forward<F>(f));
    auto result = task.get_future();
    std::thread worker(std::move(task));
    if (result.wait_for(limit) != std::future_status::ready) {
        std::fputs("a credential-store call did not return in time; ending the test program\n", stderr);
        std::_Exit(3);
    }
    worker.join();
    return result.get();
}

}  // namespace tolvek::test
