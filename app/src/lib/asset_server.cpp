/*
 * Answers page requests from a table of Brotli-compressed assets. serve_asset turns the URL into a
 * table key, tries a short list of candidates and decodes the first usable one, then derives the
 * content type from the decoded bytes and the requested path. HTML candidates also get a policy
 * header built for the page actually served. No state is kept between requests.
 */
#include "asset_server.hpp"

#include <algorithm>
#include <array>

#include <brotli/decode.h>

#include "utf8_text.hpp"

namespace tolvek::app {

namespace {

// Works on ASCII alone and ignores the locale; bytes outside A to Z, including those of UTF-8
// sequences, pass unchanged.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A "%" without two hex digits after it is kept as it stands, so "100%" and "%zz" come
        // through unchanged. For "%2F" the digits give 2 * 16 + 15 = 47, which is "/".
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                // Skipping the digits makes this a single pass: "%252F" becomes "%2F" and is not
                // decoded again.
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    // UTF-8 is repaired only after all escapes are decoded, because one character may span several
    // of them, as in "%C3%A9".
    return tolvek::utf8_lossy(out);
}

bool is_html_signature(std::string_view bytes) {
    // The HTML patterns of the WHATWG MIME sniffing rules: optional leading
    // white space, a case-insensitive opening declaration or tag, then a
    // space or ">".
    std::size_t i = 0;
    while (i < bytes.size() && (bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\f' || bytes[i] == '\r' || bytes[i] == ' '))
        ++i;
    bytes.remove_prefix(i);
    static constexpr std::array<std::string_view, 17> tags = {
        "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
        "<A",             "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
    for (auto tag : tags) {
        // A byte must follow the tag, so a text that ends right after it does not match. That byte
        // also keeps "<B" from matching "<BODY>", where the next character is "O", so the order of
        // the tags does not matter.
        if (bytes.size() <= tag.size()) continue;
        if (!iequals(bytes.substr(0, tag.size()), tag)) continue;
        char next = bytes[tag.size()];
        if (next == ' ' || next == '>') return true;
    }
    return false;
}

std::optional<std::string_view> type_by_signature(std::string_view bytes) {
    if (bytes.starts_with("wOFF") || bytes.starts_with("wOF2")) return "application/font-woff";
    if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    if (bytes.starts_with("\xff\xd8\xff")) return "image/jpeg";
    if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "image/gif";
    // Bytes 4 to 7 hold the RIFF size and are skipped. The length test comes first because substr
    // throws when its start lies past the end.
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
    if (is_html_signature(bytes)) return "text/html";
    return std::nullopt;
}

std::string_view type_by_extension(std::string_view path) {
    auto dot = path.rfind('.');
    // The comparison below is case-sensitive, and the last dot of the whole path counts:
    // "v1.2/app" gives "2/app", which matches nothing and ends as "text/html", as does a path
    // without a dot.
    std::string_view ext = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
    struct Pair {
        std::string_view ext, type;
    };
    static constexpr std::array<Pair, 15> types = {{
        {"css", "text/css"},
        {"less", "text/css"},
        {"sass", "text/css"},
        {"styl", "text/css"},
        {"csv", "text/csv"},
        {"html", "text/html"},
        {"ico", "image/vnd.microsoft.icon"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"jsonld", "application/ld+json"},
        {"mp4", "video/mp4"},
        {"rtf", "application/rtf"},
        {"svg", "image/svg+xml"},
        {"txt", "text/plain"},
    }};
    for (const auto& pair : types)
        if (ext == pair.ext) return pair.type;
    if (ext == "bin") return "application/octet-stream";
    return "text/html";
}

}  // namespace

std::optional<std::string_view> AssetResponse::header(std::string_view name) const {
    // The first match wins. The returned view points into this response and ends with it or with a
    // change to its headers.
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return std::string_view(value);
    return std::nullopt;
}

std::optional<std::string> brotli_decode(std::span<const std::uint8_t> stream, std::size_t limit) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    // Starts at the stream's size, but at least 64 bytes and at most the limit. A 10-byte stream
    // gets 64 bytes, then 128, 256 and so on, with the last step cut to the limit.
    std::string out(std::min(std::max<std::size_t>(stream.size(), 64), limit), '\0');
    std::size_t available_in = stream.size();
    const std::uint8_t* next_in = stream.data();
    std::size_t written = 0;
    std::optional<std::string> result;
    for (;;) {
        if (written == out.size()) {
            // The buffer is full at the limit and the stream has not reported its end, so the
            // result stays empty.
            if (out.size() >= limit) break;
            out.resize(std::min(out.size() * 2, limit));
        }
        std::size_t available_out = out.size() - written;
        // Recomputed on every turn, since resize may have moved the buffer. The input pointer and
        // count carry over instead, so the decoder resumes where it stopped.
        auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + written);
        BrotliDecoderResult status =
            BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        written = out.size() - available_out;
        if (status == BROTLI_DECODER_RESULT_SUCCESS) {
            if (available_in == 0) {  // bytes after the stream's end: damaged
                out.resize(written);
                result = std::move(out);
            }
            break;
        }
        if (status == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        break;  // an error, or the stream ended early (needs more input)
    }
    // Every break above leads here, so the decoder is released on success and on failure alike.
    BrotliDecoderDestroyInstance(state);
    return result;
}

std::string requested_path(std::string_view url, std::string_view origin) {
    // Cut before decoding, so an escaped "%3F" stays part of the path instead of starting a query.
    url = url.substr(0, url.find_first_of("?#"));
    std::string_view path;
    // Only the origin itself, not "tolvek://appother", counts.
    if (url.starts_with(origin) && (url.size() == origin.size() || url[origin.size()] == '/'))
        path = url.substr(origin.size());
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string decoded = percent_decode(path);
    if (decoded.empty()) return "index.html";
    // A path that is not empty begins with "/", as the origin test requires, so this drops that
    // slash: "/a/b.js" becomes "a/b.js".
    decoded.erase(0, 1);
    return decoded;
}

std::string_view content_type_for(std::string_view bytes, std::string_view path) {
    // An SVG may open with "<!-- ", which the signature test would take for HTML, so its extension
    // decides. For other paths the bytes come first: when "missing.js" falls back to an index page
    // starting with "<!DOCTYPE html>", it is labelled "text/html", not JavaScript.
    if (!path.ends_with(".svg")) {
        if (auto type = type_by_signature(bytes)) return *type;
    }
    return type_by_extension(path);
}

AssetResponse serve_asset(const AssetTable& table, const ContentPolicy& policy, std::string_view origin,
                          std::string_view url) {
    std::string path = requested_path(url, origin);
    // A doubled slash in the URL leaves one at the front of the path, and then no second one is
    // added.
    std::string key = path.starts_with('/') ? path : "/" + path;
    const std::array<std::string, 4> candidates = {key, key + ".html", key + "/index.html", "/index.html"};
    AssetResponse response;
    // Added before the lookup so that the error response carries it too.
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
    for (const auto& candidate : candidates) {
        const AssetEntry* entry = table.find(candidate);
        if (!entry) continue;
        auto body = brotli_decode(entry->stored);
        if (!body) continue;
        response.status = 200;
        response.headers.emplace_back("Content-Type", std::string(content_type_for(*body, path)));
        // Tests the candidate, not the request: "/settings" may be served from "/settings.html" or
        // the index page, and the policy must carry the hashes of that page.
        if (candidate.ends_with(".html"))
            response.headers.emplace_back("Content-Security-Policy",
                                          page_policy(policy, table.script_hashes, table.hashes_of_page(candidate)));
        response.body = std::move(*body);
        return response;
    }
    // Reached only when the index page, the last candidate, is also absent or does not decode.
    response.status = 500;
    response.headers.emplace_back("Content-Type", "text/plain");
    response.body = "asset not found: " + key;
    return response;
}

}  // namespace tolvek::app
