#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace qorb::common {

// The whole file, or nothing when it cannot be opened or read. A stream copy would take a
// directory in the file's place (or an EIO) for an empty file, and readers would then report
// that empty text as invalid content instead of as unreadable.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace qorb::common
