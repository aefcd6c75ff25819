// Feeds arbitrary bytes to the readers of the link exchange and the network
// probe: the link status and the probe acknowledgement records, and the HTTP
// date reader. The first byte picks the reader; the rest is the input.
// Nothing may crash; a record that is read must write back and read again
// alike; a date that is read must lie on a whole second.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "link.hpp"
#include "net_probe.hpp"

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

void server_time(std::string_view text) {
    auto t = parse_server_time(text);
    if (t && *t % 1000 != 0) __builtin_trap();
    if (t && text.find("GMT") == std::string_view::npos) __builtin_trap();
}

void status_text(std::string_view doc) {
    auto r = json::read_document<LinkStatus>(doc);
    if (!r) return;
    if (link_status_text(*r).empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0: read_as<LinkStatus>(input); break;
        case 1: read_as<NetProbeAck>(input); break;
        case 2: server_time(input); break;
        case 3: status_text(input); break;
    }
    return 0;
}
