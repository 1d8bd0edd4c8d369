#pragma once
// The service's logging: one fixed level filter, a console line per event on standard output
// (always coloured: under launchd the output is a file that people read with a pager that
// understands the codes) and an in-memory ring of the last 1000 events for GetLogs.
//
// Locking: the ring's write lock is held only to drop the oldest entry and append one; readers
// hold the read lock while they copy. Nothing logs while holding it.
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace qorb::daemon {

inline constexpr std::string_view kLogFilter = "debug,wintun=debug";
inline constexpr std::size_t LOG_RING_CAPACITY = 1000;

// One captured event, as GetLogs hands it out.
struct LogRecord {
    std::uint64_t timestamp = 0;  // milliseconds since the Unix epoch
    std::string level;            // "TRACE" .. "ERROR"
    std::string target;
    std::string message;

    bool operator==(const LogRecord&) const = default;
};

// Level directives such as "debug,wintun=debug": a bare level is the default, "target=level"
// applies to that target and its sub-modules; the longest matching target wins.
class LogFilter {
  public:
    explicit LogFilter(std::string_view directives);
    bool enabled(log::Level level, std::string_view target) const;

  private:
    struct Directive {
        std::string target;  // empty: every target
        log::Level level;
    };
    std::vector<Directive> directives_;
};

// A fixed-size ring that drops its oldest entry once full; it never reallocates.
class LogRing {
  public:
    explicit LogRing(std::size_t capacity = LOG_RING_CAPACITY);

    void push(LogRecord record);
    // The newest min(count, size) entries, oldest first.
    std::vector<LogRecord> newest(std::size_t count) const;
    std::size_t size() const;

  private:
    mutable std::shared_mutex mu_;
    std::vector<LogRecord> slots_;
    std::size_t head_ = 0;  // index of the oldest entry
    std::size_t size_ = 0;
};

// The message a captured event keeps: a "message" field always wins; otherwise the first
// field's value. Debug renderings lose one pair of surrounding double quotes.
std::string captured_message(const log::Event& event);

// The console line for an event, line feed included.
std::string console_line(const log::Event& event);

// The capture hook: stamps the event with the wall clock and appends it to the ring.
void capture_log_event(LogRing& ring, const log::Event& event);

// The process-wide ring that the installed logger writes to.
LogRing& log_ring();

// Installs the process-wide logger (filter, console, ring). A second installation in the
// same process is a programming fault and aborts.
void setup_logging();

// GetLogs: the newest min(count, held) events, oldest first.
std::vector<LogRecord> recent_logs(std::size_t count);

}  // namespace qorb::daemon
