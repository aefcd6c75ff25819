// The embedded front end: every file of the front end's build output, stored
// Brotli-compressed under its absolute path, with the script hash sources the
// content security policy allows.
//
// The table is generated when the program is built (app/tools/asset_pack.cpp
// over the front-end folder) and never changes at run time. Each stored
// stream is decoded anew for every request (asset_server.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tolvek::app {

struct AssetEntry {
    std::string_view path;                 // "/index.html", "/assets/index-1a2b3c4d.js", ...
    std::span<const std::uint8_t> stored;  // a complete Brotli stream
    std::size_t plain_size = 0;            // for reports only; never trusted when decoding
};

struct PageHashes {
    std::string_view page;                    // an HTML page's path
    std::span<const std::string_view> hashes;  // its inline scripts' hash sources
};

struct AssetTable {
    std::span<const AssetEntry> assets;           // sorted by path
    std::span<const std::string_view> script_hashes;  // "'sha256-{base64}'" per script file
    std::span<const PageHashes> page_hashes;

    const AssetEntry* find(std::string_view path) const;
    std::span<const std::string_view> hashes_of_page(std::string_view page) const;
};

// The table compiled into this program, and the front-end folder it was
// generated from (for tests and reports).
const AssetTable& embedded_assets();
std::string_view embedded_assets_source();

}  // namespace tolvek::app
