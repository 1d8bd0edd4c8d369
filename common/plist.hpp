#pragma once
// The opening of every property list the system writes (the service's launchd job, the
// application's login agent); each continues with its own "<dict>" and ends with "</plist>\n".
#include <string_view>

namespace qorb::common {

inline constexpr std::string_view kPlistPrologue =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

}  // namespace qorb::common
