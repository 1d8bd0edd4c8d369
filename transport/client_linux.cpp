// How a failed connect reads on Linux.
#include <cerrno>

#include "transport/client.hpp"

namespace qorb::transport {

// Linux refuses a connect to a listener whose queue is full with EAGAIN, which Asio hands on
// as ENOBUFS (in its own category, so only the number is compared).
std::string connect_failure_text(const std::error_code& ec) {
    if (ec.value() == ENOBUFS) return std::error_code(EAGAIN, std::system_category()).message();
    return ec.message();
}

}  // namespace qorb::transport
