/*
 * Linear search by value; the view returned is the list's own, not the caller's.
 */
#include "node_codes.hpp"

namespace tolvek {

std::optional<std::string_view> known_code(std::string_view code) noexcept {
    for (std::string_view known : known_codes)
        if (known == code) return known;
    return std::nullopt;
}

}  // namespace tolvek
