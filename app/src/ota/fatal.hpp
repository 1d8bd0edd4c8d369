#pragma once
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace qorb::app::ota {

// A fault the application cannot run on with: the message on standard error, then abort.
[[noreturn]] inline void fatal(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace qorb::app::ota
