// Feeds arbitrary text to the hardware readers: the os-release, cpuinfo and
// meminfo readers, the NVIDIA tool's CSV rows and the driver's version file.
// Nothing may crash or trip a sanitizer; every text that comes out is valid
// UTF-8 within its length limit, and the card list's JSON form reads back as
// an array of eight-member objects.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hardware.hpp"
#include "selftest.hpp"
#include "utf8_text.hpp"

using namespace tolvek;

namespace {

void check_text(const std::optional<std::string>& text, std::size_t max_chars) {
    if (!text) return;
    if (text->empty() || !is_valid_utf8(*text) || utf8_prefix(*text, max_chars).size() != text->size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    check_text(os_pretty_name(text), 80);
    check_text(cpu_model_name(text), 80);
    (void)mem_total_bytes(text);
    (void)nvidia_driver_token(text);

    auto gpus = parse_nvidia_output(text);
    for (const GpuInfo& gpu : gpus) {
        check_text(gpu.name, 80);
        check_text(gpu.driver, 32);
    }
    json::Writer out;
    write_gpu_list(out, gpus);
    auto parsed = nlohmann::json::parse(out.str(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array() || parsed.size() != gpus.size()) std::abort();
    for (const auto& card : parsed)
        if (!card.is_object() || card.size() != 8) std::abort();
    return 0;
}
