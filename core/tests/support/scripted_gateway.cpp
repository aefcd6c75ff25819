/*
 * Plays the network's side of the node protocol: it records each request, checks it, and answers
 * from a script or from a small model of leases, tasks, challenges and verifications. The server's
 * handler calls State::handle(), which classifies the path, logs the exchange and lets answer()
 * pick the reply. What a request did wrong is kept as faults in its log entry, apart from the
 * status it gets. Tests and handler share one State under one mutex, and a condition variable
 * wakes held polls and waiting tests. Ids must be granted before they are used, and a commit must
 * come before its result or reveal.
 */
#include "support/scripted_gateway.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace tolvek::test {

namespace {

using std::chrono::milliseconds;

constexpr std::string_view prefix = "/v1/node-gateway";

// Writes a u128 in decimal, since std::to_string() has no overload for it. Digits come out lowest
// first and go in at the front: 205 yields 5, then 0, then 2. Zero needs its own line because the
// loop would leave the text empty.
std::string dec(u128 v) {
    if (v == 0) return "0";
    std::string out;
    while (v > 0) {
        out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return out;
}

u128 system_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<milliseconds>(since).count();
    // A clock set before 1970 gives a negative count, which would turn into a huge unsigned
    // number; it becomes 0 here.
    return ms < 0 ? 0 : static_cast<u128>(ms);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Turns "%XX" into its byte, so "%41" becomes 4 * 16 + 1 = 65, the letter A. A percent sign
// without two hexadecimal digits after it is copied as it stands, so this never fails;
// encoded_segment() is what reports it.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 &&
            hex_digit(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// An id segment the node must have percent-encoded: only A-Z a-z 0-9 - . _ ~
// and "%XX" may stand in it.
bool encoded_segment(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~';
        if (plain) continue;
        // Both digits must lie inside the segment: "%4" at the end is refused.
        if (c == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 &&
            hex_digit(s[i + 2]) >= 0) {
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

// The type is tested first because get_ref() throws on a value that is not a string. Uppercase
// digits are refused, so a hash has just one accepted spelling.
bool lower_hex64(const nlohmann::json& v) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    if (s.size() != 64) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Expects text that lower_hex64() has accepted, because hex_digit() gives -1 for other characters
// and that would be mixed into the byte. 64 characters give 32 bytes.
std::string hex_bytes(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(hex_digit(hex[i]) * 16 + hex_digit(hex[i + 1]));
    return out;
}

// A body that is no object, a missing member and a member of another type all give empty text, so
// the handlers can build the signed texts without throwing on a malformed request. Where the
// difference matters, they look at the member itself.
std::string text_of(const nlohmann::json& body, const char* name) {
    if (!body.is_object() || !body.contains(name) || !body[name].is_string()) return {};
    return body[name].get<std::string>();
}

// Counts UTF-8 characters (bytes that do not continue a sequence).
std::size_t utf8_chars(std::string_view s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

Reply problem(std::uint16_t status, std::string_view code, std::string_view title) {
    return Reply::problem(status, code, title);
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// an endpoint is added. faults() puts these names in front of its messages.
std::string_view endpoint_name(Endpoint endpoint) {
    switch (endpoint) {
        case Endpoint::Leases: return "leases";
        case Endpoint::Extend: return "extend";
        case Endpoint::Release: return "release";
        case Endpoint::Commit: return "commit";
        case Endpoint::Result: return "result";
        case Endpoint::Liveness: return "liveness";
        case Endpoint::VerificationCommit: return "verification-commit";
        case Endpoint::VerificationReveal: return "verification-reveal";
        case Endpoint::FraudProof: return "fraud-proof";
        case Endpoint::Heartbeat: return "heartbeat";
        case Endpoint::Capabilities: return "capabilities";
        case Endpoint::Snapshot: return "snapshot";
        case Endpoint::NetProbe: return "net-probe";
        case Endpoint::Unknown: break;
    }
    return "unknown";
}

std::string rfc3339_utc(u128 unix_ms) {
    // Days to civil date (proleptic Gregorian), after H. Hinnant's algorithm.
    long long ms = static_cast<long long>(unix_ms);
    // Splits the time into whole days and the milliseconds of the last day. Day 0 serves as the
    // example below.
    long long days = ms / 86'400'000;
    long long rest = ms % 86'400'000;
    // Moves day 0 to 1 March of year 0, so that the leap day falls at the end of each counted
    // year. Day 0 gives z = 719468, era = 4 and doe = 135080.
    long long z = days + 719468;
    long long era = z / 146097;
    long long doe = z - era * 146097;
    // The divisions take out the leap days before dividing by 365: (135080 - 92 + 3 - 0) / 365 =
    // 369, so y = 369 + 1600 = 1969.
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = yoe + era * 400;
    // Day of the year counted from March: 135080 - (134685 + 92 - 3) = 306.
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months are counted from March as 0: (5 * 306 + 2) / 153 = 10, which the lines below turn
    // into day 1 of month 1.
    long long mp = (5 * doy + 2) / 153;
    long long d = doy - (153 * mp + 2) / 5 + 1;
    long long m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the counted year that began the March before, so the calendar
    // year is one higher: 1969 becomes 1970.
    if (m <= 2) ++y;
    auto pad = [](long long v, std::size_t width) {
        std::string s = std::to_string(v);
        // Without the size test, a number wider than `width` would make the unsigned subtraction
        // wrap into an enormous count of zeros.
        return std::string(s.size() < width ? width - s.size() : 0, '0') + s;
    };
    return pad(y, 4) + "-" + pad(m, 2) + "-" + pad(d, 2) + "T" + pad(rest / 3'600'000, 2) + ":" +
           pad(rest / 60'000 % 60, 2) + ":" + pad(rest / 1000 % 60, 2) + "." + pad(rest % 1000, 3) + "Z";
}

// ---- state --------------------------------------------------------------------------------

struct ScriptedGateway::State {
    Options options;
    std::string base_url;

    // Guards the members that change after construction. It is not recursive, so code that runs
    // under it, such as the options' clock or a test's condition, must not call a gateway method
    // that locks it again.
    mutable std::mutex mutex;
    // Signalled when a grant is queued or taken, when an exchange is logged or completed, and on
    // closing. Waiters of different kinds share it, hence notify_all() and a predicate at each
    // wait.
    mutable std::condition_variable changed;
    // Ends a held lease poll early, so that shutdown need not sit out the hold.
    bool closing = false;

    std::deque<Grant> grants;
    // Replies used up one per request, in the order given, ahead of the standing reply for the
    // same endpoint.
    std::map<Endpoint, std::deque<Reply>> once;
    std::map<Endpoint, Reply> standing;
    // What a matching verification reveal is answered with, by verification id. An entry stays
    // after use.
    std::map<std::string, nlohmann::json> outcomes;
    struct Served {
        std::string body;
        // The pacing values are passed on unchanged in the reply for this file.
        std::size_t pace_bytes = 0;
        milliseconds pace_interval{0};
    };
    std::map<std::string, Served> files;

    struct Lease {
        std::string task_id;
        std::uint32_t extensions_left = 0;
        // A released lease stays in the map, so that a second release is told apart from one that
        // was never granted.
        bool released = false;
    };
    std::map<std::string, Lease> leases;
    struct Task {
        std::string lease_id;
        std::optional<std::string> commitment;
        // Unix milliseconds from which a result is accepted; 0 means at once.
        u128 reveal_after = 0;
        bool submitted = false;
    };
    std::map<std::string, Task> tasks;
    std::map<std::string, std::string> challenges;  // id -> nonce
    // A key with no value is a verification that was issued but not yet committed to; a missing
    // key was never issued.
    std::map<std::string, std::optional<std::string>> verifications;  // id -> commitment
    std::uint64_t proofs = 0;

    std::vector<Exchange> log;

    // Deadlines, acknowledgements and the reveal check all take the time from here, so a test's
    // own clock moves them together.
    u128 now() const { return options.clock ? options.clock() : system_ms(); }

    std::optional<Reply> handle(const RecordedRequest& request);
    void classify(Exchange& x) const;
    void check_signed(Exchange& x) const;
    void check_text_signature(Exchange& x, const std::string& text) const;
    // The lock is passed down because serve_grant() lets go of it while it waits; the other
    // handlers run with it held throughout.
    Reply answer(Exchange& x, std::unique_lock<std::mutex>& lock);
    Reply serve_grant(Exchange& x, std::unique_lock<std::mutex>& lock);
    Reply on_commit(Exchange& x);
    Reply on_result(Exchange& x);
    Reply on_extend(Exchange& x);
    Reply on_release(Exchange& x);
    Reply on_liveness(Exchange& x);
    Reply on_verification_commit(Exchange& x);
    Reply on_verification_reveal(Exchange& x);
    Reply on_fraud_proof(Exchange& x);
};

// Sets the endpoint and, where the path carries one, the decoded id. Method and number of segments
// must both fit; otherwise the endpoint keeps its initial value.
void ScriptedGateway::State::classify(Exchange& x) const {
    const std::string& path = x.request.path;
    // Served files are looked up first and by the exact path, so a file may even lie under the
    // protocol's prefix.
    if (x.request.method == "GET" && files.contains(path)) {
        x.endpoint = Endpoint::Snapshot;
        return;
    }
    if (!path.starts_with(prefix)) return;
    std::vector<std::string_view> parts;
    std::string_view rest = std::string_view(path).substr(prefix.size());
    while (!rest.empty()) {
        // Turns away a path that merely begins with the same letters, such as "/v1/node-gatewayX".
        if (rest.front() != '/') return;
        rest.remove_prefix(1);
        std::size_t end = rest.find('/');
        // Splits before decoding, so an encoded slash stays inside its segment:
        // "/tasks/a%2Fb/commit" has three parts and the id "a/b". A trailing slash adds an empty
        // part, and the path then matches nothing below.
        parts.push_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    const std::string& m = x.request.method;
    // Reads parts[1], so it may be called only after the size has been tested. A badly encoded id
    // is a fault, yet the request is still handled under the decoded id.
    auto with_id = [&](Endpoint e) {
        x.endpoint = e;
        if (!encoded_segment(parts[1])) x.faults.push_back("id not percent-encoded in the path: " + std::string(parts[1]));
        x.id = percent_decode(parts[1]);
    };
    if (parts.size() == 1 && m == "POST" && parts[0] == "leases") x.endpoint = Endpoint::Leases;
    else if (parts.size() == 1 && m == "POST" && parts[0] == "heartbeat") x.endpoint = Endpoint::Heartbeat;
    else if (parts.size() == 1 && m == "PUT" && parts[0] == "capabilities") x.endpoint = Endpoint::Capabilities;
    else if (parts.size() == 1 && m == "POST" && parts[0] == "fraud-proofs") x.endpoint = Endpoint::FraudProof;
    else if (parts.size() == 1 && m == "POST" && parts[0] == "net-probe") x.endpoint = Endpoint::NetProbe;
    else if (parts.size() == 3 && m == "POST" && parts[0] == "leases" && parts[2] == "extend") with_id(Endpoint::Extend);
    else if (parts.size() == 3 && m == "POST" && parts[0] == "leases" && parts[2] == "release") with_id(Endpoint::Release);
    else if (parts.size() == 3 && m == "POST" && parts[0] == "tasks" && parts[2] == "commit") with_id(Endpoint::Commit);
    else if (parts.size() == 3 && m == "POST" && parts[0] == "tasks" && parts[2] == "result") with_id(Endpoint::Result);
    else if (parts.size() == 3 && m == "POST" && parts[0] == "liveness" && parts[2] == "response")
        with_id(Endpoint::Liveness);
    else if (parts.size() == 3 && m == "POST" && parts[0] == "verifications" && parts[2] == "commit")
        with_id(Endpoint::VerificationCommit);
    else if (parts.size() == 3 && m == "POST" && parts[0] == "verifications" && parts[2] == "reveal")
        with_id(Endpoint::VerificationReveal);
}

// Checks the signature over the request as a whole and the node's name in the header. Both may add
// a fault to the same exchange, and neither stops the answer.
void ScriptedGateway::State::check_signed(Exchange& x) const {
    if (x.request.signature != SignatureVerdict::Valid)
        x.faults.push_back(x.request.signature == SignatureVerdict::Absent
                               ? std::string("request not signed")
                               : "request signature: " + x.request.signature_detail);
    const std::string* node = x.request.header("Tolvek-Node-Id");
    if (!node || *node != options.node_id)
        x.faults.push_back("Tolvek-Node-Id is " + (node ? "\"" + *node + "\"" : std::string("missing")));
}

// Checks the second signature, the one in the body, over a text that the caller rebuilds from the
// fields received. A changed field, or a different order of the lines, makes it fail, and the
// fault shows the text that was expected.
void ScriptedGateway::State::check_text_signature(Exchange& x, const std::string& text) const {
    std::string detail;
    if (!verify_ed25519_b64(options.node_key, text, text_of(x.body, "signature"), detail))
        x.faults.push_back("signed text: " + detail + " over: " + text);
}

// Answers a lease poll with at most one grant. With none queued it holds the request for a while,
// then replies with nothing but the server's time if there is still none.
Reply ScriptedGateway::State::serve_grant(Exchange& x, std::unique_lock<std::mutex>& lock) {
    std::uint64_t wait_s = 0;
    if (x.body.is_object() && x.body.contains("wait_s") && x.body["wait_s"].is_number_unsigned())
        wait_s = x.body["wait_s"].get<std::uint64_t>();
    if (grants.empty()) {
        // The shorter of the two waits counts: wait_s = 20 with a hold of 500 ms waits 500 ms. A
        // missing or negative wait_s leaves 0, and the reply comes at once.
        auto hold = std::min<milliseconds>(options.empty_poll_hold, milliseconds(wait_s * 1000));
        // The mutex is free during this wait, so other requests are answered and grow the log
        // meanwhile. Two polls may wake for one grant; the loser finds the queue empty and gets
        // the empty reply.
        changed.wait_for(lock, hold, [&] { return closing || !grants.empty(); });
    }
    // Read after the wait, so that deadlines count from the moment of the grant and not from the
    // start of the poll.
    u128 now_ms = now();
    if (grants.empty()) {
        nlohmann::json body = nlohmann::json::object();
        body["server_time"] = rfc3339_utc(now_ms);
        return Reply::json(200, body.dump());
    }
    Grant g = std::move(grants.front());
    grants.pop_front();
    changed.notify_all();
    auto stamp = [&](Item& item, const char* member) {
        // A time limit replaces whatever deadline the value holds, and a negative one is raised to
        // zero, which makes the deadline the present moment. Without a limit the value goes out as
        // the test wrote it.
        if (item.due_in) item.value[member] = rfc3339_utc(now_ms + static_cast<u128>(std::max<long long>(0, item.due_in->count())));
        return item.value;
    };
    nlohmann::json body = nlohmann::json::object();
    body["tickets"] = nlohmann::json::array();
    body["verifications"] = nlohmann::json::array();
    body["liveness"] = nlohmann::json::array();
    for (auto& t : g.tickets) {
        auto v = stamp(t, "deadline");
        std::string lease_id = v.value("lease_id", "");
        std::string task_id = v.value("task_id", "");
        // Granting the same ids again overwrites both records: the extensions are full once more,
        // and any commitment or submission of the task is forgotten.
        leases[lease_id] = Lease{task_id, options.extensions, false};
        tasks[task_id] = Task{lease_id, std::nullopt, 0, false};
        body["tickets"].push_back(std::move(v));
    }
    for (auto& t : g.verifications) {
        auto v = stamp(t, "commit_deadline");
        // Registers the id without a commitment, so a reveal that comes first gets 409.
        verifications[v.value("verification_id", "")] = std::nullopt;
        body["verifications"].push_back(std::move(v));
    }
    for (auto& t : g.liveness) {
        auto v = stamp(t, "deadline");
        // The nonce is kept because on_liveness() works out the expected answer from it.
        challenges[v.value("challenge_id", "")] = v.value("nonce", "");
        body["liveness"].push_back(std::move(v));
    }
    if (g.server_time) body["server_time"] = rfc3339_utc(now_ms);
    // A raw body replaces only the text sent. The items of the grant have been registered above
    // all the same, so later requests can refer to them.
    Reply reply = Reply::json(200, g.raw_body.empty() ? body.dump() : g.raw_body);
    reply.delay = g.delay;
    reply.hang = g.hang;
    return reply;
}

// Stores the commitment that on_result() later compares with the revealed hashes. A further commit
// for the same task replaces the stored one and sets the opening time anew.
Reply ScriptedGateway::State::on_commit(Exchange& x) {
    std::string lease_id = text_of(x.body, "lease_id");
    std::string commitment = text_of(x.body, "commitment");
    check_text_signature(x, "tolvek-task-commit-v1\n" + x.id + "\n" + lease_id + "\n" + commitment);
    auto task = tasks.find(x.id);
    // A wrong lease is noted as a fault only; the 404 further down is for an unknown task.
    if (task == tasks.end() || task->second.lease_id != lease_id)
        x.faults.push_back("lease " + lease_id + " was not granted for this task");
    // Looks at the raw member, since text_of() would turn a wrong type into empty text. The object
    // test comes first because value() throws on anything else.
    if (!lower_hex64(x.body.is_object() ? x.body.value("commitment", nlohmann::json()) : nlohmann::json()))
        x.faults.push_back("commitment is not 64 lowercase hexadecimal characters");
    if (task == tasks.end()) return problem(404, "E-TASK-NOT-FOUND", "no such task");
    task->second.commitment = commitment;
    u128 now_ms = now();
    nlohmann::json ack = nlohmann::json::object();
    if (options.reveal_delay.count() > 0) {
        // With a delay of 2000 ms and a commit at 10000, results are turned away until 12000.
        task->second.reveal_after = now_ms + static_cast<u128>(options.reveal_delay.count());
        ack["reveal_open"] = false;
        ack["reveal_after"] = rfc3339_utc(task->second.reveal_after);
    } else {
        task->second.reveal_after = 0;
        ack["reveal_open"] = true;
    }
    ack["server_time"] = rfc3339_utc(now_ms);
    return Reply::json(200, ack.dump());
}

// Takes the revealed hashes and salt for a task. The refusals come in a fixed order: unknown task
// 404, no commitment 409, too early 425, no match 422. Only a result that passes them all marks
// the task as submitted.
Reply ScriptedGateway::State::on_result(Exchange& x) {
    std::string lease_id = text_of(x.body, "lease_id");
    std::string output_hash = text_of(x.body, "output_hash");
    bool has_rounded = x.body.is_object() && x.body.contains("rounded_hash");
    std::string rounded = text_of(x.body, "rounded_hash");
    std::string salt = text_of(x.body, "salt");
    // Without a rounded hash its line is still part of the signed text, as an empty last line.
    check_text_signature(x, "tolvek-task-result-v1\n" + x.id + "\n" + lease_id + "\n" + output_hash + "\n" + rounded);
    if (!x.body.is_object() || !x.body.contains("runtime_ms") || !x.body["runtime_ms"].is_number_unsigned())
        x.faults.push_back("runtime_ms missing or not an unsigned number");
    if (!lower_hex64(x.body.is_object() ? x.body.value("salt", nlohmann::json()) : nlohmann::json()))
        x.faults.push_back("salt is not 64 lowercase hexadecimal characters");
    auto task = tasks.find(x.id);
    if (task == tasks.end() || task->second.lease_id != lease_id)
        x.faults.push_back("lease " + lease_id + " was not granted for this task");
    if (task == tasks.end()) return problem(404, "E-TASK-NOT-FOUND", "no such task");
    if (!task->second.commitment) {
        x.faults.push_back("result before any commit");
        return problem(409, "E-COMMIT-REQUIRED", "commit first");
    }
    u128 now_ms = now();
    // A result at exactly reveal_after is accepted.
    if (now_ms < task->second.reveal_after) {
        x.faults.push_back("result before the reveal opened");
        Reply r = problem(425, "E-REVEAL-NOT-OPEN", "reveal not open yet");
        u128 wait_ms = task->second.reveal_after - now_ms;
        // Rounds up to whole seconds, so a client that obeys does not return too early: 1500 ms
        // gives (1500 + 999) / 1000 = 2, and 1000 ms gives 1.
        r.headers.push_back({"Retry-After", dec((wait_ms + 999) / 1000)});
        return r;
    }
    std::string expected;
    // The digest runs over the raw bytes, 32 for each value, not over their hexadecimal text. A
    // rounded hash that is present but malformed leaves `expected` empty and is not treated as
    // absent.
    if (lower_hex64(output_hash) && (!has_rounded || lower_hex64(rounded)) && lower_hex64(salt))
        expected = sha256_hex_of(hex_bytes(output_hash) + (has_rounded ? hex_bytes(rounded) : std::string()) +
                                 hex_bytes(salt));
    // The test for empty keeps malformed hashes from matching a commitment that was itself stored
    // as empty text.
    if (expected.empty() || expected != *task->second.commitment) {
        x.faults.push_back("reveal does not match the commitment " + *task->second.commitment);
        return problem(422, "E-REVEAL-MISMATCH", "reveal does not match the commitment");
    }
    task->second.submitted = true;
    return Reply::json(200, R"({"accepted":true})");
}

Reply ScriptedGateway::State::on_extend(Exchange& x) {
    // Compares the raw bytes, so even "{ }" is a fault.
    if (x.request.body != "{}") x.faults.push_back("extension body is not {}");
    auto lease = leases.find(x.id);
    if (lease == leases.end() || lease->second.released) return problem(404, "E-LEASE-NOT-FOUND", "no such lease");
    // Must come before the decrement, which would wrap an unsigned 0 round to its largest value.
    if (lease->second.extensions_left == 0) return problem(409, "E-LEASE-EXTEND-LIMIT", "no extensions left");
    --lease->second.extensions_left;
    u128 now_ms = now();
    nlohmann::json ack = nlohmann::json::object();
    // Counts from now and not from the previous expiry, so extending early does not add up.
    ack["expires_at"] = rfc3339_utc(now_ms + static_cast<u128>(options.extend_by.count()));
    ack["extensions_left"] = lease->second.extensions_left;
    ack["server_time"] = rfc3339_utc(now_ms);
    return Reply::json(200, ack.dump());
}

// Checks the reason and the optional detail, then marks the lease as released. Bad contents and a
// second release are recorded as faults but still get 200; only a lease that was never granted
// gets 404.
Reply ScriptedGateway::State::on_release(Exchange& x) {
    static const std::string reasons[] = {"no_runner", "package_missing", "failed", "cancelled"};
    std::string reason = text_of(x.body, "reason");
    if (std::find(std::begin(reasons), std::end(reasons), reason) == std::end(reasons))
        x.faults.push_back("unknown release reason \"" + reason + "\"");
    if (!x.body.is_object()) {
        x.faults.push_back("release body is not an object");
    } else if (x.body.contains("detail")) {
        const auto& detail = x.body["detail"];
        // The limit counts characters, not bytes: 200 two-byte letters fill 400 bytes and still
        // pass.
        if (!detail.is_string()) x.faults.push_back("release detail is not a text");
        else if (utf8_chars(detail.get<std::string>()) > 200) x.faults.push_back("release detail longer than 200 characters");
    }
    auto lease = leases.find(x.id);
    if (lease == leases.end()) {
        x.faults.push_back("release of a lease never granted");
        return problem(404, "E-LEASE-NOT-FOUND", "no such lease");
    }
    if (lease->second.released) x.faults.push_back("lease released twice");
    lease->second.released = true;
    return Reply::json(200, "{}");
}

Reply ScriptedGateway::State::on_liveness(Exchange& x) {
    auto challenge = challenges.find(x.id);
    if (challenge == challenges.end()) {
        x.faults.push_back("answer to a challenge never issued");
        return problem(404, "E-CHALLENGE-NOT-FOUND", "no such challenge");
    }
    // Works out the one right answer from the nonce that was issued and this node's id,
    // independently of what the node sent.
    std::string answer = sha256_hex_of("tolvek-liveness-answer-v1\n" + x.id + "\n" + challenge->second + "\n" +
                                       options.node_id);
    if (text_of(x.body, "answer") != answer) x.faults.push_back("liveness answer is not " + answer);
    // The signed text holds the expected answer, not the one received, so a wrong answer normally
    // brings a signature fault as well.
    check_text_signature(x, "tolvek-liveness-v1\n" + x.id + "\n" + answer);
    std::string expected_body = "{\"answer\":\"" + answer + "\",\"signature\":" +
                                nlohmann::json(text_of(x.body, "signature")).dump() + "}";
    // Compares bytes, so the order of the members, added spaces or an extra member count as
    // faults. The reply is 204 in either case, and the challenge stays open to further answers.
    if (x.request.body != expected_body) x.faults.push_back("liveness body is not " + expected_body);
    return Reply::empty(204);
}

Reply ScriptedGateway::State::on_verification_commit(Exchange& x) {
    std::string commitment = text_of(x.body, "commitment");
    check_text_signature(x, "tolvek-verification-commit-v1\n" + x.id + "\n" + commitment);
    auto v = verifications.find(x.id);
    if (v == verifications.end()) {
        x.faults.push_back("commit for a verification never issued");
        return problem(404, "E-VERIFICATION-NOT-FOUND", "no such verification");
    }
    // A second commit overwrites the first, and the reveal is compared with the latest.
    v->second = commitment;
    return Reply::json(200, "{}");
}

Reply ScriptedGateway::State::on_verification_reveal(Exchange& x) {
    std::string output_hash = text_of(x.body, "output_hash");
    bool has_rounded = x.body.is_object() && x.body.contains("rounded_hash");
    std::string rounded = text_of(x.body, "rounded_hash");
    std::string salt = text_of(x.body, "salt");
    check_text_signature(x, "tolvek-verification-result-v1\n" + x.id + "\n" + output_hash + "\n" + rounded);
    auto v = verifications.find(x.id);
    // An id that was never issued and one without a commit get the same 409 here.
    if (v == verifications.end() || !v->second) {
        x.faults.push_back("reveal without a commit");
        return problem(409, "E-COMMIT-REQUIRED", "commit first");
    }
    std::string expected;
    if (lower_hex64(output_hash) && (!has_rounded || lower_hex64(rounded)) && lower_hex64(salt))
        expected = sha256_hex_of(hex_bytes(output_hash) + (has_rounded ? hex_bytes(rounded) : std::string()) +
                                 hex_bytes(salt));
    if (expected != *v->second) {
        x.faults.push_back("verification reveal does not match its commitment");
        return problem(422, "E-REVEAL-MISMATCH", "reveal does not match the commitment");
    }
    auto scripted = outcomes.find(x.id);
    // A scripted outcome is reached only after the reveal has matched its commitment; without one
    // the verdict is "match".
    if (scripted != outcomes.end()) return Reply::json(200, scripted->second.dump());
    nlohmann::json o = {{"verification_id", x.id}, {"result", "match"}, {"fraud_proof_suggested", false}};
    return Reply::json(200, o.dump());
}

Reply ScriptedGateway::State::on_fraud_proof(Exchange& x) {
    std::string input_hash, checker_hash;
    if (x.body.is_object() && x.body.contains("evidence") && x.body["evidence"].is_object()) {
        input_hash = text_of(x.body["evidence"], "input_hash");
        checker_hash = text_of(x.body["evidence"], "checker_output_hash");
    } else {
        x.faults.push_back("fraud proof without evidence");
    }
    // The empty line between the two hashes belongs to the signed text; dropping it would make the
    // signature check fail.
    check_text_signature(x, "tolvek-fraud-proof-v1\n" + text_of(x.body, "task_id") + "\n" +
                                text_of(x.body, "verification_id") + "\n" + input_hash + "\n\n" + checker_hash);
    // Counts before use, so the first id is "fp-1". The handler also runs when the reply is
    // scripted, so after one scripted reply the next id is "fp-2".
    nlohmann::json reply = {{"id", "fp-" + dec(++proofs)}, {"status", "accepted"}};
    return Reply::json(200, reply.dump());
}

Reply ScriptedGateway::State::answer(Exchange& x, std::unique_lock<std::mutex>& lock) {
    // Checks first, for every request; then a scripted reply, which changes
    // no state; then the network's own answer.
    auto scripted = [&]() -> std::optional<Reply> {
        auto q = once.find(x.endpoint);
        // A used-up queue stays in the map with nothing in it, so finding the key is not enough.
        if (q != once.end() && !q->second.empty()) {
            Reply r = std::move(q->second.front());
            q->second.pop_front();
            return r;
        }
        auto s = standing.find(x.endpoint);
        if (s != standing.end()) return s->second;
        return std::nullopt;
    };
    switch (x.endpoint) {
        case Endpoint::Snapshot: {
            // Cannot throw: classify() found this path under the same lock, and entries are never
            // removed.
            const Served& f = files.at(x.request.path);
            Reply r;
            r.status = 200;
            r.headers.push_back({"Content-Type", "application/json"});
            r.body = f.body;
            r.pace_bytes = f.pace_bytes;
            r.pace_interval = f.pace_interval;
            // A scripted reply for the snapshot endpoint stands in for every served file, whatever
            // its path.
            if (auto s = scripted()) return *s;
            return r;
        }
        case Endpoint::Unknown:
            // Returns before scripted() is asked, so a reply queued for the unknown endpoint is
            // not used.
            x.faults.push_back("unknown endpoint " + x.request.method + " " + x.request.path);
            return problem(404, "E-NOT-FOUND", "unknown endpoint");
        default: break;
    }
    // Snapshot downloads and unknown paths have returned by now, so they are not expected to carry
    // the node's signature.
    check_signed(x);
    // The usual handlers for leases, commits and results are passed over, so a grant stays queued
    // and a commitment is not stored. After a scripted 200 to a task's first commit, its result
    // still gets 409 from on_result().
    if (auto s = scripted()) {
        // The signed texts are checked all the same; a release still
        // counts, so a lease handed back twice is seen.
        switch (x.endpoint) {
            case Endpoint::Commit: {
                std::string lease_id = text_of(x.body, "lease_id");
                check_text_signature(x, "tolvek-task-commit-v1\n" + x.id + "\n" + lease_id + "\n" +
                                            text_of(x.body, "commitment"));
                break;
            }
            case Endpoint::Result:
                check_text_signature(x, "tolvek-task-result-v1\n" + x.id + "\n" + text_of(x.body, "lease_id") + "\n" +
                                            text_of(x.body, "output_hash") + "\n" + text_of(x.body, "rounded_hash"));
                break;
            case Endpoint::Release: {
                auto lease = leases.find(x.id);
                if (lease != leases.end() && lease->second.released) x.faults.push_back("lease released twice");
                if (lease != leases.end()) lease->second.released = true;
                break;
            }
            // These two keep no state of note: their own checks run whole.
            case Endpoint::Liveness: (void)on_liveness(x); break;
            case Endpoint::FraudProof: (void)on_fraud_proof(x); break;
            default: break;
        }
        return *s;
    }
    switch (x.endpoint) {
        case Endpoint::Leases: return serve_grant(x, lock);
        case Endpoint::Commit: return on_commit(x);
        case Endpoint::Result: return on_result(x);
        case Endpoint::Extend: return on_extend(x);
        case Endpoint::Release: return on_release(x);
        case Endpoint::Liveness: return on_liveness(x);
        case Endpoint::VerificationCommit: return on_verification_commit(x);
        case Endpoint::VerificationReveal: return on_verification_reveal(x);
        case Endpoint::FraudProof: return on_fraud_proof(x);
        case Endpoint::Heartbeat: {
            nlohmann::json ack = {{"next_heartbeat_s", options.heartbeat_s}, {"server_time", rfc3339_utc(now())}};
            return Reply::json(200, ack.dump());
        }
        case Endpoint::Capabilities: return Reply::json(200, R"({"accepted":true})");
        // The network's longest wait: a test sees at most one probe.
        case Endpoint::NetProbe: return Reply::json(200, R"({"ip_family":4,"next_probe_s":3600})");
        default: break;
    }
    return problem(404, "E-NOT-FOUND", "unknown endpoint");
}

// Runs once per request and holds the mutex from classification to the finished log entry, except
// while a lease poll waits. Requests are therefore answered one after another.
std::optional<Reply> ScriptedGateway::State::handle(const RecordedRequest& request) {
    Exchange x;
    x.request = request;
    // Parsing without exceptions marks bad JSON as discarded, and the next line turns that into
    // null, so the handlers see a body that is no object.
    if (!request.body.empty()) x.body = nlohmann::json::parse(request.body, nullptr, false);
    if (x.body.is_discarded()) x.body = nullptr;
    std::unique_lock lock(mutex);
    classify(x);
    // An index and not a reference: while a poll waits, other requests may append to the log and
    // move its elements.
    std::size_t at = log.size();
    log.push_back(x);
    changed.notify_all();  // a request still being answered is seen at once
    Reply reply = answer(x, lock);
    // Status 0 in the log marks a request that is left without an answer.
    x.status = reply.hang ? 0 : reply.status;
    log[at] = std::move(x);
    changed.notify_all();
    return reply;
}

// ---- the public face -----------------------------------------------------------------------

ScriptedGateway::Item ScriptedGateway::echo_ticket(std::string_view task_id, milliseconds lease) {
    // Lease and task ids share one stem: "t1" gives "lease-t1". Items built by either ticket
    // helper for the same task id therefore name the same lease.
    std::string id(task_id);
    nlohmann::json t = {
        {"lease_id", "lease-" + id},
        {"task_id", id},
        {"task", "T-ECHO@1"},
        {"package", {{"name", "T-ECHO"}, {"version", "1"}, {"sha256", std::string(64, '0')}}},
        {"input", {{"url", "https://snapshots.invalid/echo"}, {"snapshot_hash", "echo-" + id}}},
        {"params", nullptr},
        {"check", "exact_hash"},
    };
    // The duration becomes a deadline only when the grant is served, so a ticket may be built long
    // before it is used.
    return Item{std::move(t), lease};
}

ScriptedGateway::Item ScriptedGateway::tcore_ticket(std::string_view task_id, milliseconds lease,
                                                    nlohmann::json package, std::string_view snapshot_url,
                                                    std::string_view snapshot_hash, nlohmann::json params) {
    std::string id(task_id);
    nlohmann::json t = {
        {"lease_id", "lease-" + id},
        {"task_id", id},
        {"task", "T-CORE@1"},
        {"package", std::move(package)},
        {"input", {{"url", std::string(snapshot_url)}, {"snapshot_hash", std::string(snapshot_hash)}}},
        {"params", std::move(params)},
        {"check", "exact_hash"},
    };
    return Item{std::move(t), lease};
}

ScriptedGateway::Item ScriptedGateway::challenge(std::string_view challenge_id, std::string_view nonce,
                                                 milliseconds due_in) {
    return Item{{{"challenge_id", std::string(challenge_id)}, {"nonce", std::string(nonce)}}, due_in};
}

ScriptedGateway::ScriptedGateway(Options options) : state_(std::make_shared<State>()) {
    // `options` is moved from here on, so the server below must take its settings from the state.
    state_->options = std::move(options);
    server_ = std::make_unique<TestGateway>(
        TestGateway::Options{.node_key = state_->options.node_key, .port = state_->options.port});
    state_->base_url = server_->base_url();
    // The handler holds its own share of the state and does not refer to this object, so the state
    // lives as long as either needs it.
    server_->set_handler([state = state_](const RecordedRequest& r) { return state->handle(r); });
}

ScriptedGateway::~ScriptedGateway() {
    {
        std::lock_guard lock(state_->mutex);
        // Set under the mutex, so a poll cannot miss it between testing its condition and going to
        // sleep. The wake-up has to come before stop(), or a held poll would go on until its time
        // ran out.
        state_->closing = true;
    }
    state_->changed.notify_all();
    server_->stop();
}

std::string ScriptedGateway::base_url() const { return state_->base_url; }
u128 ScriptedGateway::now() const { return state_->now(); }

// Queues one grant for one poll and wakes a poll that is already held. Several grants go out in
// order, one for each lease request.
void ScriptedGateway::grant(Grant grant) {
    std::lock_guard lock(state_->mutex);
    state_->grants.push_back(std::move(grant));
    state_->changed.notify_all();
}

void ScriptedGateway::next(Endpoint endpoint, Reply reply) {
    std::lock_guard lock(state_->mutex);
    state_->once[endpoint].push_back(std::move(reply));
}

// Holds until clear() or another call replaces it; replies queued with next() still go first.
void ScriptedGateway::always(Endpoint endpoint, Reply reply) {
    std::lock_guard lock(state_->mutex);
    state_->standing[endpoint] = std::move(reply);
}

void ScriptedGateway::clear(Endpoint endpoint) {
    std::lock_guard lock(state_->mutex);
    state_->once.erase(endpoint);
    state_->standing.erase(endpoint);
}

void ScriptedGateway::outcome(std::string verification_id, nlohmann::json outcome) {
    std::lock_guard lock(state_->mutex);
    state_->outcomes[std::move(verification_id)] = std::move(outcome);
}

// Makes the network lose a commit: the next result for the task gets 409, and a new commit sets
// things right. An unknown task is ignored.
void ScriptedGateway::forget_commitment(const std::string& task_id) {
    std::lock_guard lock(state_->mutex);
    auto t = state_->tasks.find(task_id);
    if (t != state_->tasks.end()) t->second.commitment.reset();
}

std::string ScriptedGateway::serve(std::string path, std::string body, std::size_t pace_bytes,
                                   milliseconds pace_interval) {
    std::lock_guard lock(state_->mutex);
    // Built before `path` is moved into the map below. Serving a path again replaces its file.
    std::string url = state_->base_url + path;
    state_->files[std::move(path)] = State::Served{std::move(body), pace_bytes, pace_interval};
    return url;
}

// Returns a copy, so the test can read it without the lock while requests go on arriving.
std::vector<Exchange> ScriptedGateway::exchanges() const {
    std::lock_guard lock(state_->mutex);
    return state_->log;
}

std::vector<Exchange> ScriptedGateway::exchanges(Endpoint endpoint) const {
    std::lock_guard lock(state_->mutex);
    std::vector<Exchange> out;
    for (const auto& x : state_->log)
        if (x.endpoint == endpoint) out.push_back(x);
    return out;
}

std::size_t ScriptedGateway::count(Endpoint endpoint) const {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(std::count_if(state_->log.begin(), state_->log.end(),
                                                   [&](const Exchange& x) { return x.endpoint == endpoint; }));
}

std::vector<std::string> ScriptedGateway::faults() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    for (const auto& x : state_->log)
        for (const auto& f : x.faults) out.push_back(std::string(endpoint_name(x.endpoint)) + " " + x.id + ": " + f);
    return out;
}

// Counts requests from their arrival, so a lease poll that is still being held is included, before
// its status and all its faults are known. Having more than `n` also counts as success.
bool ScriptedGateway::wait_for(Endpoint endpoint, std::size_t n, milliseconds timeout) const {
    return wait_until(
        [&](const std::vector<Exchange>& log) {
            return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const Exchange& x) {
                       return x.endpoint == endpoint;
                   })) >= n;
        },
        timeout);
}

bool ScriptedGateway::wait_until(const std::function<bool(const std::vector<Exchange>&)>& condition,
                                 milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    // The condition runs with the mutex held, once at the start and again after each wake-up, so
    // it must look only at the log it is given; calling count() or exchanges() in it would
    // deadlock. On a timeout it is tested a last time and that result is returned.
    return state_->changed.wait_for(lock, timeout, [&] { return condition(state_->log); });
}

// Gives none both for a task that was never granted and for one without a commitment.
std::optional<std::string> ScriptedGateway::commitment(const std::string& task_id) const {
    std::lock_guard lock(state_->mutex);
    auto t = state_->tasks.find(task_id);
    if (t == state_->tasks.end()) return std::nullopt;
    return t->second.commitment;
}

bool ScriptedGateway::submitted(const std::string& task_id) const {
    std::lock_guard lock(state_->mutex);
    auto t = state_->tasks.find(task_id);
    // True only after a result has passed the checks of on_result(); a scripted reply to a result
    // does not set it.
    return t != state_->tasks.end() && t->second.submitted;
}

std::size_t ScriptedGateway::grants_waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->grants.size();
}

}  // namespace tolvek::test
