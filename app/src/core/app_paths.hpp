#pragma once
// The application's per-user folders: its data directory "net.qorb.app" under the user's data
// directory ($XDG_DATA_HOME, else $HOME/.local/share; on macOS ~/Library/Application Support),
// and the web view's storage ("qorb" under the same data directory: the page's local storage,
// with the servers it imported and their private keys) and caches ("qorb" under
// $XDG_CACHE_HOME, else $HOME/.cache).
//
// All of them are the user's alone: folders 0700, files 0600 (no group or other bits). That
// is set where they are made and checked again at every start, since a folder made by an older
// build, or by the web view's own processes with the usual umask, let every local user read
// the imported keys.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace qorb::app {

inline constexpr std::string_view kAppIdentifier = "net.qorb.app";
// The web view's folders are named after the program, as the web view names them by itself.
inline constexpr std::string_view kWebViewFolder = "qorb";

// An error when neither variable gives an absolute directory.
std::expected<std::filesystem::path, std::string> app_data_dir();
std::expected<std::filesystem::path, std::string> web_view_data_dir();
std::expected<std::filesystem::path, std::string> web_view_cache_dir();

// Creates `folder` (and its missing parents) for the user alone and takes the group and
// other bits off the folder and everything in it. Links are neither followed nor changed.
std::expected<void, std::string> make_private(const std::filesystem::path& folder);

// At start, before anything is written: files and folders this process and its children
// create from now on are the user's alone (umask 077), and the application's and the web
// view's folders are made private. What failed, one text per folder.
std::vector<std::string> keep_user_files_private();

}  // namespace qorb::app
