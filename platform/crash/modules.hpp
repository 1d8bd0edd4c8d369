#pragma once
// The images loaded into this process, for crash reports: a backtrace's addresses mean
// something only beside where each image was loaded. Each OS lists them its own way.
#include <cstdint>
#include <string>
#include <vector>

namespace qorb::crash {

struct Module {
    std::string name;     // the image's path
    std::uintptr_t base;  // where it was loaded
};

// The main program first, then every shared library; images without a file are left out.
std::vector<Module> loaded_modules();

}  // namespace qorb::crash
