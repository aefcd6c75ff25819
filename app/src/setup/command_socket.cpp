/*
 * Accepts commands on a Unix socket and passes them to the dispatcher. One detached thread accepts
 * a client, reads its line and parses it, then posts the call, and the dispatcher is used only
 * inside the posted function. The client descriptor is closed by whoever answers: serve for a bad
 * request, otherwise the reply callback. The dispatcher is held by plain pointer and must outlive
 * the accepting thread, whose loop has no exit.
 */
#include "command_socket.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "desktop_app.hpp"

namespace tolvek::app {

namespace {

void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text, so the next round continues from what is done.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void serve(int client, CommandDispatcher* dispatcher) {
    std::string line;
    char c;
    while (line.size() < (1u << 20) && ::read(client, &c, 1) == 1 && c != '\n') line.push_back(c);
    // The last argument turns exceptions off: malformed text, or an empty line, gives a discarded
    // value that the next check answers.
    nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object() || !request.contains("command") ||
        !request["command"].is_string()) {
        write_all(client, R"({"ok":false,"error":"bad request"})" "\n");
        ::close(client);
        return;
    }
    auto call = std::make_shared<CommandCall>();
    call->name = request["command"].get<std::string>();
    call->args = request.contains("args") ? request["args"].dump() : "{}";
    call->reply = ReplyChannel(call->name, [client](CommandReply reply) {
        nlohmann::json out = {{"ok", reply.ok}};
        if (reply.ok)
            out["value"] = nlohmann::json::parse(reply.body, nullptr, false);
        else
            out["error"] = reply.body;
        write_all(client, out.dump() + "\n");
        ::close(client);
    });
    DesktopApp::post([call, dispatcher] {
        // A false result means nobody took the call, so the error is sent here and the client
        // still gets its line.
        if (!dispatcher->dispatch(*call)) call->reply.send(CommandReply::error("Command " + call->name + " not found"));
    });
}

}  // namespace

void start_command_socket(CommandDispatcher& dispatcher) {
    const char* path = std::getenv("TOLVEK_TEST_COMMAND_SOCKET");
    if (!path || !*path) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An equal length is refused too, because strcpy also writes the terminating zero.
    if (std::strlen(path) >= sizeof(address.sun_path)) return;
    std::strcpy(address.sun_path, path);
    int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server < 0) return;
    ::unlink(path);
    // bind creates the socket file under this mask, so group and others have no access from the
    // start. The mask belongs to the whole process and is put back right after.
    const mode_t old_mask = ::umask(077);
    const bool bound = ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::umask(old_mask);
    if (!bound || ::listen(server, 16) != 0) {
        ::close(server);
        return;
    }
    std::thread([server, d = &dispatcher] {
        for (;;) {
            int client = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) serve(client, d);
        }
    }).detach();
}

}  // namespace tolvek::app
