// Turns a request of the application's own scheme into a response over the
// embedded asset table.
//
// The lookup only ever consults the table: no request reads the disk, so a
// path such as "/../../etc/passwd" simply finds no entry and falls back to
// the index page. Lookup order for a requested path P: P, P + ".html",
// P + "/index.html", "/index.html"; an entry whose stream does not decode
// counts as missing. Each request decodes its stream into a buffer of its
// own; the table is read-only, so requests need no lock. HTML pages carry the
// content security policy header with the table's script hashes; nothing
// else does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assets.hpp"
#include "content_policy.hpp"

namespace tolvek::app {

struct AssetResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of a header (names compared case-insensitively), or none.
    std::optional<std::string_view> header(std::string_view name) const;
};

// A decoded stream is never allowed to grow past this many bytes.
inline constexpr std::size_t max_decoded_asset_bytes = std::size_t{256} << 20;

// The bytes of one complete Brotli stream (RFC 7932), or none when the
// stream is damaged, truncated, followed by other bytes, or decodes to more
// than `limit` bytes.
std::optional<std::string> brotli_decode(std::span<const std::uint8_t> stream,
                                         std::size_t limit = max_decoded_asset_bytes);

// The requested path of a URL: cut at "?" or "#", the part after `origin`
// (empty for any other origin), one trailing "/" dropped, percent-decoded
// (invalid UTF-8 replaced), empty becomes "index.html", else the leading
// character is dropped.
std::string requested_path(std::string_view url, std::string_view origin);

// The content type: by the bytes' signature unless the path ends in ".svg",
// then by the path's extension.
std::string_view content_type_for(std::string_view bytes, std::string_view requested_path);

AssetResponse serve_asset(const AssetTable& table, const ContentPolicy& policy, std::string_view origin,
                          std::string_view url);

}  // namespace tolvek::app
