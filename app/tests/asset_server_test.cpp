// Serving the embedded front end: lookup order and fallbacks, content types,
// the policy header, damaged streams, and the table generated from the
// front-end folder compared with the folder itself and with the Python
// reference.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app_context.hpp"
#include "asset_server.hpp"
#include "assets.hpp"
#include "support/python_reference.hpp"
#include "support/scratch.hpp"

namespace tolvek::app {
namespace {

namespace fs = std::filesystem;

// Checks which stored file a URL leads to and with which headers, first over small tables built in
// memory and then over the table embedded in the app. `compress` makes the Brotli streams that
// `TestTable` stores next to their plain bytes; `serve_asset` picks and decodes an entry, and the
// tests compare its body with the plain copy. The embedded tests take their expected bytes from
// TOLVEK_APP_DIST, so that folder has to hold the same files the table was generated from. The
// last two also compare policy and answers with a Python script, which passes its results back
// through files in a scratch folder.
std::vector<std::uint8_t> compress(std::string_view plain) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 64);
    // In and out parameter: the encoder reads the room in `out` from it and writes back the bytes
    // used, which is why `out` is cut to `size` afterwards.
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                      reinterpret_cast<const std::uint8_t*>(plain.data()), &size, out.data()));
    out.resize(size);
    return out;
}

// An asset table built in the test from plain files.
struct TestTable {
    // Expected bodies by path. They stay intact even for a path whose stored stream is damaged on
    // purpose.
    std::map<std::string, std::string> plain;
    std::vector<std::string> paths;
    std::vector<std::vector<std::uint8_t>> stored;
    std::vector<AssetEntry> entries;
    std::vector<std::string_view> scripts = {"'sha256-AAAA'", "'sha256-BBBB'"};
    // Empty, so the index page adds no hashes of its own and its policy lists just the two in
    // `scripts`.
    std::vector<std::string_view> index_inline = {};
    std::vector<PageHashes> pages;
    AssetTable table;

    // `raw_streams` replaces the compressed form of a path with the given bytes. A path named
    // there but not in `files` is ignored, because the loop walks `files`.
    explicit TestTable(std::map<std::string, std::string> files,
                       std::map<std::string, std::vector<std::uint8_t>> raw_streams = {})
        : plain(std::move(files)) {
        // A std::map is walked in ascending key order, so the table comes out sorted by path, the
        // order the embedded table is checked for too.
        for (const auto& [path, bytes] : plain) {
            paths.push_back(path);
            stored.push_back(raw_streams.contains(path) ? raw_streams.at(path) : compress(bytes));
        }
        // A second loop, run once `paths` and `stored` have stopped growing: a push_back may move
        // their elements, and an entry that refers to them would then dangle.
        for (std::size_t i = 0; i < paths.size(); ++i)
            entries.push_back(AssetEntry{paths[i], stored[i], plain.at(paths[i]).size()});
        pages.push_back(PageHashes{"/index.html", index_inline});
        // Built last, from vectors that are already complete, since a later push_back could move
        // what the table refers to.
        table = AssetTable{entries, scripts, pages};
    }
};

const std::string index_html = "<!doctype html>\n<html lang=\"en\"><head><title>Tolvek Node</title></head></html>\n";
// Four signature bytes and 60 filler bytes. The content type depends on the signature, so the
// filler can be anything.
const std::string woff2 = std::string("wOF2") + std::string(60, '\x01');
const std::string woff = std::string("wOFF") + std::string(60, '\x02');

// Besides the ordinary front-end files, "/docs.html" and "/guide/index.html" exist for the two
// fallback steps of the lookup, and "/blob.xyz" for an extension without a known type.
std::map<std::string, std::string> sample_files() {
    return {
        {"/index.html", index_html},
        {"/theme-init.js", "(function(){/* theme */})();\n"},
        {"/assets/index-D9OAAJ17.js", "import './x.js';\n"},
        {"/assets/index-BNvMlzbE.css", "body{color:red}\n"},
        {"/assets/archivo-latin-standard-normal-DY7AcnAa.woff2", woff2},
        {"/assets/jetbrains-mono-latin-400-normal-6-qcROiO.woff", woff},
        {"/brand/tolvek-mark.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n"},
        {"/docs.html", "<html><body>docs</body></html>"},
        {"/guide/index.html", "<HTML>guide</HTML>"},
        {"/notes.txt", "just text"},
        {"/data.json", "{\"a\":1}"},
        {"/blob.xyz", "opaque"},
    };
}

TEST(AssetServer, ServingCases) {
    TestTable t(sample_files());
    const ContentPolicy policy = production_policy();
    struct Case {
        std::string url;
        std::string served;  // the file whose bytes are the body
        std::string type;
        // Not the same as `type` being "text/html": "/blob.xyz" gets that type for want of a
        // better one and still carries no policy header.
        bool csp;
    };
    // Example: "theme-init.js?v=1#top" loses its query and fragment and finds "/theme-init.js",
    // and "theme%2Dinit.js" finds it after %2D is decoded to "-". A URL that matches nothing gets
    // the index page with status 200, not a 404.
    const std::vector<Case> cases = {
        {"tolvek://app/index.html", "/index.html", "text/html", true},
        {"tolvek://app", "/index.html", "text/html", true},
        {"tolvek://app/", "/index.html", "text/html", true},
        {"tolvek://app/theme-init.js?v=1#top", "/theme-init.js", "text/javascript", false},
        {"tolvek://app/theme-init.js#only-a-fragment", "/theme-init.js", "text/javascript", false},
        {"tolvek://app/theme%2Dinit.js", "/theme-init.js", "text/javascript", false},
        {"tolvek://app/settings", "/index.html", "text/html", true},
        {"tolvek://app/settings/", "/index.html", "text/html", true},
        // A missing script answers the index page, typed by its content.
        {"tolvek://app/assets/missing-00000000.js", "/index.html", "text/html", true},
        {"tolvek://app/assets/index-D9OAAJ17.js", "/assets/index-D9OAAJ17.js", "text/javascript", false},
        {"tolvek://app/assets/index-BNvMlzbE.css", "/assets/index-BNvMlzbE.css", "text/css", false},
        {"tolvek://app/assets/archivo-latin-standard-normal-DY7AcnAa.woff2",
         "/assets/archivo-latin-standard-normal-DY7AcnAa.woff2", "application/font-woff", false},
        {"tolvek://app/assets/jetbrains-mono-latin-400-normal-6-qcROiO.woff",
         "/assets/jetbrains-mono-latin-400-normal-6-qcROiO.woff", "application/font-woff", false},
        {"tolvek://app/brand/tolvek-mark.svg", "/brand/tolvek-mark.svg", "image/svg+xml", false},
        // Lookup order: the path, then ".html", then "/index.html".
        {"tolvek://app/docs", "/docs.html", "text/html", true},
        {"tolvek://app/guide", "/guide/index.html", "text/html", true},
        // Type by extension when the bytes carry no signature.
        {"tolvek://app/notes.txt", "/notes.txt", "text/plain", false},
        {"tolvek://app/data.json", "/data.json", "application/json", false},
        {"tolvek://app/blob.xyz", "/blob.xyz", "text/html", false},
        // Another origin, or a host that merely starts like ours: the index page.
        {"https://evil.example/theme-init.js", "/index.html", "text/html", true},
        {"tolvek://appx/theme-init.js", "/index.html", "text/html", true},
        {"tolvek://app@evil/theme-init.js", "/index.html", "text/html", true},
        // Paths that try to leave the table only ever find table entries.
        {"tolvek://app/../../etc/passwd", "/index.html", "text/html", true},
        {"tolvek://app/%2e%2e/%2e%2e/etc/passwd", "/index.html", "text/html", true},
        {"tolvek://app/assets/..%2Ftheme-init.js", "/index.html", "text/html", true},
        {"tolvek://app//etc/passwd", "/index.html", "text/html", true},
        {"tolvek://app/%00", "/index.html", "text/html", true},
        {"tolvek://app/%ff%fe", "/index.html", "text/html", true},
        {"tolvek://app/%zz", "/index.html", "text/html", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        AssetResponse r = serve_asset(t.table, policy, app_origin, c.url);
        EXPECT_EQ(r.status, 200);
        // `at` throws for a `served` path that is not in the sample files, so a mistyped case
        // fails and cannot pass unnoticed.
        EXPECT_EQ(r.body, t.plain.at(c.served));
        // Asked for in lower case here and as "Content-Type" in other tests; both have to find it,
        // so header lookup must ignore case.
        EXPECT_EQ(r.header("content-type").value_or("none"), c.type);
        // The app's own origin is expected even when the request URL names another one; the header
        // must not echo the request.
        EXPECT_EQ(r.header("Access-Control-Allow-Origin").value_or("none"), "tolvek://app");
        EXPECT_EQ(r.header("Content-Security-Policy").has_value(), c.csp);
    }
}

TEST(AssetServer, IndexPolicyHeader) {
    TestTable t(sample_files());
    AssetResponse r = serve_asset(t.table, production_policy(), app_origin, "tolvek://app/index.html");
    // Compared as one string, so the order of directives counts as well. The hashes follow 'self'
    // in the order of `scripts`.
    EXPECT_EQ(r.header("Content-Security-Policy").value_or(""),
              "default-src 'self'; script-src 'self' 'sha256-AAAA' 'sha256-BBBB'; style-src 'self'; img-src 'self'; "
              "connect-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'; "
              "frame-src 'none'; require-trusted-types-for 'script'; trusted-types 'none'");
}

TEST(AssetServer, DamagedStreamsCountAsMissing) {
    auto good = compress(index_html);
    auto settings = compress("<html>settings</html>");
    std::vector<std::uint8_t> truncated(settings.begin(), settings.end() - 3);
    // Brotli has no checksum, so a changed byte can still decode, just to other text. This case
    // needs changes that make decoding fail, which the loop asserts before it serves the stream.
    std::vector<std::uint8_t> flipped = settings;
    flipped[flipped.size() / 2] ^= 0x5a;
    flipped[1] ^= 0xff;
    // A complete stream with one byte left over. The decoder has to insist that all input is used
    // up, not stop content at the end of the stream.
    std::vector<std::uint8_t> trailing = settings;
    trailing.push_back(0);
    // The empty stream must count as damaged as well, not as a file with no content.
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> damaged = {
        {"truncated", truncated}, {"flipped", flipped}, {"trailing byte", trailing}, {"empty", {}},
        {"not brotli", {'h', 'e', 'l', 'l', 'o'}}};
    for (const auto& [what, stream] : damaged) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(brotli_decode(stream).has_value());
        // A damaged "/settings.html" falls through to the index page.
        TestTable t({{"/index.html", index_html}, {"/settings.html", "<html>settings</html>"}},
                    {{"/settings.html", stream}});
        // The path "/settings" is not in the table, "/settings.html" is but does not decode, so
        // the lookup has to go on to "/index.html" and not stop with an error.
        AssetResponse r = serve_asset(t.table, production_policy(), app_origin, "tolvek://app/settings");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, index_html);
        // A damaged index page leaves nothing to serve: 500, plain text.
        TestTable broken({{"/index.html", index_html}}, {{"/index.html", stream}});
        AssetResponse e = serve_asset(broken.table, production_policy(), app_origin, "tolvek://app/");
        EXPECT_EQ(e.status, 500);
        EXPECT_EQ(e.header("Content-Type").value_or(""), "text/plain");
        EXPECT_EQ(e.header("Access-Control-Allow-Origin").value_or(""), "tolvek://app");
        // The error is plain text, not a page, so it has the origin header but no policy.
        EXPECT_FALSE(e.header("Content-Security-Policy").has_value());
        EXPECT_FALSE(e.body.empty());
    }
    // A stream that decodes past the limit is refused, not truncated.
    std::string big(1 << 20, 'x');
    // 1,048,576 equal bytes shrink to a tiny stream, so the size of the input says nothing about
    // the size of the output; the limit has to be applied to the decoded bytes.
    auto bomb = compress(big);
    EXPECT_FALSE(brotli_decode(bomb, 4096).has_value());
    // A limit equal to the decoded size still passes, so the limit is inclusive.
    EXPECT_EQ(brotli_decode(bomb, big.size()).value_or(""), big);
    EXPECT_EQ(brotli_decode(good).value_or(""), index_html);
}

TEST(AssetServer, ContentTypeBySignatureUnlessSvg) {
    struct Case {
        std::string bytes, path, type;
    };
    // The bytes decide first, after leading white space and whatever the letter case of the tag;
    // the extension counts if no signature matches. A ".svg" path goes the other way round and
    // wins over HTML bytes. With no extension at all the answer is "text/html", while ".bin" gives
    // "application/octet-stream".
    const std::vector<Case> cases = {
        {"  \n<!DOCTYPE html><html>", "x.js", "text/html"},
        {"<p>", "a.css", "text/html"},
        {"<pre>", "a.css", "text/css"},  // "<P" must be followed by a space or ">"
        {"<!-- c -->", "x.txt", "text/html"},
        {"<svg><html>", "mark.svg", "image/svg+xml"},
        {"<html>", "mark.svg", "image/svg+xml"},
        {"wOF2....", "font.bin", "application/font-woff"},
        {"\x89PNG\r\n\x1a\n....", "a.txt", "image/png"},
        {"body{}", "a.styl", "text/css"},
        {"x", "a.mjs", "text/javascript"},
        {"x", "a.jsonld", "application/ld+json"},
        {"x", "a.ico", "image/vnd.microsoft.icon"},
        {"x", "a.bin", "application/octet-stream"},
        {"x", "noextension", "text/html"},
    };
    for (const auto& c : cases) EXPECT_EQ(content_type_for(c.bytes, c.path), c.type) << c.bytes << " " << c.path;
}

// ---- the table generated from the front-end folder ------------------------

std::string read_bytes(const fs::path& path) {
    // Binary mode keeps line endings as they are on disk. A file that cannot be opened reads as an
    // empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(EmbeddedAssets, EveryFileOfTheFolderDecodesToItsBytes) {
    const fs::path dist = TOLVEK_APP_DIST;
    // Stops early if the folder is missing or is not a front-end build; the loop would otherwise
    // throw or compare the table with the wrong files.
    ASSERT_TRUE(fs::is_regular_file(dist / "index.html")) << dist;
    const AssetTable& table = embedded_assets();
    std::size_t files = 0, scripts = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        // `generic_string` uses "/" on every platform, as the table does: a file "assets/a.js"
        // below the folder becomes "/assets/a.js".
        std::string key = "/" + fs::relative(entry.path(), dist).generic_string();
        if (key.ends_with(".js")) ++scripts;
        const AssetEntry* asset = table.find(key);
        // Has to be an ASSERT, because `asset` is dereferenced below.
        ASSERT_NE(asset, nullptr) << key;
        std::string plain = read_bytes(entry.path());
        EXPECT_EQ(brotli_decode(asset->stored).value_or("<damaged>"), plain) << key;
        EXPECT_EQ(asset->plain_size, plain.size()) << key;
        // The key goes into the URL without percent-encoding, so this holds for file names without
        // "%", "?" or "#".
        AssetResponse r = serve_asset(table, production_policy(), app_origin, "tolvek://app" + key);
        EXPECT_EQ(r.body, plain) << key;
    }
    // Every file was found above, so an equal count also rules out leftover and duplicate entries.
    EXPECT_EQ(table.assets.size(), files);
    // One hash for each ".js" file, in whatever subfolder it lies.
    EXPECT_EQ(table.script_hashes.size(), scripts);
    EXPECT_TRUE(std::is_sorted(table.assets.begin(), table.assets.end(),
                               [](const AssetEntry& a, const AssetEntry& b) { return a.path < b.path; }));
}

TEST(EmbeddedAssets, IndexPolicyMatchesReference) {
    test::ScratchDir scratch;
    // The script writes the policy to the file named last. The comparison below is exact, so even
    // a trailing newline in that file would fail it.
    ASSERT_EQ(test::run_python_reference("app_assets_ref.py", {"csp", TOLVEK_APP_DIST, (scratch / "csp").string()}), 0);
    AssetResponse r = serve_asset(embedded_assets(), production_policy(), app_origin, "tolvek://app/index.html");
    EXPECT_EQ(r.header("Content-Security-Policy").value_or(""), test::read_file(scratch / "csp"));
}

TEST(EmbeddedAssets, ServingMatchesReference) {
    test::ScratchDir scratch;
    std::vector<std::string> urls = {"tolvek://app", "tolvek://app/", "tolvek://app/index.html",
                                     "tolvek://app/settings", "tolvek://app/theme%2Dinit.js?x#y",
                                     "tolvek://app/nope.js", "tolvek://app/../index.html", "tolvek://app/%ff",
                                     "https://example.invalid/"};
    // Adds each real file to the fixed URLs. The list is written with one URL per line, so a file
    // name must not contain a newline.
    for (const auto& entry : fs::recursive_directory_iterator(TOLVEK_APP_DIST))
        if (entry.is_regular_file())
            urls.push_back("tolvek://app/" + fs::relative(entry.path(), TOLVEK_APP_DIST).generic_string());
    std::string list, ours;
    for (const auto& url : urls) {
        list += url + "\n";
        AssetResponse r = serve_asset(embedded_assets(), production_policy(), app_origin, url);
        std::string served = "-";
        if (r.status == 200) {
            // The response does not say which entry it came from, so the entry is found by its
            // bytes. If several files have the same content the first path in the table wins,
            // except that "/index.html" takes precedence.
            for (const auto& asset : embedded_assets().assets)
                if (brotli_decode(asset.stored) == r.body && (served == "-" || asset.path == "/index.html"))
                    served = std::string(asset.path);
        }
        ours += std::to_string(r.status) + "\t" + std::string(r.header("Content-Type").value_or("")) + "\t" + served +
                "\t" + (r.header("Content-Security-Policy") ? "csp" : "-") + "\n";
    }
    test::write_file(scratch / "urls", list);
    ASSERT_EQ(test::run_python_reference("app_assets_ref.py",
                                         {"serve", TOLVEK_APP_DIST, (scratch / "urls").string(), (scratch / "out").string()}),
              0);
    EXPECT_EQ(ours, test::read_file(scratch / "out"));
}

}  // namespace
}  // namespace tolvek::app
