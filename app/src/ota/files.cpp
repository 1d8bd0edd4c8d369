#include "app/src/ota/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/files.hpp"

namespace qorb::app::ota {

std::string error_text(const std::error_code& error) {
    return error.message();
}

std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(error_text(std::error_code(errno, std::generic_category())));
    auto written = common::write_all(fd, bytes);
    if (::close(fd) != 0 && written)
        written = std::unexpected(std::error_code(errno, std::generic_category()));
    if (!written) return std::unexpected(error_text(written.error()));
    return {};
}

void remove_tree(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

}  // namespace qorb::app::ota
