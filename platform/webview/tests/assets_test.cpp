/*
 * Checks the embedded copy of the fixture site and the asset scheme handler built on it. site()
 * returns the table that QORB_EMBEDDED_ASSETS sets up, and each test compares what the table holds
 * or serves against the files read from disk under kSite. The table is checked for key order,
 * exact lookup and decoding of brotli streams, damaged ones included. serve_asset and
 * SchemeResponder are then checked for status, media type, headers and one answer for every
 * request.
 */
#include "platform/webview/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/webview/scheme.hpp"

QORB_EMBEDDED_ASSETS(webview_fixture_site)

namespace qorb::webview {
namespace {

// Files on disk that the embedded table must match byte for byte.
const std::filesystem::path kSite =
    std::filesystem::path(QORB_SOURCE_DIR) / "platform/webview/tests/fixtures/site";

// Reads the whole file in binary mode, so bytes are compared unchanged; a file that cannot be
// opened gives an empty string.
std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const AssetTable& site() {
    return embedded::webview_fixture_site();
}

TEST(EmbeddedAssets, EveryFileIsKeyedByUrlPathInOrder) {
    std::vector<std::string> keys;
    for (const auto& e : site().entries()) keys.emplace_back(e.path);
    // Keys are URL paths with a leading slash, in byte order, and files in a subdirectory keep its
    // name as a path segment, as in /sub/data.json.
    EXPECT_EQ(keys, (std::vector<std::string>{"/app.js", "/empty.txt", "/index.html", "/probe.html",
                                              "/style.css", "/sub/data.json"}));
}

TEST(EmbeddedAssets, DecodesToTheOriginalBytes) {
    for (const char* rel : {"app.js", "empty.txt", "index.html", "style.css", "sub/data.json"}) {
        const std::string key = std::string("/") + rel;
        auto bytes = site().get(key);
        ASSERT_TRUE(bytes) << key;
        EXPECT_EQ(*bytes, read(kSite / rel)) << key;
        // Stored compressed, never as the plain file.
        if (!bytes->empty()) {
            EXPECT_NE(site().find(key)->brotli, *bytes) << key;
        }
    }
}

TEST(EmbeddedAssets, LookupIsExact) {
    // Each miss differs from a key in one way: no leading slash, a near name, letter case, a
    // directory, the root, an empty path, a trailing slash or a doubled slash. Since none of them
    // is normalised, all give NotFound.
    for (const char* miss : {"index.html", "/index.htm", "/INDEX.HTML", "/sub", "/sub/", "/", "",
                             "/index.html/", "//index.html"})
        EXPECT_EQ(site().get(miss).error(), AssetError::NotFound) << miss;
}

TEST(EmbeddedAssets, DamagedStreamsAreReportedCorrupt) {
    const std::string_view good = site().find("/index.html")->brotli;
    // Halving the stream cuts it in the middle, and appending one byte leaves data after its end;
    // both must fail as Corrupt rather than decode to part of the file.
    const std::string truncated(good.substr(0, good.size() / 2));
    const std::string trailing = std::string(good) + "x";
    for (const std::string& bad : {truncated, trailing, std::string("not brotli at all")})
        EXPECT_EQ(decode_brotli(bad).error(), AssetError::Corrupt);
    // The undamaged stream still decodes, so the failures above come from the damage alone.
    EXPECT_EQ(decode_brotli(good).value(), read(kSite / "index.html"));
}

TEST(AssetScheme, AnswersByPath) {
    const std::vector<std::pair<std::string, std::string>> csp{
        {"Content-Security-Policy", "default-src 'self'"}};
    const struct {
        const char* path;
        int status;
        const char* type;
        bool csp;
    } cases[] = {
        {"/", 200, "text/html", true},  // the root serves the index page
        {"", 200, "text/html", true},
        {"/index.html", 200, "text/html", true},
        {"/app.js", 200, "text/javascript", false},
        {"/sub/data.json", 200, "application/json", false},
        {"/missing.png", 404, "text/plain", false},
        {"/sub/", 404, "text/plain", false},
    };
    for (const auto& c : cases) {
        // The index path is passed as the third argument, which is what "" and "/" are answered
        // with; in these cases only the HTML answers carry the given headers.
        const SchemeResponse r = serve_asset(site(), c.path, "/index.html", csp);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.media_type, c.type) << c.path;
        EXPECT_EQ(!r.headers.empty(), c.csp) << c.path;
    }
    EXPECT_EQ(serve_asset(site(), "/", "/index.html", {}).body, read(kSite / "index.html"));
    // A miss answers with the plain text body Not Found.
    EXPECT_EQ(serve_asset(site(), "/nope", "/index.html", {}).body, "Not Found");
}

TEST(AssetScheme, AnUnansweredRequestStillEnds) {
    std::vector<SchemeResponse> delivered;
    {
        // The responder is destroyed without answering, and that alone still delivers one 500
        // response.
        SchemeResponder dropped([&](SchemeResponse r) { delivered.push_back(std::move(r)); });
    }
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].status, 500);

    delivered.clear();
    {
        SchemeResponder twice([&](SchemeResponse r) { delivered.push_back(std::move(r)); });
        twice.respond(SchemeResponse::text(200, "first"));
        // Only the first answer is delivered; this later 404 is dropped.
        twice.respond(SchemeResponse::text(404, "second"));
    }
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].body, "first");
}

}  // namespace
}  // namespace qorb::webview
