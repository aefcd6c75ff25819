/*
 * Takes a page message through the key, shape, origin and permission checks, then answers listen
 * and unlisten itself or hands the command to the dispatcher. Once the origin check has passed,
 * the message's Respond waits in `owed` under a serial number; the reply comes back through `post`
 * to `deliver`, which checks the page again. A page load empties `owed` and `listeners`, cutting
 * off replies and events meant for the old document. Those maps and the two id counters have no
 * lock and belong to the bridge's thread, while the stats have their own mutex.
 */
#include "bridge.hpp"

#include <array>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "crypto.hpp"

namespace tolvek::app {

namespace {

// A JavaScript string literal holding `text` (JSON string syntax, ASCII only,
// so U+2028 and U+2029 are escaped too).
std::string js_string(std::string_view text) {
    // The `replace` handler turns invalid UTF-8 into U+FFFD, where the default handler would
    // throw.
    return nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

bool same_key(std::string_view given, std::string_view expected) {
    // `CRYPTO_memcmp` needs equal lengths, and an empty expected key must match nothing, not even
    // an empty given one. The comparison takes the same time wherever the first difference lies.
    if (expected.empty() || given.size() != expected.size()) return false;
    return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

}  // namespace

std::expected<std::string, std::string> make_bridge_key() {
    // The 32 bytes become 64 hex digits.
    std::array<std::uint8_t, 32> bytes{};
    if (!tolvek::random_bytes(bytes)) return std::unexpected("the system random source failed");
    return tolvek::to_hex(bytes);
}

std::string event_script(std::string_view event, std::string_view payload_json) {
    // The payload is quoted as a string, not pasted in as code: `{"n":1}` arrives as `"{\"n\":1}"`
    // and `receiveEvent` parses it.
    return "window.__TOLVEK_BRIDGE__.receiveEvent(" + js_string(event) + ", " + js_string(payload_json) + ");";
}

// Held by a `shared_ptr` so that reply sinks can keep weak references and notice when the bridge
// is gone.
struct Bridge::Core {
    Setup setup;
    std::uint64_t next_call = 1;
    std::map<std::uint64_t, Respond> owed;  // call -> its reply, for the page being shown
    std::uint64_t next_listener = 1;
    std::map<std::uint64_t, std::string> listeners;  // listener id -> event name
    mutable std::mutex stats_mutex;
    BridgeStats stats;

    explicit Core(Setup s) : setup(std::move(s)) {}

    // `f` runs with the mutex held, so it must not call `count` or read the stats through
    // `Bridge::stats`.
    template <class F>
    void count(F&& f) {
        std::lock_guard lock(stats_mutex);
        f(stats);
    }

    bool page_is_own() const {
        // These views point into `setup.own_origins`, which outlives the call.
        std::vector<std::string_view> origins(setup.own_origins.begin(), setup.own_origins.end());
        return page_context(setup.current_uri ? setup.current_uri() : std::string(), origins) == PageContext::local;
    }

    // On the bridge's thread: answer the call if it is still owed to the page
    // being shown.
    void deliver(std::uint64_t call, const CommandReply& reply) {
        auto it = owed.find(call);
        // The entry is missing after a page load or an earlier reply to the same call. If the
        // entry is there but the page is foreign, it is erased so that it cannot be answered
        // later.
        if (it == owed.end() || !page_is_own()) {
            if (it != owed.end()) owed.erase(it);
            count([](BridgeStats& s) { ++s.stale_replies; });
            return;
        }
        // Taken out of the map before the call, so the reply is used once even if `respond` leads
        // back into the bridge.
        Respond respond = std::move(it->second);
        owed.erase(it);
        count([](BridgeStats& s) { ++s.replies; });
        respond(reply);
    }
};

Bridge::Bridge(Setup setup) : core_(std::make_shared<Core>(std::move(setup))) {}

Bridge::~Bridge() = default;

BridgeStats Bridge::stats() const {
    std::lock_guard lock(core_->stats_mutex);
    return core_->stats;
}

void Bridge::on_page_load_started() {
    // The id counters are not reset: a late reply to call 7 can then never match a new page's
    // call.
    core_->owed.clear();
    core_->listeners.clear();
}

bool Bridge::emit(std::string_view event, std::string_view payload_json) {
    Core& core = *core_;
    bool listened = false;
    for (const auto& [id, name] : core.listeners) listened = listened || name == event;
    // True means that the script was handed to `run_script`, not that a callback ran.
    if (!listened || !core.page_is_own()) return false;
    core.count([](BridgeStats& s) { ++s.events; });
    core.setup.run_script(event_script(event, payload_json));
    return true;
}

void Bridge::on_message(std::string_view text, Respond respond) {
    Core& core = *core_;
    // With exceptions turned off, bad JSON gives a discarded value instead of a throw.
    nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        core.count([](BridgeStats& s) { ++s.malformed; });
        return;
    }
    auto key = message.find("key");
    // Tested before the other members, so a message with a wrong key counts as `refused_key` even
    // if its `id` or `cmd` is bad too.
    if (key == message.end() || !key->is_string() || !same_key(key->get_ref<const std::string&>(), core.setup.key)) {
        core.count([](BridgeStats& s) { ++s.refused_key; });
        return;
    }
    auto id_member = message.find("id");
    auto cmd_member = message.find("cmd");
    // The page's `id` is checked for type and not used further; replies are matched by the
    // bridge's own serial.
    if (id_member == message.end() || !id_member->is_number_unsigned() || cmd_member == message.end() ||
        !cmd_member->is_string()) {
        core.count([](BridgeStats& s) { ++s.malformed; });
        return;
    }
    const std::string cmd = cmd_member->get<std::string>();
    auto args_member = message.find("args");
    nlohmann::json args = args_member == message.end() ? nlohmann::json::object() : *args_member;

    // Only the application's own page is ever answered.
    std::vector<std::string_view> origins(core.setup.own_origins.begin(), core.setup.own_origins.end());
    std::string uri = core.setup.current_uri ? core.setup.current_uri() : std::string();
    PageContext context = page_context(uri, origins);
    if (context != PageContext::local) {
        core.count([](BridgeStats& s) { ++s.refused_origin; });
        return;
    }

    const std::uint64_t serial = core.next_call++;
    // Must come before the permission check, because refusals also travel through the sink and
    // `deliver` needs the entry.
    core.owed.emplace(serial, std::move(respond));
    std::weak_ptr<Core> weak = core_;
    ReplyChannel::Sink sink = [weak, serial](CommandReply reply) {
        auto strong = weak.lock();
        if (!strong) return;
        // Runs on the thread that sends the reply, so it touches no maps and leaves that to the
        // posted task. The task locks the weak pointer again, since the bridge may be destroyed
        // while it is queued.
        strong->setup.post([weak, serial, reply = std::move(reply)] {
            if (auto alive = weak.lock()) alive->deliver(serial, reply);
        });
    };
    CommandCall call{cmd, args.dump(), ReplyChannel(cmd, std::move(sink))};

    Caller caller{core.setup.window_label, core.setup.webview_label, context};
    if (auto refusal = check_command(*core.setup.authority, caller, cmd)) {
        core.count([](BridgeStats& s) { ++s.refused_acl; });
        call.reply.send(CommandReply::error(*refusal));
        return;
    }
    core.count([](BridgeStats& s) { ++s.accepted; });

    if (cmd == event_listen_command) {
        auto event = args.find("event");
        if (!args.is_object() || event == args.end() || !event->is_string()) {
            call.reply.send(CommandReply::error("invalid args `event` for command `" + cmd + "`: expected a string"));
            return;
        }
        std::uint64_t listener = core.next_listener++;
        core.listeners.emplace(listener, event->get<std::string>());
        // The id goes back as JSON text, such as `1`; the page sends that number to unlisten.
        call.reply.send(CommandReply::value(std::to_string(listener)));
        return;
    }
    if (cmd == event_unlisten_command) {
        auto listener = args.is_object() ? args.find("id") : args.end();
        if (listener == args.end() || !listener->is_number_unsigned()) {
            call.reply.send(CommandReply::error("invalid args `id` for command `" + cmd + "`: expected an unsigned integer"));
            return;
        }
        // Erasing an unknown id does nothing and is still answered with null.
        core.listeners.erase(listener->get<std::uint64_t>());
        call.reply.send(CommandReply::null());
        return;
    }
    // A granted platform command with no branch above ends here as "not found" and never reaches
    // the dispatcher.
    if (is_platform_command(cmd) || !core.setup.dispatcher || !core.setup.dispatcher->dispatch(call)) {
        call.reply.send(CommandReply::error("Command " + cmd + " not found"));
    }
}

}  // namespace tolvek::app
