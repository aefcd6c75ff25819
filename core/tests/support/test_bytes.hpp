// Test bodies whose every byte tells where it belongs, so that a piece out
// of place, lost or repeated shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tolvek::test {

// `size` bytes from a small linear congruential generator.
std::string pseudo_random_bytes(std::size_t size, std::uint32_t seed);

}  // namespace tolvek::test
