// Feeds arbitrary bytes to the readers of the link exchange and the network
// probe: the link status and the probe acknowledgement records, and the HTTP
// date reader. The first byte picks the reader; the rest is the input.
// Nothing may crash; a record that is read must write back and read again
// alike; a date that is read must say GMT and, unless its time holds a
// fraction, lie on a whole second.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"

#include "link.hpp"
#include "net_probe.hpp"

using namespace tolvek;

namespace {

void server_time(std::string_view text) {
    auto t = parse_server_time(text);
    // Only a time written with a fraction ("6:0:4.27") gives milliseconds.
    if (t && *t % 1000 != 0 && text.find('.') == std::string_view::npos) __builtin_trap();
    if (t && text.find("GMT") == std::string_view::npos) __builtin_trap();
}

void status_text(std::string_view doc) {
    auto r = json::read_document<LinkStatus>(doc);
    if (!r) return;
    if (link_status_text(*r).empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto picked = fuzz::pick_reader(data, size);
    if (!picked) return 0;
    const std::string_view input = picked->input;
    switch (picked->pick % 4) {
        case 0: fuzz::read_as<LinkStatus>(input, fuzz::ErrorCheck::message); break;
        case 1: fuzz::read_as<NetProbeAck>(input, fuzz::ErrorCheck::message); break;
        case 2: server_time(input); break;
        case 3: status_text(input); break;
    }
    return 0;
}
