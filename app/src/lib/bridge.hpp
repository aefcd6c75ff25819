// The shell's end of the command bridge, independent of the web view.
//
// The page-side object `window.__TOLVEK_BRIDGE__` (bridge_script.hpp) posts every
// call as one JSON text {"key", "id", "cmd", "args"} to the web view's script
// message handler, which hands it to `Bridge::on_message` together with that
// message's own reply (`Respond`). A message is answered only when
//   1. it carries this run's bridge key (otherwise it is dropped unanswered:
//      only the shell's own script in the application's own pages knows it);
//   2. the web view shows a page of the application's own origin at that
//      moment (otherwise dropped: nothing is ever evaluated in a foreign page);
//   3. the permission check passes (otherwise "Command {} not allowed by ACL").
// Platform commands granted to the page (listening for events) are answered
// here; every other command goes to the `CommandDispatcher`, which may answer
// later and from any thread; its reply is carried to the bridge's own thread
// through `Post` and handed to the message's `Respond`, once. No script is
// evaluated for a reply. A reply that arrives after the page was replaced by
// a new document is dropped, so a stale reply can never reach the new page.
// Events are the one thing evaluated in the page, as a call of the page
// object's receiver with the payload as a JavaScript string the page parses
// as JSON.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_acl.hpp"
#include "dispatcher.hpp"

namespace tolvek::app {

// A fresh bridge key: 32 bytes of the system random source as lowercase hex.
std::expected<std::string, std::string> make_bridge_key();

// The JavaScript that hands an event to the page's listeners.
std::string event_script(std::string_view event, std::string_view payload_json);

struct BridgeStats {
    std::uint64_t accepted = 0;        // messages that passed key, origin and permission checks
    std::uint64_t refused_key = 0;     // no key or a wrong key: dropped unanswered
    std::uint64_t refused_origin = 0;  // the web view shows a foreign page: dropped unanswered
    std::uint64_t refused_acl = 0;     // answered "Command {} not allowed by ACL"
    std::uint64_t malformed = 0;       // not a bridge message: dropped unanswered
    std::uint64_t stale_replies = 0;   // replies dropped because the page changed
    std::uint64_t replies = 0;         // replies handed to the page
    std::uint64_t events = 0;          // events evaluated in the page
};

class Bridge {
public:
    using RunScript = std::function<void(std::string script)>;  // evaluates in the page's main frame (events)
    // The reply of one message, used at most once on the bridge's thread; a
    // message whose Respond is dropped unused gets the web view's empty
    // reply.
    using Respond = std::function<void(const CommandReply& reply)>;
    using Post = std::function<void(std::function<void()>)>;    // runs a task on the bridge's thread
    using CurrentUri = std::function<std::string()>;            // what the web view shows now

    struct Setup {
        std::string key;
        std::vector<std::string> own_origins;
        std::string window_label = "main";
        std::string webview_label = "main";
        const PermissionAuthority* authority = nullptr;
        CommandDispatcher* dispatcher = nullptr;
        RunScript run_script;
        Post post;
        CurrentUri current_uri;
    };

    explicit Bridge(Setup setup);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // One script message from the page and its reply. Called on the bridge's
    // thread.
    void on_message(std::string_view text, Respond respond);
    // The web view started loading a new document: its listeners are gone and
    // replies still owed to the old one are dropped.
    void on_page_load_started();
    // Sends an event to the page when it listens for it; false otherwise.
    bool emit(std::string_view event, std::string_view payload_json);

    BridgeStats stats() const;

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

}  // namespace tolvek::app
