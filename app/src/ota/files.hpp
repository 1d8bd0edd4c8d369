#pragma once
// File operations of the bundle code, failing with the system's own error text.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace qorb::app::ota {

// Creates or truncates the file and writes all of `bytes`; never through a symbolic link.
std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view bytes);

// The whole regular file, or nothing; a symbolic link is not followed. A file larger than
// `limit` bytes is not read.
std::optional<std::string> read_file_no_link(
    const std::filesystem::path& path,
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

// The path of the existing file or directory `relative` inside `dir`, or nothing when there is
// none or a symbolic link stands anywhere on the way, `dir` itself included: a bundle is served
// only from the files in its own directory.
std::optional<std::filesystem::path> resolve_without_links(const std::filesystem::path& dir,
                                                           std::string_view relative);

// The system's text for an error ("No such file or directory").
std::string error_text(const std::error_code& error);

// Removes a file or directory tree; errors are of no interest to any caller.
void remove_tree(const std::filesystem::path& path);

}  // namespace qorb::app::ota
