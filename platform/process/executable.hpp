#pragma once
// The running program's own file, as the OS tells it.
#include <filesystem>
#include <optional>

namespace qorb::process {

// The absolute path of the running program, or nothing when the OS cannot tell.
std::optional<std::filesystem::path> current_executable();

}  // namespace qorb::process
