// Runs the loopback release server (release_server.py beside this file) for
// one test: routes are set from the test and take effect at the next
// request; every request the server saw can be read back from its log.
//
//   ReleaseServer server;
//   server.route("/v1/node-gateway/releases/latest", {{"body", release_json}});
//   ... fetch_latest_release(server.base_url(), ...) ...
//   auto seen = server.requests();
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include "support/scratch.hpp"

namespace tolvek::test {

class ReleaseServer {
public:
    explicit ReleaseServer(double time_limit_s = 300);
    ~ReleaseServer();
    ReleaseServer(const ReleaseServer&) = delete;
    ReleaseServer& operator=(const ReleaseServer&) = delete;

    // "http://127.0.0.1:{port}"
    std::string base_url() const;
    // Sets one route (an object) or a sequence of them (an array).
    void route(const std::string& path, nlohmann::json behaviour);
    // The requests logged so far, oldest first.
    std::vector<nlohmann::json> requests() const;
    std::vector<nlohmann::json> requests_for(const std::string& path) const;
    // A folder for the test's files, removed with the server.
    const std::filesystem::path& folder() const { return scratch_.path(); }

private:
    void write_config() const;

    ScratchDir scratch_;
    nlohmann::json routes_ = nlohmann::json::object();
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace tolvek::test
