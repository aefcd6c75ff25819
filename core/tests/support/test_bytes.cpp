/*
 * Fills a string from the top byte of each generator step, so equal seeds repeat equal bytes.
 */
#include "support/test_bytes.hpp"

namespace tolvek::test {

std::string pseudo_random_bytes(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    std::uint32_t x = seed;
    for (auto& c : out) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

}  // namespace tolvek::test
