// Feeds arbitrary bytes to every reader of a gateway reply: the reply
// records, the Problem body (through the capped body reader), the header
// numbers, and the URL parser with the URL policy. The first byte picks the
// reader; the rest is the input. Nothing may crash; what is read must write
// back and read again alike; a serialised URL must parse back to itself.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "gateway.hpp"
#include "gateway_capabilities.hpp"
#include "gateway_checker.hpp"
#include "gateway_heartbeat.hpp"
#include "gateway_leases.hpp"
#include "url.hpp"

using namespace tolvek;

namespace {

template <class T>
void read_as(std::string_view doc) {
    auto r = json::read_document<T>(doc);
    if (!r) {
        if (r.error().message.empty()) __builtin_trap();
        return;
    }
    std::string once = json::to_compact(*r);
    auto again = json::read_document<T>(once);
    if (!again || json::to_compact(*again) != once) __builtin_trap();
}

struct BytesBody : http::BodyReader {
    std::string_view data;
    std::size_t at = 0;
    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
        // Hand the bytes out in small, uneven pieces.
        std::size_t n = std::min({out.size(), data.size() - at, std::size_t{7} + at % 13});
        std::memcpy(out.data(), data.data() + at, n);
        at += n;
        return n;
    }
};

void problem(std::string_view doc) {
    BytesBody body;
    body.data = doc;
    auto p = read_problem({}, body);
    if (body.at > problem_body_cap + 1) __builtin_trap();
    if (p && doc.size() > problem_body_cap) __builtin_trap();
}

void header_number(std::string_view text) {
    auto n = parse_header_u64(text);
    if (n && text.find_first_of("0123456789") == std::string_view::npos) __builtin_trap();
    (void)content_length_exceeds({{"Content-Length", std::string(text)}}, 1048576);
}

void url_text(std::string_view text) {
    (void)url::check_policy(text);
    auto u = url::parse(text);
    if (!u) return;
    std::string href = u->href();
    auto again = url::parse(href);
    if (!again || again->href() != href) __builtin_trap();
    if (again->host() != u->host() || again->scheme() != u->scheme()) __builtin_trap();
    (void)url::encode_path_segment(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view doc(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 13) {
        case 0: read_as<LeaseGrant>(doc); break;
        case 1: read_as<TaskCommitAck>(doc); break;
        case 2: read_as<LeaseExtendAck>(doc); break;
        case 3: read_as<HeartbeatAck>(doc); break;
        case 4: read_as<CapabilityAck>(doc); break;
        case 5: read_as<BenchmarkResult>(doc); break;
        case 6: read_as<VerificationOutcome>(doc); break;
        case 7: read_as<FraudProof>(doc); break;
        case 8: read_as<Problem>(doc); break;
        case 9: problem(doc); break;
        case 10: read_as<nlohmann::json>(doc); break;
        case 11: header_number(doc); break;
        default: url_text(doc); break;
    }
    return 0;
}
