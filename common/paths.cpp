#include "common/paths.hpp"

#include <sys/stat.h>

#include <filesystem>

namespace qorb::common {
namespace {

std::string join(std::string_view a, std::string_view b) {
    std::string out(a);
    out += b;
    return out;
}

// Metadata readable through any symlink, as the service's checks have always meant it.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string Paths::socket_dir() const {
    return root + join("/var/run/", SERVICE_NAME);
}
std::string Paths::data_dir() const {
    return root + join("/Library/Application Support/", DATA_FOLDER_NAME);
}
std::string Paths::launchd_plist_path() const {
    return root + join(join("/Library/LaunchDaemons/", LAUNCHD_LABEL), ".plist");
}
std::string Paths::runtime_file_path(std::string_view name) const {
    return join(socket_dir() + "/", name);
}
std::string Paths::socket_path() const {
    return runtime_file_path(SOCKET_FILE_NAME);
}
std::string Paths::lock_path() const {
    return runtime_file_path(LOCK_FILE_NAME);
}
std::string Paths::daemon_binary_path() const {
    return root + join(join(BINARY_DIR, "/"), SERVICE_NAME);
}
std::string Paths::settings_path() const {
    return root + std::string(SETTINGS_FILE);
}

std::expected<void, std::error_code> ensure_dir(const std::string& path) {
    // The parent of a bare file name is "": the current directory, which exists.
    if (path.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(ec);
    // create_directories reports success for an existing non-directory only on some
    // libraries; a file in the way must be an error for the caller.
    if (!std::filesystem::is_directory(path, ec))
        return std::unexpected(ec ? ec : std::make_error_code(std::errc::not_a_directory));
    return {};
}

bool is_daemon_running(const Paths& paths) {
    return exists(paths.socket_path());
}

bool is_daemon_installed(const Paths& paths) {
    return exists(paths.launchd_plist_path()) && exists(paths.daemon_binary_path());
}

}  // namespace qorb::common
