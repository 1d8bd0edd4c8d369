// dyld's list of loaded images; image 0 is the main program, named by its full path. An
// image's base is the address of its Mach-O header, where the loader placed it.
#include <mach-o/dyld.h>

#include <cstdint>

#include "platform/crash/modules.hpp"

namespace qorb::crash {

std::vector<Module> loaded_modules() {
    std::vector<Module> modules;
    const std::uint32_t count = ::_dyld_image_count();
    modules.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const char* name = ::_dyld_get_image_name(i);
        const struct mach_header* header = ::_dyld_get_image_header(i);
        if (!name || !*name || !header) continue;
        modules.push_back({name, reinterpret_cast<std::uintptr_t>(header)});
    }
    return modules;
}

}  // namespace qorb::crash
