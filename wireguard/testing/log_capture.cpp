/*
 * Sends the process's log events into one static recorder. The first LogCapture installs a filter
 * that passes events only while a capture is active, and a sink that appends them under the
 * recorder's mutex. The constructor clears the recorder and turns it on, and the destructor turns
 * it off and clears it, so each capture sees only events from its own lifetime.
 */
#include "wireguard/testing/log_capture.hpp"

#include <algorithm>
#include <mutex>

namespace qorb::wireguard::testing {
namespace {

struct Recorder {
    std::mutex mu;
    bool active = false;
    std::vector<LoggedEvent> events;
};

Recorder& recorder() {
    static Recorder r;
    return r;
}

void install_once() {
    // A function-local static is initialised once, even across threads, so log::install runs once
    // per process.
    static bool installed = [] {
        log::install({[](log::Level, std::string_view) { return recorder().active; },
                      [](const log::Event& e) {
                          auto& r = recorder();
                          std::lock_guard lock(r.mu);
                          // Checked again under the lock because a capture can end between the
                          // filter and the sink.
                          if (r.active)
                              r.events.push_back({e.level, std::string(e.target), e.message});
                      }});
        return true;
    }();
    (void)installed;
}

}  // namespace

LogCapture::LogCapture() {
    install_once();
    auto& r = recorder();
    std::lock_guard lock(r.mu);
    r.events.clear();
    r.active = true;
}

LogCapture::~LogCapture() {
    auto& r = recorder();
    std::lock_guard lock(r.mu);
    r.active = false;
    r.events.clear();
}

std::vector<LoggedEvent> LogCapture::events() const {
    auto& r = recorder();
    std::lock_guard lock(r.mu);
    return r.events;
}

std::vector<std::string> LogCapture::messages(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& e : events())
        if (e.level == level) out.push_back(e.message);
    return out;
}

bool LogCapture::contains(log::Level level, const std::string& message) const {
    return count(level, message) > 0;
}

// Counts exact, whole-message matches at that one level.
std::size_t LogCapture::count(log::Level level, const std::string& message) const {
    auto all = messages(level);
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
}

}  // namespace qorb::wireguard::testing
