/*
 * Looks up embedded files by path and script hash sources by page, handing out pointers and spans
 * into the table's data rather than copies.
 */
#include "assets.hpp"

#include <algorithm>

namespace tolvek::app {

const AssetEntry* AssetTable::find(std::string_view path) const {
    auto it = std::ranges::lower_bound(assets, path, {}, &AssetEntry::path);
    if (it == assets.end() || it->path != path) {
        // Tables built by hand in tests need not be sorted.
        auto linear = std::ranges::find(assets, path, &AssetEntry::path);
        // A miss in a sorted table also costs this full scan.
        return linear == assets.end() ? nullptr : &*linear;
    }
    return &*it;
}

std::span<const std::string_view> AssetTable::hashes_of_page(std::string_view page) const {
    for (const auto& entry : page_hashes)
        if (entry.page == page) return entry.hashes;
    return {};
}

}  // namespace tolvek::app
