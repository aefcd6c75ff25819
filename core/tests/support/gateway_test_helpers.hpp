// Helpers shared by the gateway client's tests: fixed and fresh node keys.
#pragma once

#include "crypto.hpp"

namespace tolvek::test {

// A fixed seed: the bytes 0x01..0x20.
inline Ed25519Seed test_seed() {
    Ed25519Seed seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
    return seed;
}

// A seed of its own for a test that must not share timestamps with others
// in the same process.
inline Ed25519Seed random_seed() {
    Ed25519Seed seed{};
    random_bytes(seed);
    return seed;
}

}  // namespace tolvek::test
