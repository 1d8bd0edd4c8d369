#pragma once
// File operations of the bundle code, failing with the system's own error text.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qorb::app::ota {

// Creates or truncates the file and writes all of `bytes`.
std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view bytes);

// The system's text for an error ("No such file or directory").
std::string error_text(const std::error_code& error);

// Removes a file or directory tree; errors are of no interest to any caller.
void remove_tree(const std::filesystem::path& path);

}  // namespace qorb::app::ota
