/*
 * Serialises a package through its JSON field table, keeping the text already in the buffer.
 */
#include "tickets.hpp"

namespace tolvek {

void write_package(const Package& package, std::string& out) {
    json::Writer w;
    json::write_value(w, package);
    out += w.str();
}

}  // namespace tolvek
