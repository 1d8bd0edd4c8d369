/*
 * Labels a served file with a media type chosen from its extension. path_extension takes the text
 * after the last dot of the last slash-separated component, and media_type_for_path scans the
 * fixed table for that extension without regard to case, falling back to octet-stream when there
 * is no extension or it is not in the table.
 */
#include "platform/webview/media_types.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace qorb::webview {
namespace {

// Lower-case extensions. The rows a front-end bundle uses come first; the rest are common
// companions a page may reference.
constexpr std::array<std::pair<std::string_view, std::string_view>, 42> kTypes{{
    {"html", "text/html"},
    {"htm", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "application/javascript"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"map", "text/plain"},
    {"txt", "text/plain"},
    {"ico", "image/x-icon"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"ttf", "font/ttf"},
    {"otf", "application/font-sfnt"},
    {"woff", "application/font-woff"},
    {"woff2", "font/woff2"},
    {"wasm", "application/wasm"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"xml", "text/xml"},
    {"xhtml", "application/xhtml+xml"},
    {"csv", "text/csv"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"weba", "audio/webm"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"ogv", "video/ogg"},
    {"webmanifest", "application/manifest+json"},
    {"eot", "application/vnd.ms-fontobject"},
    {"cur", "image/x-icon"},
    {"apng", "image/apng"},
}};

// The first argument must already be lower case, as every table key is; only the second is folded,
// so "PNG" matches "png" but never the reverse.
bool equal_ignoring_case(std::string_view lower, std::string_view any) {
    return lower.size() == any.size() &&
           std::equal(lower.begin(), lower.end(), any.begin(), [](char l, char a) {
               // Casting to unsigned char first keeps bytes above 127 from reaching tolower as
               // negative values.
               return l == static_cast<char>(std::tolower(static_cast<unsigned char>(a)));
           });
}

}  // namespace

std::string_view path_extension(std::string_view path) {
    // Only the last component counts: "v1.2/readme" has no extension, while "a/app.min.JS" gives
    // "JS".
    const auto slash = path.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    // A dot at 0 is a hidden name like ".htaccess"; a trailing dot ("file.") passes this test and
    // gives an empty extension from the substr below.
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

std::string_view media_type_for_path(std::string_view path) {
    const std::string_view ext = path_extension(path);
    if (ext.empty()) return kOctetStream;
    for (const auto& [known, type] : kTypes)
        if (equal_ignoring_case(known, ext)) return type;
    return kOctetStream;
}

}  // namespace qorb::webview
