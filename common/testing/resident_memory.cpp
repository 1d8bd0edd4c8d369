/*
 * Reads resident-size fields from /proc/self/status, or starts a new peak by writing to
 * clear_refs.
 */
#include "common/testing/resident_memory.hpp"

#include <fstream>
#include <string>
#include <string_view>

namespace qorb::testing {
namespace {

long status_kib(std::string_view field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::stol(line.substr(field.size()));
    return -1;
}

}  // namespace

long resident_kib() {
    return status_kib("VmRSS:");
}

long peak_resident_kib() {
    return status_kib("VmHWM:");
}

void reset_peak_resident() {
    // "5" resets the peak resident size (proc(5), clear_refs).
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace qorb::testing
