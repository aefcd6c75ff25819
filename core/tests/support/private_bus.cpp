/*
 * Runs a D-Bus daemon, and on request a keyring daemon, as child processes with a temporary folder
 * of their own. PrivateBus::start writes the bus configuration, starts the bus, reads the address
 * it prints, and only then starts the keyring with that address in its environment. With a
 * keyring, it returns once a default collection is there. Each call on the bus opens its own
 * connection and closes it again. The destructor stops both children and deletes the folder;
 * run_program uses the same spawn to run one program and collect its output.
 */
#include "support/private_bus.hpp"

#include "support/scratch.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tolvek::test {

namespace {

// The pointers refer into the strings, so `args` must stay alive and unchanged while they are
// used; the null at the end is what posix_spawnp needs.
std::vector<char*> c_args(std::vector<std::string>& args) {
    std::vector<char*> out;
    for (auto& a : args) out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

// The current environment with some variables replaced or removed.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        // A changed name is left out here and, when it has a value, added below: with {"HOME",
        // "/x"} the old HOME entry goes and "HOME=/x" comes at the end, while nullopt just removes
        // it.
        bool changed = false;
        for (const auto& [key, value] : changes)
            if (key == name) changed = true;
        if (!changed) out.push_back(entry);
    }
    for (const auto& [key, value] : changes)
        if (value) out.push_back(key + "=" + *value);
    return out;
}

pid_t spawn(std::vector<std::string> args, std::vector<std::string> env, int in_fd, int out_fd, int err_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A descriptor of -1 is left as inherited. The pipes are made with O_CLOEXEC, but dup2 clears
    // that flag on the copy, so the child gets the copies and not the other pipe ends.
    if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    auto argv = c_args(args);
    auto envp = c_args(env);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

void stop(pid_t& pid) {
    // kill with -1 or 0 would signal many processes, so a child that never started is skipped.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Marks the child as reaped, so a second stop cannot signal a reused id.
    pid = -1;
}

// Calls one method on the bus; none with `error` filled on failure.
GVariant* call(const std::string& address, const char* dest, const char* path, const char* iface,
               const char* method, GVariant* args, std::string& error) {
    GError* err = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!conn) {
        error = err->message;
        g_error_free(err);
        // The call below takes over a floating `args`; on this path nothing does, so it is sunk
        // and released here.
        if (args) g_variant_unref(g_variant_ref_sink(args));
        return nullptr;
    }
    // Without auto-start, a name that has no owner yet gives an error instead of launching a
    // service. The caller owns the reply and must unref it.
    GVariant* reply = g_dbus_connection_call_sync(conn, dest, path, iface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &err);
    if (!reply) {
        error = err->message;
        g_error_free(err);
    }
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
    return reply;
}

}  // namespace

std::unique_ptr<PrivateBus> PrivateBus::start(bool with_keyring, std::string& error) {
    // Each failure below returns null and destroys this object, whose destructor stops the
    // children started so far and removes the folder once dir_ is set.
    std::unique_ptr<PrivateBus> bus(new PrivateBus);
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolvek-bus-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        error = "mkdtemp failed";
        return nullptr;
    }
    bus->dir_ = pattern;
    for (const char* sub : {"services", "home", "data", "runtime"}) {
        std::filesystem::create_directories(bus->dir_ / sub);
        ::chmod((bus->dir_ / sub).c_str(), 0700);
    }
    {
        std::ofstream conf(bus->dir_ / "bus.conf");
        conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig>\n  <type>session</type>\n"
             << "  <listen>unix:path=" << (bus->dir_ / "bus").string() << "</listen>\n"
             << "  <servicedir>" << (bus->dir_ / "services").string() << "</servicedir>\n"
             << "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        error = "pipe failed";
        return nullptr;
    }
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    bus->bus_pid_ = spawn({"dbus-daemon", "--config-file=" + (bus->dir_ / "bus.conf").string(), "--nofork",
                           "--print-address=1"},
                          environment_with({}), devnull, out[1], devnull);
    ::close(out[1]);
    if (bus->bus_pid_ < 0) {
        ::close(out[0]);
        ::close(devnull);
        error = "cannot start dbus-daemon";
        return nullptr;
    }
    // The first line of its output is the address.
    std::string line;
    char c;
    // Read byte by byte up to the newline; the 30 seconds apply to each wait, not to the whole
    // line. The parent's write end is closed already, so a daemon that exits early ends the loop
    // with a read of 0.
    pollfd pfd{out[0], POLLIN, 0};
    while (::poll(&pfd, 1, 30000) > 0) {
        ssize_t n = ::read(out[0], &c, 1);
        if (n <= 0 || c == '\n') break;
        line += c;
    }
    ::close(out[0]);
    if (line.empty()) {
        ::close(devnull);
        error = "dbus-daemon printed no address";
        return nullptr;
    }
    bus->address_ = line;

    if (with_keyring) {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) {
            ::close(devnull);
            error = "pipe failed";
            return nullptr;
        }
        auto env = environment_with({
            {"DBUS_SESSION_BUS_ADDRESS", bus->address_},
            {"HOME", (bus->dir_ / "home").string()},
            {"XDG_DATA_HOME", (bus->dir_ / "data").string()},
            {"XDG_RUNTIME_DIR", (bus->dir_ / "runtime").string()},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
        });
        bus->keyring_pid_ =
            spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env, in[0], devnull,
                  devnull);
        ::close(in[0]);
        // The password goes in through standard input, and closing the pipe marks its end.
        static constexpr std::string_view password = "tolvek-test-password";
        (void)!::write(in[1], password.data(), password.size());
        ::close(in[1]);
        if (bus->keyring_pid_ < 0) {
            ::close(devnull);
            error = "cannot start gnome-keyring-daemon";
            return nullptr;
        }
        if (!bus->wait_for_keyring(error)) {
            ::close(devnull);
            return nullptr;
        }
    }
    ::close(devnull);
    return bus;
}

bool PrivateBus::wait_for_keyring(std::string& error) const {
    // Up to 30 s for the keyring to own its name and set up the default
    // collection; normally it takes a fraction of a second.
    for (int attempt = 0; attempt < 1500; ++attempt) {
        std::string ignored;
        GVariant* reply = call(address_, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                               "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"), ignored);
        if (reply) {
            const char* path = nullptr;
            g_variant_get(reply, "(&o)", &path);
            // The Secret Service answers "/" when the alias has no collection, so the name may be
            // owned before the keyring is ready. `path` points into the reply and must be read
            // before the unref.
            bool ready = path && std::strcmp(path, "/") != 0;
            g_variant_unref(reply);
            if (ready) return true;
        }
        ::usleep(20000);
    }
    error = "gnome-keyring-daemon did not come up on the private bus";
    return false;
}

// Changes this process's environment, which environment_with copies, so programs started later by
// run_program get this bus too.
void PrivateBus::use() const { ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1); }

bool PrivateBus::lock_default_collection(std::string& error) const {
    GVariantBuilder paths;
    g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
    g_variant_builder_add(&paths, "o", "/org/freedesktop/secrets/aliases/default");
    GVariant* reply = call(address_, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                           "org.freedesktop.Secret.Service", "Lock", g_variant_new("(ao)", &paths), error);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

PrivateBus::~PrivateBus() {
    // The keyring goes first, while the bus it was started on still runs.
    stop(keyring_pid_);
    stop(bus_pid_);
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

ProgramResult run_program(const std::vector<std::string>& argv, std::string_view input, int timeout_seconds) {
    ProgramResult result;
    // The timeout program enforces the limit: {"ls"} with 10 becomes timeout 10 ls, which exits
    // with 124 when the time runs out.
    std::vector<std::string> args = {"timeout", std::to_string(timeout_seconds)};
    args.insert(args.end(), argv.begin(), argv.end());
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return result;
    pid_t pid = spawn(args, environment_with({}), in[0], out[1], -1);
    ::close(out[1]);
    ::close(in[0]);
    if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    if (pid < 0) {
        ::close(out[0]);
        return result;
    }
    char buffer[4096];
    // The output is drained to its end before waitpid, as a child blocked on a full pipe would not
    // exit by itself.
    for (;;) {
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace tolvek::test
