/*
 * Holds the one process-wide log sink and routes events to it. Until install succeeds, every event
 * is dropped and enabled reports false.
 */
#include "common/log.hpp"

#include <atomic>
#include <memory>

namespace qorb::log {
namespace {
// Written once, read by every thread afterwards: an atomic pointer suffices.
std::atomic<const Sink*> g_sink{nullptr};
}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    // Reached only for a value outside the enumerators.
    return "ERROR";
}

bool install(Sink sink) {
    auto owned = std::make_unique<Sink>(std::move(sink));
    const Sink* expected = nullptr;
    // Only the first install wins. A later call returns false, and its sink is destroyed along
    // with `owned`.
    if (!g_sink.compare_exchange_strong(expected, owned.get())) return false;
    owned.release();  // lives until the process ends
    return true;
}

bool enabled(Level level, std::string_view target) {
    const Sink* s = g_sink.load(std::memory_order_acquire);
    // A sink without an enabled predicate accepts every level and target.
    return s && (!s->enabled || s->enabled(level, target));
}

void event(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
    const Sink* s = g_sink.load(std::memory_order_acquire);
    if (!s || (s->enabled && !s->enabled(level, target))) return;
    s->write(Event{level, target, std::move(message), std::move(fields)});
}

}  // namespace qorb::log
