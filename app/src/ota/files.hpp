#pragma once
// File operations of the bundle code, failing with the system's own error text.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qorb::app::ota {

enum class Flush { No, ToStorage };

// Creates or truncates the file and writes all of `bytes`; with Flush::ToStorage the file is
// flushed before it is closed, so a rename after it never publishes missing blocks.
std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view bytes, Flush flush = Flush::No);

// The system's text for an error ("No such file or directory").
std::string error_text(const std::error_code& error);

// Removes a file or directory tree; errors are of no interest to any caller.
void remove_tree(const std::filesystem::path& path);

}  // namespace qorb::app::ota
