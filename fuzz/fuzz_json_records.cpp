// Feeds arbitrary bytes to every record reader. The first byte picks the
// reader; the rest is the document. No input may crash a reader or make it
// fail other than with its error; the any-value reader must agree with a
// conforming JSON parser wherever depth and number range allow.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"

#include "json.hpp"
#include "tickets.hpp"

using namespace tolvek;

namespace {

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
    const auto picked = fuzz::pick_reader(data, size);
    if (!picked) return 0;
    const std::string_view doc = picked->input;
    switch (picked->pick % 8) {
        case 0: check_any(doc); break;
        case 1: fuzz::read_as<TaskTicket>(doc, fuzz::ErrorCheck::position); break;
        case 2: fuzz::read_as<VerificationTicket>(doc, fuzz::ErrorCheck::position); break;
        case 3: fuzz::read_as<LivenessChallenge>(doc, fuzz::ErrorCheck::position); break;
        case 4: fuzz::read_as<std::vector<TaskTicket>>(doc, fuzz::ErrorCheck::position); break;
        case 5: fuzz::read_as<std::optional<Roles>>(doc, fuzz::ErrorCheck::position); break;
        case 6: fuzz::read_as<Package>(doc, fuzz::ErrorCheck::position); break;
        default: fuzz::read_as<TaskInput>(doc, fuzz::ErrorCheck::position); break;
    }
    return 0;
}
