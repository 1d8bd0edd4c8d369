#include "app/src/core/app_paths.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>

namespace qorb::app {
namespace {

namespace fs = std::filesystem;

constexpr fs::perms kPrivateFolder = fs::perms::owner_all;
constexpr fs::perms kNotOwner = fs::perms::group_all | fs::perms::others_all;

// $VARIABLE, else $HOME/fallback. A relative value is ignored, as the base-directory
// convention asks.
std::expected<fs::path, std::string> user_dir(const char* variable, const char* fallback) {
    if (const char* value = std::getenv(variable); value && value[0] == '/') return fs::path(value);
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return fs::path(home) / fallback;
    return std::unexpected(std::string("no user data directory (HOME is not set)"));
}

std::expected<fs::path, std::string> under(std::expected<fs::path, std::string> base,
                                           std::string_view name) {
    if (!base) return base;
    return *base / name;
}

}  // namespace

std::expected<fs::path, std::string> app_data_dir() {
    return under(user_dir("XDG_DATA_HOME", ".local/share"), kAppIdentifier);
}

std::expected<fs::path, std::string> web_view_data_dir() {
    return under(user_dir("XDG_DATA_HOME", ".local/share"), kWebViewFolder);
}

std::expected<fs::path, std::string> web_view_cache_dir() {
    return under(user_dir("XDG_CACHE_HOME", ".cache"), kWebViewFolder);
}

std::expected<void, std::string> make_private(const fs::path& folder) {
    const auto failed = [&folder](const std::error_code& ec) {
        return std::unexpected(
            fmt::format("cannot make {} private: {}", folder.string(), ec.message()));
    };
    std::error_code ec;
    // Missing parents are made for the user alone as well (the base-directory convention's
    // 0700); existing ones are not the application's to change.
    std::vector<fs::path> missing;
    for (fs::path p = folder; !p.empty() && !fs::exists(fs::symlink_status(p, ec));
         p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
            return failed({errno, std::generic_category()});
    }
    // The folder itself may be a link the user made; its target is then made private.
    fs::permissions(folder, kPrivateFolder, ec);
    if (ec) return failed(ec);
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto status = it->symlink_status(ec);
        if (ec) break;
        // Only what is open to others is changed: a large cache costs one look per entry.
        if (fs::is_directory(status) && (status.permissions() & fs::perms::mask) != kPrivateFolder)
            fs::permissions(it->path(), kPrivateFolder, ec);
        else if (fs::is_regular_file(status) &&
                 (status.permissions() & kNotOwner) != fs::perms::none)
            fs::permissions(it->path(), kNotOwner, fs::perm_options::remove, ec);
    }
    if (ec) return failed(ec);
    return {};
}

std::vector<std::string> keep_user_files_private() {
    ::umask(077);
    std::vector<std::string> problems;
    for (auto folder : {app_data_dir(), web_view_data_dir(), web_view_cache_dir()}) {
        if (!folder) {
            problems.push_back(folder.error());
            continue;
        }
        if (auto made = make_private(*folder); !made) problems.push_back(made.error());
    }
    return problems;
}

}  // namespace qorb::app
