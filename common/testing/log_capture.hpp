#pragma once
// Test kit: records the log events of the whole process while an instance lives. The first
// instance installs the process-wide sink (so a test program that uses it installs no other);
// the events logged before it or after its end are not kept. Every level is taken.
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace qorb::log::testing {

struct LoggedEvent {
    Level level;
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
    std::vector<std::string> messages(Level level) const;
    bool contains(Level level, const std::string& message) const;
    std::size_t count(Level level, const std::string& message) const;

    // The events so far as lines (those of `target` only, when one is named); all of them are
    // then forgotten. In `format`, "{level}" stands for the level's name, "{target}" and
    // "{message}" for the event's own.
    std::vector<std::string> take(std::string_view format = "{level} {message}",
                                  std::string_view target = {});
};

}  // namespace qorb::log::testing
