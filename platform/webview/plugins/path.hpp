#pragma once
// The path service: text operations on paths and the user's well-known directories.
//
// Page contract ("plugin:path|<command>"; every path is a string, every answer a string unless
// said otherwise; a wrong or missing argument rejects with the argument error text):
//   resolve_directory {directory: number, path?: string} -> the directory (see BaseDirectory),
//       with `path` appended when given; rejects "unknown path" for a directory this desktop
//       does not have and "path must be relative" for an absolute `path`.
//   resolve {paths: string[]}   -> the paths joined left to right from the working directory,
//                                  an absolute one restarting the join, then normalised
//   normalize {path}            -> `.` and `..` folded, repeated separators merged ("" -> ".")
//   join {paths: string[]}      -> joined (an absolute element restarts) and normalised
//   dirname {path}              -> everything before the last element; rejects
//                                  "path has no parent" for "/" and bare names
//   extname {path}              -> the last element's extension without the dot; rejects
//                                  "path has no extension"
//   basename {path, ext?}       -> the last element, `ext` removed from its end when it ends so;
//                                  rejects "path has no file name" for "/" and ".."
//   is_absolute {path}          -> boolean
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/webview/plugins/options.hpp"

namespace qorb::webview::plugins::path {

// The page's numbers for the well-known directories.
enum class BaseDirectory {
    Audio = 1,
    Cache = 2,
    Config = 3,
    Data = 4,
    LocalData = 5,
    Document = 6,
    Download = 7,
    Picture = 8,
    Public = 9,
    Video = 10,
    Resource = 11,
    Temp = 12,
    AppConfig = 13,
    AppData = 14,
    AppLocalData = 15,
    AppCache = 16,
    AppLog = 17,
    Desktop = 18,
    Executable = 19,
    Font = 20,
    Home = 21,
    Runtime = 22,
    Template = 23,
};

// Lexical only: the file system is never asked.
std::string normalize(const std::string& path);
std::string join(const std::vector<std::string>& parts);
std::expected<std::string, std::string> dirname(const std::string& path);
std::expected<std::string, std::string> extname(const std::string& path);
std::expected<std::string, std::string> basename(const std::string& path,
                                                 const std::optional<std::string>& ext);

// The directory's location for this user, or nothing when the desktop has none.
std::optional<std::filesystem::path> directory(BaseDirectory which, const PluginOptions& options);

}  // namespace qorb::webview::plugins::path
