#pragma once
// The logging facade every library writes to. It only forwards events to the one sink the
// program installs at start-up (the service installs its filter, console formatter and
// in-memory ring); before that, and in a program that installs none, events go nowhere.
//
//   log::info("qorb_daemon::listener", "Listening on {}", path);
//   log::event(log::Level::Debug, kTarget, "Handling command", {{"command", text, false}});
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qorb::log {

enum class Level : unsigned char { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// A name=value pair beside the message. `text` marks a plain string value; any other value
// carries its debug rendering (numbers, booleans, quoted strings, records).
struct Field {
    std::string name;
    std::string value;
    bool text = true;
};

struct Event {
    Level level;
    std::string_view target;
    std::string message;
    std::vector<Field> fields;
};

struct Sink {
    std::function<bool(Level, std::string_view target)> enabled;
    std::function<void(const Event&)> write;
};

// Installs the process-wide sink. Returns false, and changes nothing, when one is installed.
bool install(Sink sink);

// True when an installed sink would take an event of this level and target.
bool enabled(Level level, std::string_view target);

void event(Level level, std::string_view target, std::string message,
           std::vector<Field> fields = {});

template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Trace, target))
        event(Level::Trace, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Debug, target))
        event(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Info, target))
        event(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Warn, target))
        event(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Error, target))
        event(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace qorb::log
