// How a failed connect reads on macOS: as the system reported it.
#include "transport/client.hpp"

namespace qorb::transport {

std::string connect_failure_text(const std::error_code& ec) {
    return ec.message();
}

}  // namespace qorb::transport
