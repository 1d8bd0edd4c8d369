// macOS gives the path the program was started by; links in it are resolved so that the result
// names the file itself, as on Linux.
#include <mach-o/dyld.h>

#include <cstdint>
#include <string>
#include <system_error>

#include "platform/process/executable.hpp"

namespace qorb::process {

std::optional<std::filesystem::path> current_executable() {
    std::uint32_t size = 0;
    ::_NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (size == 0 || ::_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
    if (const auto end = buffer.find('\0'); end != std::string::npos) buffer.resize(end);
    std::error_code ec;
    auto path = std::filesystem::canonical(buffer, ec);
    if (ec) return std::nullopt;
    return path;
}

}  // namespace qorb::process
