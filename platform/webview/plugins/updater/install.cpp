/*
 * Overwrites the executable through common::write_file_atomically, carrying over its mode, and
 * turns each failing step into a message that names the file.
 */
#include "platform/webview/plugins/updater/install.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/files.hpp"

namespace qorb::webview::plugins::updater {

std::expected<void, std::string> replace_executable(const std::filesystem::path& executable,
                                                    std::string_view content) {
    struct stat old {};
    if (::stat(executable.c_str(), &old) != 0)
        return std::unexpected(
            fmt::format("failed to read {}: {}", executable.string(), std::strerror(errno)));
    // Keeps the permission and special bits and adds owner read, write and run: 0640 becomes 0740.
    const mode_t mode = (old.st_mode & 07777) | S_IRWXU;
    auto written = common::write_file_atomically(executable, content, mode);
    if (written) return {};
    // The failed step picks the verb: Temporary means the file beside the executable could not be
    // written.
    const std::string_view what =
        written.error().step == common::WriteStep::Temporary ? "write a file beside" : "replace";
    return std::unexpected(fmt::format("failed to {} {}: {}", what, executable.string(),
                                       written.error().error.message()));
}

}  // namespace qorb::webview::plugins::updater
