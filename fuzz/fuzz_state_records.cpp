// Feeds arbitrary bytes to the readers of the node's state records (machine
// profile, release information, fraud-proof queue, saved benchmark). The
// first byte picks the reader; the rest is the document. A reader either
// fails with a positioned message or gives a record that writes, in both the
// compact and the pretty form, a text that reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bench_records.hpp"
#include "fraud_proof_records.hpp"
#include "json.hpp"
#include "profile.hpp"
#include "release_info.hpp"

using namespace tolvek;

namespace {

template <class T>
void read_as(std::string_view doc) {
    auto r = json::read_document<T>(doc);
    if (!r) {
        const auto& e = r.error();
        if (e.message.empty() || e.line == 0) __builtin_trap();
        (void)e.text();
        return;
    }
    std::string compact = json::to_compact(*r);
    std::string pretty = json::to_pretty(*r);
    auto from_compact = json::read_document<T>(compact);
    auto from_pretty = json::read_document<T>(pretty);
    if (!from_compact || !from_pretty) __builtin_trap();
    if (json::to_compact(*from_compact) != compact || json::to_pretty(*from_pretty) != pretty) __builtin_trap();
    if (!(*from_compact == *r)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view doc(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 7) {
        case 0: read_as<Profile>(doc); break;
        case 1: read_as<ReleaseInfo>(doc); break;
        case 2: read_as<Saved>(doc); break;
        case 3: read_as<Entry>(doc); break;
        case 4: read_as<SavedBench>(doc); break;
        case 5: read_as<ServerVerdict>(doc); break;
        default: read_as<BenchReport>(doc); break;
    }
    return 0;
}
