// Feeds arbitrary bytes to the settings-file readers and to the companion
// web-app URL check. The first byte picks the target; the rest is the input.
// Nothing may crash; a record read writes back to a file that reads the same;
// a web-app base URL is always an https origin that the check takes back
// unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"

#include "bandwidth.hpp"
#include "companion.hpp"
#include "desktop.hpp"

using namespace tolvek;

namespace {

template <class T>
void round_trip(std::string_view doc) {
    auto r = fuzz::read_checked<T>(doc, fuzz::ErrorCheck::message);
    if (r && !(fuzz::reread(*r, fuzz::Form::pretty) == *r)) __builtin_trap();
}

void base_url(std::string_view candidate) {
    std::string base = app_base_url_from(candidate);
    if (base.rfind("https://", 0) != 0 || base.back() == '/') __builtin_trap();
    if (base.find_first_of("?#@ ") != std::string::npos) __builtin_trap();
    if (app_base_url_from(base) != base) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto picked = fuzz::pick_reader(data, size);
    if (!picked) return 0;
    const std::string_view input = picked->input;
    switch (picked->pick % 3) {
        case 0: round_trip<BandwidthLimits>(input); break;
        case 1: round_trip<DesktopSettings>(input); break;
        case 2: base_url(input); break;
    }
    return 0;
}
