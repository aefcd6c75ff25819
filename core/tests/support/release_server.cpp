/*
 * Starts a Python server as a child process and talks to it through two files in a scratch folder:
 * the routes it serves and the log of requests it saw. The constructor writes the routes, spawns
 * the child and blocks until the child prints its port. After that route() rewrites the routes
 * file, and requests() reads the log afresh on each call.
 */
#include "support/release_server.hpp"

#include "support/python_reference.hpp"

#include <csignal>
#include <fstream>
#include <stdexcept>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tolvek::test {

namespace fs = std::filesystem;

ReleaseServer::ReleaseServer(double time_limit_s) {
    write_config();
    std::string script = std::string(TOLVEK_TEST_REFERENCE_DIR) + "/../support/release_server.py";
    std::string config = (scratch_ / "routes.json").native();
    std::string log = (scratch_ / "requests.jsonl").native();
    std::string limit = std::to_string(time_limit_s);
    std::vector<std::string> args = {python_interpreter(), script, "--config", config, "--log", log, "--time-limit", limit};
    std::vector<char*> argv;
    // These pointers lead into the strings of `args`, which must stay unchanged until the spawn is
    // done.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    // Both ends close on exec; the copy made onto standard output does not, so the child keeps
    // just that one.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("release server: pipe failed");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // posix_spawn() returns the error number itself, so `rc` is tested and not errno.
    int rc = ::posix_spawn(&pid_, python_interpreter().c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error("release server: cannot start python");
    }
    std::string line;
    // With the parent's write end closed, a child that dies early ends this loop with end-of-file.
    // "PORT 40123" gives port 40123.
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    if (!line.starts_with("PORT ")) throw std::runtime_error("release server did not start: " + line);
    port_ = std::stoi(line.substr(5));
}

ReleaseServer::~ReleaseServer() {
    // The child is killed and reaped before the members go, so it no longer runs when scratch_
    // removes its folder.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::string ReleaseServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ReleaseServer::route(const std::string& path, nlohmann::json behaviour) {
    routes_[path] = std::move(behaviour);
    write_config();
}

void ReleaseServer::write_config() const {
    fs::path final_path = scratch_ / "routes.json";
    fs::path temp = scratch_ / "routes.json.tmp";
    {
        // The inner block closes and flushes the stream before the rename, which then swaps the
        // whole file in at once; a reader never meets half a document.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << nlohmann::json{{"routes", routes_}}.dump();
    }
    fs::rename(temp, final_path);
}

std::vector<nlohmann::json> ReleaseServer::requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(scratch_ / "requests.jsonl");
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

std::vector<nlohmann::json> ReleaseServer::requests_for(const std::string& path) const {
    std::vector<nlohmann::json> out;
    for (auto& r : requests())
        if (r.value("path", "") == path) out.push_back(r);
    return out;
}

}  // namespace tolvek::test
