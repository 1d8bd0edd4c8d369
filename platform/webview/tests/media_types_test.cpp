/*
 * Checks media_type_for_path against the files a built front end serves and against edge cases of
 * extension parsing, then checks path_extension on its own. Each table row is compared in a loop
 * that streams the path into the failure message, so a failing row names itself.
 */
#include "platform/webview/media_types.hpp"

#include <gtest/gtest.h>

namespace qorb::webview {
namespace {

TEST(MediaTypes, TypesOfAFrontEndBundle) {
    const struct {
        const char* path;
        std::string_view type;
    } cases[] = {
        {"/index.html", "text/html"},
        {"page.htm", "text/html"},
        {"/assets/index-4f2a.js", "text/javascript"},
        {"/module.mjs", "application/javascript"},
        {"/style.css", "text/css"},
        {"/metadata.json", "application/json"},
        {"/index.js.map", "text/plain"},
        {"/notes.txt", "text/plain"},
        {"/favicon.ico", "image/x-icon"},
        {"/img/logo.png", "image/png"},
        {"/a.jpg", "image/jpeg"},
        {"/a.jpeg", "image/jpeg"},
        {"/a.gif", "image/gif"},
        {"/a.svg", "image/svg+xml"},
        {"/a.webp", "image/webp"},
        {"/fonts/Inter.ttf", "font/ttf"},
        {"/fonts/x.otf", "application/font-sfnt"},
        {"/fonts/x.woff", "application/font-woff"},
        {"/fonts/x.woff2", "font/woff2"},
        {"/engine.wasm", "application/wasm"},
    };
    for (const auto& c : cases) EXPECT_EQ(media_type_for_path(c.path), c.type) << c.path;
}

// Every path without a usable final extension, including the empty path and the one that is not
// UTF-8, falls back to application/octet-stream. Only the text after the last dot of the last
// component is looked up, so /x.tar.gz is looked up as gz.
TEST(MediaTypes, ExtensionRules) {
    const struct {
        const char* path;
        std::string_view type;
    } cases[] = {
        {"/LOGO.PNG", "image/png"},    // letter case does not matter
        {"/Index.Html", "text/html"},  //
        {"/archive.unknownext", "application/octet-stream"},
        {"/README", "application/octet-stream"},       // no extension
        {"/.htaccess", "application/octet-stream"},    // a leading dot starts no extension
        {"/dir.js/file", "application/octet-stream"},  // only the last component counts
        {"/trailing.", "application/octet-stream"},    // empty extension
        {"/", "application/octet-stream"},
        {"", "application/octet-stream"},
        {"/x.tar.gz", "application/gzip"},            // the last dot
        {"/x.\xff\xfe", "application/octet-stream"},  // not UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(media_type_for_path(c.path), c.type) << c.path;
}

// The extension comes back without its dot, and a dot that begins a component starts none:
// /.hidden gives an empty result, while /.hidden.css gives css.
TEST(MediaTypes, PathExtension) {
    EXPECT_EQ(path_extension("/a/b.c/d.min.js"), "js");
    EXPECT_EQ(path_extension("/.hidden.css"), "css");
    EXPECT_EQ(path_extension("/.hidden"), "");
    EXPECT_EQ(path_extension("name"), "");
}

}  // namespace
}  // namespace qorb::webview
