#include "app/src/core/app_paths.hpp"

#include <cstdlib>

namespace qorb::app {

std::expected<std::filesystem::path, std::string> app_data_dir() {
    // A relative value is ignored, as the base-directory convention asks.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/')
        return std::filesystem::path(data) / kAppIdentifier;
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return std::filesystem::path(home) / ".local/share" / kAppIdentifier;
    return std::unexpected(std::string("no user data directory (HOME is not set)"));
}

}  // namespace qorb::app
