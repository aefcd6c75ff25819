// The test side of the program's test command socket (tolvek-node-testhook,
// TOLVEK_TEST_COMMAND_SOCKET): one command of the running program, its reply.
#pragma once

#include <cstring>
#include <filesystem>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace tolvek::app::testing {

// The reply line as JSON; null when the socket is not there (yet).
inline nlohmann::json call_command(const std::filesystem::path& socket_path, const std::string& command,
                                   const nlohmann::json& args = nlohmann::json::object()) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return nullptr;
    }
    const std::string line = nlohmann::json({{"command", command}, {"args", args}}).dump() + "\n";
    (void)!write(fd, line.data(), line.size());
    std::string reply;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') reply.push_back(c);
    close(fd);
    return nlohmann::json::parse(reply, nullptr, false);
}

}  // namespace tolvek::app::testing
