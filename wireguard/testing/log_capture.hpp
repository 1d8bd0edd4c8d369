#pragma once
// Test kit: records the log events of the whole process while an instance lives. The first
// instance installs the process-wide sink; the events logged before it or after its end are
// not kept.
#include <string>
#include <vector>

#include "common/log.hpp"

namespace qorb::wireguard::testing {

struct LoggedEvent {
    log::Level level;
    std::string target;
    std::string message;
};

class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LoggedEvent> events() const;
    // The messages of one level, in order.
    std::vector<std::string> messages(log::Level level) const;
    bool contains(log::Level level, const std::string& message) const;
    std::size_t count(log::Level level, const std::string& message) const;
};

}  // namespace qorb::wireguard::testing
