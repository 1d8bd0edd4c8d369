/*
 * Writes, reads and resolves bundle files without letting a symbolic link redirect them, and
 * reports failures as the system's error text. write_file and read_file_no_link each open a
 * descriptor with O_NOFOLLOW, which guards only the last path component, hand it to the common
 * read or write helper, and close it on every path. resolve_without_links covers the rest of the
 * path by checking each component in turn. remove_tree ignores errors.
 */
#include "app/src/ota/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/files.hpp"

namespace qorb::app::ota {

std::string error_text(const std::error_code& error) {
    return error.message();
}

std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return std::unexpected(error_text(std::error_code(errno, std::generic_category())));
    auto written = common::write_all(fd, bytes);
    // A close failure replaces only a successful write, so the caller sees the first error that
    // occurred.
    if (::close(fd) != 0 && written)
        written = std::unexpected(std::error_code(errno, std::generic_category()));
    if (!written) return std::unexpected(error_text(written.error()));
    return {};
}

std::optional<std::string> read_file_no_link(const std::filesystem::path& path,
                                             std::uint64_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out;
    struct stat st {};
    // The size is checked before reading and again after, because the file can grow in between.
    // With limit 100, a file that reports 80 bytes but yields 120 gives nothing. Directories and
    // FIFOs give nothing too.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) <= limit)
        if (auto bytes = common::read_all(fd); bytes && bytes->size() <= limit)
            out = std::move(*bytes);
    ::close(fd);
    return out;
}

std::optional<std::filesystem::path> resolve_without_links(const std::filesystem::path& dir,
                                                           std::string_view relative) {
    namespace fs = std::filesystem;
    std::error_code error;
    // symlink_status does not follow links, so a `dir` that is itself a link fails this test.
    if (!fs::is_directory(fs::symlink_status(dir, error))) return std::nullopt;
    fs::path path = dir;
    for (const fs::path& part : fs::path(relative)) {
        // Iterating a path yields its components; a trailing slash yields an empty one.
        if (part.empty() || part == ".") continue;
        path /= part;
        const auto status = fs::symlink_status(path, error);
        // Every prefix is checked, so a link or a missing entry at any depth stops the walk.
        // Example: "css/app.css" with "css" a link gives nothing.
        if (error || !fs::exists(status) || fs::is_symlink(status)) return std::nullopt;
    }
    return path;
}

void remove_tree(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

}  // namespace qorb::app::ota
