/*
 * Turns a reply's JSON text into a ReleaseInfo through the header's member table.
 */
#include "release_info.hpp"

namespace tolvek {

std::expected<ReleaseInfo, json::Error> read_release_info(std::string_view text) {
    return json::read_document<ReleaseInfo>(text);
}

}  // namespace tolvek
