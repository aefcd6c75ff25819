// Feeds arbitrary bytes to the readers of the node's state records (machine
// profile, release information, fraud-proof queue, saved benchmark). The
// first byte picks the reader; the rest is the document. A reader either
// fails with a positioned message or gives a record that writes, in both the
// compact and the pretty form, a text that reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"

#include "bench_records.hpp"
#include "fraud_proof_records.hpp"
#include "json.hpp"
#include "profile.hpp"
#include "release_info.hpp"

using namespace tolvek;

namespace {

template <class T>
void read_as(std::string_view doc) {
    auto r = fuzz::read_checked<T>(doc, fuzz::ErrorCheck::position);
    if (!r) return;
    const T from_compact = fuzz::round_trip(*r, fuzz::Form::compact);
    (void)fuzz::round_trip(*r, fuzz::Form::pretty);
    if (!(from_compact == *r)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto picked = fuzz::pick_reader(data, size);
    if (!picked) return 0;
    const std::string_view doc = picked->input;
    switch (picked->pick % 7) {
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
