#include "http.hpp"

#include "http_coding.hpp"
#include "numbers.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <charconv>
#include <cstring>
#include <mutex>
#include <utility>

namespace tolvek::http {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// RFC 9110 token characters: header names and methods.
bool token(std::string_view s) {
    if (s.empty()) return false;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
        if (!ok || c == 0) return false;
    }
    return true;
}

// A header value may hold no line break and no NUL: anything else would let a
// value start a header (or a request) of its own.
bool header_value_ok(std::string_view s) {
    for (char c : s)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    return std::string(trim(text));
}

}  // namespace

// One reusable transfer: an easy handle inside a multi handle of its own.
// The multi handle keeps the open connections (and the name cache) between
// the transfers that use the slot.
struct Slot {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    ~Slot() {
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
    }
};

namespace {

constexpr std::size_t max_idle_slots = 32;

// The name-cache entry that makes libcurl connect where `resolver` says:
// "host:port:address,address"; null for hosts that are addresses.
std::expected<curl_slist*, TransportError> resolve_entry(const Resolver& resolver, const url::Url& url) {
    std::uint16_t port = url.port_or_default().value_or(0);
    auto addresses = resolver(url.host(), port);
    if (!addresses) return std::unexpected(TransportError{one_line(addresses.error())});
    if (addresses->empty()) return std::unexpected(TransportError{"no address for " + url.host()});
    if (url.host_kind() != url::HostKind::Domain) return nullptr;
    std::string entry = url.host() + ":" + decimal(port) + ":";
    for (std::size_t i = 0; i < addresses->size(); ++i) {
        const std::string& a = (*addresses)[i];
        if (a.empty() || a.find_first_of(",[] \r\n") != std::string::npos)
            return std::unexpected(TransportError{"resolver gave an invalid address for " + url.host()});
        if (i) entry += ',';
        entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
    }
    curl_slist* list = curl_slist_append(nullptr, entry.c_str());
    if (!list) return std::unexpected(TransportError{"out of memory"});
    return list;
}

std::string timed_out_over_redirects(std::chrono::steady_clock::time_point started) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return "operation timed out after " + decimal(static_cast<std::uint64_t>(std::max<std::int64_t>(spent.count(), 0))) +
           " milliseconds, redirects included";
}

bool same_origin(const url::Url& a, const url::Url& b) {
    return a.scheme() == b.scheme() && a.host() == b.host() && a.port_or_default() == b.port_or_default();
}

}  // namespace

const std::string* find_header(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& h : headers)
        if (equal_ignoring_case(h.name, name)) return &h.value;
    return nullptr;
}

std::string user_agent() { return std::string("tolvek-node/") + TOLVEK_VERSION; }

struct Client::Shared {
    ClientOptions options;
    std::mutex mutex;
    std::vector<std::unique_ptr<Slot>> idle;

    std::unique_ptr<Slot> acquire() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                auto slot = std::move(idle.back());
                idle.pop_back();
                curl_easy_reset(slot->easy);
                return slot;
            }
        }
        auto slot = std::make_unique<Slot>();
        slot->easy = curl_easy_init();
        slot->multi = curl_multi_init();
        if (!slot->easy || !slot->multi) return nullptr;
        return slot;
    }

    void release(std::unique_ptr<Slot> slot) {
        std::lock_guard lock(mutex);
        if (idle.size() < max_idle_slots) idle.push_back(std::move(slot));
    }
};

// ---- one transfer ------------------------------------------------------------------
class Transfer {
public:
    Transfer(std::shared_ptr<Client::Shared> shared, std::unique_ptr<Slot> slot)
        : shared_(std::move(shared)), slot_(std::move(slot)) {
        errbuf_[0] = '\0';
    }
    ~Transfer() {
        detach();
        if (headers_) curl_slist_free_all(headers_);
        if (resolve_) curl_slist_free_all(resolve_);
        if (slot_) shared_->release(std::move(slot_));
    }

    std::optional<TransportError> start(const Request& request, const url::Url& url, curl_slist* resolve);
    // Runs the transfer until the final reply's headers are in (or it ends).
    std::optional<TransportError> wait_for_headers();
    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out);
    void limit_hint(std::uint64_t bytes) {
        if (!hard_limit_ || bytes < *hard_limit_) hard_limit_ = bytes;
    }
    bool ended_short() const noexcept { return done_ && result_ == CURLE_PARTIAL_FILE; }
    // Whether libcurl may stop the transfer once the limit is reached: only
    // when the bytes received are the bytes decoded.
    bool raw_limit() const { return hard_limit_ && coding_ == Coding::Identity; }

    // Where a redirect reply points, resolved against the request's URL.
    std::optional<std::string> redirect_url() const {
        char* next = nullptr;
        if (curl_easy_getinfo(slot_->easy, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || !next) return std::nullopt;
        return std::string(next);
    }

    // When the transfer is a later hop of a redirected request: when the
    // request started.
    std::optional<std::chrono::steady_clock::time_point> redirected_since_;

    std::uint16_t status = 0;
    std::vector<Header> final_headers;
    std::string final_url;

private:
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);

    void pump();  // one round of I/O
    void detach() {
        if (attached_) {
            curl_multi_remove_handle(slot_->multi, slot_->easy);
            attached_ = false;
        }
    }
    void headers_complete() {
        if (headers_done_) return;
        headers_done_ = true;
        status = block_status_;
        final_headers = std::move(block_headers_);
        char* effective = nullptr;
        if (curl_easy_getinfo(slot_->easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
            final_url = effective;
        auto coding = reply_coding(find_header(final_headers, "content-encoding"));
        if (coding) coding_ = *coding;
        else coding_refused_ = std::move(coding.error());
        decoder_ = std::make_unique<BodyDecoder>(coding_);
    }
    std::string failure_text(CURLcode code) const {
        if (refusal_) return *refusal_;
        // On a later hop libcurl knows only that hop's share of the time.
        if (code == CURLE_OPERATION_TIMEDOUT && redirected_since_) return timed_out_over_redirects(*redirected_since_);
        std::string text = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(code));
        return one_line(std::move(text));
    }

    std::shared_ptr<Client::Shared> shared_;
    std::unique_ptr<Slot> slot_;
    curl_slist* headers_ = nullptr;
    curl_slist* resolve_ = nullptr;
    std::string body_;
    std::string url_;
    char errbuf_[CURL_ERROR_SIZE];
    bool attached_ = false;
    bool waiting_for_headers_ = false;

    std::vector<Header> block_headers_;
    std::uint16_t block_status_ = 0;
    bool headers_done_ = false;

    // While a read of an identity body waits: the reader's span, which
    // libcurl's bytes go to directly, and how much of it they filled.
    std::span<std::uint8_t> direct_;
    std::size_t direct_filled_ = 0;
    bool paused_ = false;
    // Received and not yet decoded: what one round of I/O brings (beyond
    // what went to the reader directly).
    std::string buffer_;
    std::size_t buffer_pos_ = 0;
    std::uint64_t received_ = 0;
    std::uint64_t decoded_ = 0;
    std::optional<std::uint64_t> hard_limit_;
    bool limit_reached_ = false;
    // The reply's coding, known with its headers; a refused coding's text.
    Coding coding_ = Coding::Identity;
    std::optional<std::string> coding_refused_;
    std::unique_ptr<BodyDecoder> decoder_;

    bool done_ = false;
    CURLcode result_ = CURLE_OK;
    std::optional<std::string> refusal_;

    // The longest silence allowed, and when a byte last arrived.
    std::optional<std::chrono::milliseconds> idle_timeout_;
    std::chrono::steady_clock::time_point last_activity_;
};

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    std::size_t n = size * count;
    self->last_activity_ = std::chrono::steady_clock::now();
    if (self->headers_done_) return n;  // trailers of a chunked body
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        self->block_headers_.clear();
        self->block_status_ = 0;
        std::size_t sp = line.find(' ');
        if (sp != std::string_view::npos) {
            std::string_view code = line.substr(sp + 1, 3);
            unsigned value = 0;
            auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
            if (ec == std::errc{} && end == code.data() + code.size() && value <= 999)
                self->block_status_ = static_cast<std::uint16_t>(value);
        }
        return n;
    }
    if (trim(line).empty()) {
        bool informational = self->block_status_ >= 100 && self->block_status_ < 200;
        if (!informational) self->headers_complete();
        return n;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !self->block_headers_.empty()) {
        self->block_headers_.back().value += ' ';
        self->block_headers_.back().value += trim(line);
        return n;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    self->block_headers_.push_back(
        Header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    return n;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    std::size_t n = size * count;
    self->last_activity_ = std::chrono::steady_clock::now();
    if (!self->headers_done_) self->headers_complete();
    // A coding that will be refused: nothing of the body is wanted.
    if (self->coding_refused_) return 0;
    std::size_t take = n;
    if (self->raw_limit() && self->received_ + n > *self->hard_limit_) {
        take = static_cast<std::size_t>(*self->hard_limit_ - std::min(*self->hard_limit_, self->received_));
        self->limit_reached_ = true;
    }
    // An identity body is pulled: with no read waiting, or a read whose
    // span already holds bytes and has no room for this piece, the transfer
    // pauses (libcurl keeps the piece; the rest stays in the socket) until
    // the next read. A read waiting for bytes gets them in its own span, the
    // only copy they make; what does not fit a span smaller than the piece
    // waits in the buffer.
    const std::size_t room = self->direct_.size() - self->direct_filled_;
    if (self->coding_ == Coding::Identity && !self->limit_reached_ &&
        (self->direct_.empty() || (self->direct_filled_ > 0 && room < take))) {
        self->paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    const std::size_t direct = std::min(take, room);
    if (direct > 0) {
        std::memcpy(self->direct_.data() + self->direct_filled_, data, direct);
        self->direct_filled_ += direct;
    }
    self->buffer_.append(data + direct, take - direct);
    self->received_ += take;
    // Returning less than was offered stops the transfer: nothing past the
    // reader's limit is taken in.
    return self->limit_reached_ ? take : n;
}

std::optional<TransportError> Transfer::start(const Request& request, const url::Url& url, curl_slist* resolve) {
    const ClientOptions& options = shared_->options;
    CURL* e = slot_->easy;
    resolve_ = resolve;
    url_ = url.href();
    body_ = request.body;
    if (request.body_limit) limit_hint(*request.body_limit);

    for (const auto& h : request.headers) {
        std::string line = h.name;
        line += h.value.empty() ? ";" : ": " + h.value;
        headers_ = curl_slist_append(headers_, line.c_str());
    }
    // libcurl's own additions that a request does not ask for.
    headers_ = curl_slist_append(headers_, "Expect:");
    if (request.send_body && !find_header(request.headers, "content-type"))
        headers_ = curl_slist_append(headers_, "Content-Type:");
    // The codings this client decodes itself; libcurl decodes none.
    if (!find_header(request.headers, "accept-encoding"))
        headers_ = curl_slist_append(headers_, ("Accept-Encoding: " + std::string(accepted_codings)).c_str());
    if (!headers_) return TransportError{"out of memory"};

    long timeout_ms = static_cast<long>(request.timeout.value_or(options.timeout).count());
    bool ok = true;
    auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
    set(curl_easy_setopt(e, CURLOPT_URL, url_.c_str()));
    set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_));
    set(curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str()));
    set(curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
    set(curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, static_cast<char*>(nullptr)));
    set(curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L));
    set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max(timeout_ms, 1L)));
    if (options.connect_timeout)
        set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::max(static_cast<long>(options.connect_timeout->count()), 1L)));
    idle_timeout_ = options.idle_timeout;
    last_activity_ = std::chrono::steady_clock::now();
    set(curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L));
    set(curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    // Redirects are followed here, one transfer a hop, so that every hop
    // is checked before anything connects to it.
    set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header));
    set(curl_easy_setopt(e, CURLOPT_HEADERDATA, this));
    set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body));
    set(curl_easy_setopt(e, CURLOPT_WRITEDATA, this));
    set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_));
    if (resolve_) set(curl_easy_setopt(e, CURLOPT_RESOLVE, resolve_));

    if (request.method == "GET" && !request.send_body) {
        set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
    } else if (request.method == "HEAD" && !request.send_body) {
        set(curl_easy_setopt(e, CURLOPT_NOBODY, 1L));
    } else {
        if (request.method != "POST") set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
        if (request.send_body || request.method == "POST") {
            set(curl_easy_setopt(e, CURLOPT_POST, 1L));
            set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size())));
            set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_.data()));
        }
    }
    if (!ok) return TransportError{"could not set up the request"};
    if (curl_multi_add_handle(slot_->multi, e) != CURLM_OK) return TransportError{"could not start the request"};
    attached_ = true;
    return std::nullopt;
}

void Transfer::pump() {
    int running = 0;
    curl_multi_perform(slot_->multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(slot_->multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == slot_->easy) {
            done_ = true;
            result_ = msg->data.result;
        }
    }
    if (done_ || !running) {
        done_ = true;  // (ended without a message: treat as finished)
        return;
    }
    if (waiting_for_headers_ ? headers_done_ : (buffer_pos_ < buffer_.size() || direct_filled_ > 0)) return;
    long wait_ms = -1;
    curl_multi_timeout(slot_->multi, &wait_ms);
    if (wait_ms < 0 || wait_ms > 1000) wait_ms = 1000;
    if (idle_timeout_) wait_ms = std::min<long>(wait_ms, 100);
    curl_multi_poll(slot_->multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    if (idle_timeout_ && std::chrono::steady_clock::now() - last_activity_ > *idle_timeout_) {
        auto ms = idle_timeout_->count();
        refusal_ = "no data received for " + decimal(static_cast<std::uint64_t>(ms / 1000)) + "." +
                   decimal(static_cast<std::uint64_t>(ms % 1000 / 100)) + " s";
        result_ = CURLE_OPERATION_TIMEDOUT;
        done_ = true;
        detach();
    }
}

std::optional<TransportError> Transfer::wait_for_headers() {
    waiting_for_headers_ = true;
    while (!headers_done_ && !done_) pump();
    waiting_for_headers_ = false;
    if (headers_done_) return std::nullopt;
    if (result_ == CURLE_OK) {
        // Ended cleanly without a blank line after the headers (a reply to
        // HEAD, say): what arrived is the reply.
        headers_complete();
        return std::nullopt;
    }
    return TransportError{failure_text(result_)};
}

std::expected<std::size_t, std::string> Transfer::read(std::span<std::uint8_t> out) {
    if (out.empty()) return 0;
    if (!headers_done_) headers_complete();
    if (coding_refused_) return std::unexpected(*coding_refused_);
    if (hard_limit_) {
        // Decoded bytes past the limit are never made.
        if (decoded_ >= *hard_limit_) {
            limit_reached_ = true;
            return 0;
        }
        out = out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), *hard_limit_ - decoded_)));
    }
    for (;;) {
        std::string_view in(buffer_.data() + buffer_pos_, buffer_.size() - buffer_pos_);
        if (in.empty() && coding_ == Coding::Identity && !done_) {
            // Nothing waits in the buffer: the next bytes go straight to `out`.
            buffer_.clear();
            buffer_pos_ = 0;
            direct_ = out;
            direct_filled_ = 0;
            if (paused_) {
                // Delivers the piece kept since the pause at once; what
                // else has arrived meanwhile follows without waiting.
                paused_ = false;
                curl_easy_pause(slot_->easy, CURLPAUSE_CONT);
                if (direct_filled_ > 0 && direct_filled_ < direct_.size() && !done_) pump();
            }
            while (direct_filled_ == 0 && !done_) pump();
            direct_ = {};
            if (direct_filled_ > 0) {
                decoded_ += direct_filled_;
                return direct_filled_;
            }
            continue;
        }
        auto n = decoder_->decode(in, out);
        buffer_pos_ = buffer_.size() - in.size();
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n > 0) {
            decoded_ += *n;
            return *n;
        }
        if (done_) break;
        buffer_.clear();
        buffer_pos_ = 0;
        pump();
    }
    if (result_ != CURLE_OK && !limit_reached_) return std::unexpected(failure_text(result_));
    if (!limit_reached_)
        if (auto cut = decoder_->finish()) return std::unexpected(std::move(*cut));
    return 0;
}

// ---- Response -----------------------------------------------------------------------------
Response::Response(std::unique_ptr<Transfer> transfer) noexcept : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

std::uint16_t Response::status() const noexcept { return transfer_->status; }
const std::vector<Header>& Response::headers() const noexcept { return transfer_->final_headers; }
const std::string& Response::url() const noexcept { return transfer_->final_url; }
std::expected<std::size_t, std::string> Response::read(std::span<std::uint8_t> out) { return transfer_->read(out); }
void Response::limit_hint(std::uint64_t bytes) { transfer_->limit_hint(bytes); }
bool Response::ended_short() const noexcept { return transfer_->ended_short(); }

// ---- Client --------------------------------------------------------------------------------
Client::Client(ClientOptions options) : shared_(std::make_shared<Shared>()) {
    global_init();
    shared_->options = std::move(options);
}

const ClientOptions& Client::options() const noexcept { return shared_->options; }

std::expected<Response, TransportError> Client::send(const Request& request) const {
    if (!token(request.method)) return std::unexpected(TransportError{"invalid request method"});
    for (const auto& h : request.headers) {
        if (!token(h.name)) return std::unexpected(TransportError{"invalid header name"});
        if (!header_value_ok(h.value))
            return std::unexpected(TransportError{"invalid value for header " + h.name});
    }
    auto parsed = url::parse(request.url);
    if (!parsed || !parsed->has_host())
        return std::unexpected(TransportError{"malformed URL: " + one_line(request.url)});
    if (parsed->scheme() != "http" && parsed->scheme() != "https")
        return std::unexpected(TransportError{"unsupported URL scheme: " + parsed->scheme()});

    curl_slist* resolve = nullptr;
    if (shared_->options.resolver) {
        auto entry = resolve_entry(shared_->options.resolver, *parsed);
        if (!entry) return std::unexpected(std::move(entry.error()));
        resolve = *entry;
    }

    const ClientOptions& options = shared_->options;
    http::Request current = request;
    url::Url current_url = *parsed;
    // One timeout for the whole exchange: each hop gets what is left of it.
    const auto budget = request.timeout.value_or(options.timeout);
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + budget;
    for (int hop = 0;; ++hop) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            if (resolve) curl_slist_free_all(resolve);
            return std::unexpected(TransportError{timed_out_over_redirects(started)});
        }
        current.timeout = left;
        auto slot = shared_->acquire();
        if (!slot) {
            if (resolve) curl_slist_free_all(resolve);
            return std::unexpected(TransportError{"could not create an HTTP transfer"});
        }
        auto transfer = std::make_unique<Transfer>(shared_, std::move(slot));
        if (hop > 0) transfer->redirected_since_ = started;
        if (auto error = transfer->start(current, current_url, std::exchange(resolve, nullptr)))
            return std::unexpected(std::move(*error));
        if (auto error = transfer->wait_for_headers()) return std::unexpected(std::move(*error));

        std::uint16_t status = transfer->status;
        bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        if (!options.follow_redirects || !redirect || !find_header(transfer->final_headers, "location"))
            return Response(std::move(transfer));
        if (hop >= options.max_redirects)
            return std::unexpected(TransportError{"too many redirects (more than " + decimal(options.max_redirects) + ")"});
        auto next_text = transfer->redirect_url();
        if (!next_text) return Response(std::move(transfer));
        // A user name or password in a Location is never sent on (libcurl
        // would make it an Authorization header) and never shown.
        const std::string shown = url::without_credentials(*next_text);
        auto next = url::parse(*next_text);
        if (!next || !next->has_host()) return std::unexpected(TransportError{"redirect to an invalid URL: " + one_line(shown)});
        next = next->without_credentials();
        if (next->scheme() != "http" && next->scheme() != "https")
            return std::unexpected(TransportError{"redirect to an unsupported URL scheme: " + one_line(shown)});
        if (options.redirect_check)
            if (auto refused = options.redirect_check(*parsed, *next, shown))
                return std::unexpected(TransportError{*refused});
        if (request.redirects_within_origin && !same_origin(*parsed, *next))
            return std::unexpected(TransportError{"redirect to another origin refused: " + one_line(shown)});
        if (options.resolver) {
            auto entry = resolve_entry(options.resolver, *next);
            if (!entry) return std::unexpected(std::move(entry.error()));
            resolve = *entry;
        }
        // As browsers do: 303 turns any request but HEAD into a GET, 301 and
        // 302 turn a POST into a GET; the others are sent again as they were.
        bool to_get = (status == 303 && current.method != "HEAD") ||
                      ((status == 301 || status == 302) && current.method == "POST");
        if (to_get) {
            current.method = "GET";
            current.send_body = false;
            current.body.clear();
            std::erase_if(current.headers, [](const Header& h) {
                return equal_ignoring_case(h.name, "content-type") || equal_ignoring_case(h.name, "content-length");
            });
        }
        current.url = next->href();
        current_url = std::move(*next);
    }
}

}  // namespace tolvek::http
