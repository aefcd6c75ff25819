// Feeds arbitrary bytes to every record reader. The first byte picks the
// reader; the rest is the document. No input may crash a reader or make it
// fail other than with its error; the any-value reader must agree with a
// conforming JSON parser wherever depth and number range allow.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json.hpp"
#include "tickets.hpp"

using namespace tolvek;

namespace {

template <class T>
void read_as(std::string_view doc) {
    auto r = json::read_document<T>(doc);
    if (!r) {
        const auto& e = r.error();
        if (e.message.empty() || e.line == 0) __builtin_trap();
        (void)e.text();
    } else {
        // Whatever was read writes back and reads again to the same text.
        std::string once = json::to_compact(*r);
        auto again = json::read_document<T>(once);
        if (!again || json::to_compact(*again) != once) __builtin_trap();
    }
}

void check_any(std::string_view doc) {
    auto ours = json::read_document<nlohmann::json>(doc);
    // nlohmann's lexer takes a NUL byte for the end of its input.
    if (doc.find('\0') != std::string_view::npos) return;
    bool theirs = nlohmann::json::accept(doc.begin(), doc.end());
    if (ours && !theirs) __builtin_trap();
    if (!ours && theirs) {
        const auto& m = ours.error().message;
        if (m != "recursion limit exceeded" && m != "number out of range") __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view doc(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 8) {
        case 0: check_any(doc); break;
        case 1: read_as<TaskTicket>(doc); break;
        case 2: read_as<VerificationTicket>(doc); break;
        case 3: read_as<LivenessChallenge>(doc); break;
        case 4: read_as<std::vector<TaskTicket>>(doc); break;
        case 5: read_as<std::optional<Roles>>(doc); break;
        case 6: read_as<Package>(doc); break;
        default: read_as<TaskInput>(doc); break;
    }
    return 0;
}
