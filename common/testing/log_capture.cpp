/*
 * One static Recorder receives every event once the sink is installed. Its active flag gates both
 * the sink's enabled and write functions, and each LogCapture switches that flag on and off and
 * clears the events. Reads copy or drain the events under the mutex and format them outside it.
 */
#include "common/testing/log_capture.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace qorb::log::testing {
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
    // The function-local static runs the install once per process. If another sink was installed
    // earlier, install changes nothing and no event reaches the recorder.
    static bool installed = [] {
        install({[](Level, std::string_view) { return recorder().active; },
                 [](const log::Event& e) {
                     auto& r = recorder();
                     std::lock_guard lock(r.mu);
                     // active is checked again under the lock, because a capture may end between
                     // the enabled check and the write.
                     if (r.active) r.events.push_back({e.level, std::string(e.target), e.message});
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
    // Events left from an earlier capture are dropped, so each instance starts empty.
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

std::vector<std::string> LogCapture::messages(Level level) const {
    std::vector<std::string> out;
    for (const auto& e : events())
        if (e.level == level) out.push_back(e.message);
    return out;
}

bool LogCapture::contains(Level level, const std::string& message) const {
    return count(level, message) > 0;
}

std::size_t LogCapture::count(Level level, const std::string& message) const {
    auto all = messages(level);
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
}

std::vector<std::string> LogCapture::take(std::string_view format, std::string_view target) {
    std::vector<LoggedEvent> taken;
    {
        auto& r = recorder();
        std::lock_guard lock(r.mu);
        // The events are drained under the lock and formatted after it is released. With the
        // default format an Info event becomes "INFO " followed by its message.
        taken = std::exchange(r.events, {});
    }
    std::vector<std::string> lines;
    for (const auto& e : taken)
        if (target.empty() || e.target == target)
            lines.push_back(
                fmt::format(fmt::runtime(format), fmt::arg("level", level_name(e.level)),
                            fmt::arg("target", e.target), fmt::arg("message", e.message)));
    return lines;
}

}  // namespace qorb::log::testing
