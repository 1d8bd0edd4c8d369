// The dynamic linker's list of loaded objects; the main program comes first and has no name
// there, so its path is read from /proc.
#include <link.h>
#include <unistd.h>

#include "platform/crash/modules.hpp"

namespace qorb::crash {
namespace {

int collect_module(struct dl_phdr_info* info, size_t, void* out) {
    auto& modules = *static_cast<std::vector<Module>*>(out);
    std::string name = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : "";
    if (name.empty() && !modules.empty()) return 0;  // vdso and other anonymous images
    if (name.empty()) {
        char self[4096];
        ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        name = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : "main";
    }
    modules.push_back({std::move(name), static_cast<std::uintptr_t>(info->dlpi_addr)});
    return 0;
}

}  // namespace

std::vector<Module> loaded_modules() {
    std::vector<Module> modules;
    ::dl_iterate_phdr(collect_module, &modules);
    return modules;
}

}  // namespace qorb::crash
