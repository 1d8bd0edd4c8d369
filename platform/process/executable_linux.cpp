// Linux names the running program by the link /proc/self/exe; a program whose file was removed
// or replaced while it runs has none.
#include <system_error>

#include "platform/process/executable.hpp"

namespace qorb::process {

std::optional<std::filesystem::path> current_executable() {
    std::error_code ec;
    auto path = std::filesystem::canonical("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path;
}

}  // namespace qorb::process
