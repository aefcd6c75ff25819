// Feeds arbitrary bytes to every reader of a gateway reply: the reply
// records, the Problem body (through the capped body reader), the header
// numbers, and the URL parser with the URL policy. The first byte picks the
// reader; the rest is the input. Nothing may crash; what is read must write
// back and read again alike; a serialised URL must parse back to itself.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz_support.hpp"

#include "gateway.hpp"
#include "gateway_capabilities.hpp"
#include "gateway_checker.hpp"
#include "gateway_heartbeat.hpp"
#include "gateway_leases.hpp"
#include "url.hpp"

using namespace tolvek;

namespace {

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
    const auto picked = fuzz::pick_reader(data, size);
    if (!picked) return 0;
    const std::string_view doc = picked->input;
    switch (picked->pick % 13) {
        case 0: fuzz::read_as<LeaseGrant>(doc, fuzz::ErrorCheck::message); break;
        case 1: fuzz::read_as<TaskCommitAck>(doc, fuzz::ErrorCheck::message); break;
        case 2: fuzz::read_as<LeaseExtendAck>(doc, fuzz::ErrorCheck::message); break;
        case 3: fuzz::read_as<HeartbeatAck>(doc, fuzz::ErrorCheck::message); break;
        case 4: fuzz::read_as<CapabilityAck>(doc, fuzz::ErrorCheck::message); break;
        case 5: fuzz::read_as<BenchmarkResult>(doc, fuzz::ErrorCheck::message); break;
        case 6: fuzz::read_as<VerificationOutcome>(doc, fuzz::ErrorCheck::message); break;
        case 7: fuzz::read_as<FraudProof>(doc, fuzz::ErrorCheck::message); break;
        case 8: fuzz::read_as<Problem>(doc, fuzz::ErrorCheck::message); break;
        case 9: problem(doc); break;
        case 10: fuzz::read_as<nlohmann::json>(doc, fuzz::ErrorCheck::message); break;
        case 11: header_number(doc); break;
        default: url_text(doc); break;
    }
    return 0;
}
