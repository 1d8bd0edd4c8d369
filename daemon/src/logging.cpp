/*
 * Installs the process-wide log sink. A filter built from directive text decides which events
 * pass. Each passing event is written to stdout as one coloured line and stored as a record in a
 * fixed-size ring of recent entries. The filter, the ring and the output mutex are function-local
 * statics, created on first use and shared by all threads. setup_logging must run only once, since
 * a second logger installation aborts the process, and recent_logs then reads the ring under a
 * shared lock while push takes an exclusive one.
 */
#include "daemon/src/logging.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/files.hpp"

namespace qorb::daemon {
namespace {

// Strips only spaces and tabs, not other whitespace.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Case-insensitive for ASCII only: "WARN" matches but "warning" does not. On no match, out is left
// untouched.
bool parse_level(std::string_view text, log::Level& out) {
    std::string lower;
    for (char c : text)
        lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    static constexpr std::pair<std::string_view, log::Level> kLevels[] = {
        {"trace", log::Level::Trace}, {"debug", log::Level::Debug}, {"info", log::Level::Info},
        {"warn", log::Level::Warn},   {"error", log::Level::Error},
    };
    for (const auto& [name, level] : kLevels)
        if (lower == name) {
            out = level;
            return true;
        }
    return false;
}

// "a" covers "a" and "a::b", never "ab".
bool target_matches(std::string_view directive, std::string_view target) {
    // An empty directive is the default and matches every target.
    if (directive.empty()) return true;
    if (!target.starts_with(directive)) return false;
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

// One ANSI colour escape per level. The empty string after the switch covers values outside the
// enum.
std::string_view level_colour(log::Level level) {
    switch (level) {
        case log::Level::Trace:
            return "\x1b[35m";
        case log::Level::Debug:
            return "\x1b[34m";
        case log::Level::Info:
            return "\x1b[32m";
        case log::Level::Warn:
            return "\x1b[33m";
        case log::Level::Error:
            return "\x1b[31m";
    }
    return "";
}

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

// Removes one pair of surrounding double quotes: "\"a\"" becomes "a", while a lone "\"" stays as
// it is.
std::string strip_debug_quotes(const std::string& value) {
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        return value.substr(1, value.size() - 2);
    return value;
}

// Milliseconds since the Unix epoch, computed as whole seconds times 1000 plus the sub-second
// remainder in milliseconds. A clock before the epoch gives 0.
std::uint64_t now_millis() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    return static_cast<std::uint64_t>(secs.count()) * 1000 +
           static_cast<std::uint64_t>(nanos.count()) / 1000000;
}

// Whole lines in one write, so that events from several threads never interleave.
void write_stdout(const std::string& line) {
    // A single mutex shared by every caller keeps whole lines from interleaving.
    static std::mutex mu;
    std::lock_guard lock(mu);
    // A closed stdout must not take the service down: the failure is dropped.
    (void)common::write_all(STDOUT_FILENO, line);
}

}  // namespace

// Parses comma-separated items. Each item is either a bare level, which becomes the default for
// all targets, or target=level. Spaces and tabs around parts are ignored, and items whose level
// does not parse are skipped. For "info, a::b=debug, c=loud", the result is ("", info) and
// ("a::b", debug).
LogFilter::LogFilter(std::string_view directives) {
    while (!directives.empty()) {
        auto comma = directives.find(',');
        auto item = trim(directives.substr(0, comma));
        directives =
            comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
        if (item.empty()) continue;
        auto eq = item.find('=');
        log::Level level;
        if (eq == std::string_view::npos) {
            if (parse_level(item, level)) directives_.push_back({"", level});
        } else if (parse_level(trim(item.substr(eq + 1)), level)) {
            directives_.push_back({std::string(trim(item.substr(0, eq))), level});
        }
    }
}

// The longest matching target wins, and among equal lengths the later directive wins. The event
// passes if its level is at or above that directive's level. With "info,a=debug", debug from a::b
// passes and debug from c does not; when no directive matches, nothing passes.
bool LogFilter::enabled(log::Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_)
        if (target_matches(d.target, target) && (!best || d.target.size() >= best->target.size()))
            best = &d;
    return best && level >= best->level;
}

// A capacity of 0 makes every push a no-op.
LogRing::LogRing(std::size_t capacity) : slots_(capacity) {}

void LogRing::push(LogRecord record) {
    std::unique_lock lock(mu_);
    if (slots_.empty()) return;
    // When full, the oldest record at head_ is overwritten and head_ advances; otherwise the
    // record goes after the newest. Example: capacity 3 holding A,B,C with head 0, then pushing D,
    // gives slots D,B,C with head 1, read back as B,C,D.
    if (size_ == slots_.size()) {
        slots_[head_] = std::move(record);
        head_ = (head_ + 1) % slots_.size();
    } else {
        slots_[(head_ + size_) % slots_.size()] = std::move(record);
        ++size_;
    }
}

// Returns the last min(count, size) records, oldest of them first.
std::vector<LogRecord> LogRing::newest(std::size_t count) const {
    std::shared_lock lock(mu_);
    std::size_t take = std::min(count, size_);
    std::vector<LogRecord> out;
    out.reserve(take);
    for (std::size_t i = size_ - take; i < size_; ++i)
        out.push_back(slots_[(head_ + i) % slots_.size()]);
    return out;
}

std::size_t LogRing::size() const {
    std::shared_lock lock(mu_);
    return size_;
}

// Starts from the event's message. A field named "message" replaces it, later such fields win, and
// any field fills it while it is still empty. Values of fields not marked as text lose one pair of
// surrounding quotes.
std::string captured_message(const log::Event& event) {
    std::string message = event.message;
    for (const auto& field : event.fields) {
        std::string value = field.text ? field.value : strip_debug_quotes(field.value);
        if (field.name == "message" || message.empty()) message = std::move(value);
    }
    return message;
}

// Prints the level name right-aligned to five columns in its colour, the target dimmed, then the
// message and each field as name=value with the name in italics. The trailing newline lets the
// whole line go out in one write.
std::string console_line(const log::Event& event) {
    std::string line =
        fmt::format("{}{:>5}{} {}{}:{} {}", level_colour(event.level), log::level_name(event.level),
                    kReset, kDim, event.target, kReset, event.message);
    for (const auto& field : event.fields)
        line +=
            fmt::format(" {}{}{}{}={}{}", kItalic, field.name, kReset, kDim, kReset, field.value);
    line.push_back('\n');
    return line;
}

// The record is stamped with the time of capture.
void capture_log_event(LogRing& ring, const log::Event& event) {
    LogRecord record{now_millis(), std::string(log::level_name(event.level)),
                     std::string(event.target), captured_message(event)};
    ring.push(std::move(record));
}

// A function-local static: the first caller constructs the ring, and every caller shares it from
// then on.
LogRing& log_ring() {
    static LogRing ring(LOG_RING_CAPACITY);
    return ring;
}

void setup_logging() {
    // The directive text is parsed once, on the first call.
    static const LogFilter filter(kLogFilter);
    LogRing& ring = log_ring();
    log::Sink sink{
        [](log::Level level, std::string_view target) { return filter.enabled(level, target); },
        [&ring](const log::Event& event) {
            write_stdout(console_line(event));
            capture_log_event(ring, event);
        },
    };
    // A second installation is treated as fatal: it is reported on stderr and the process aborts.
    if (!log::install(std::move(sink))) {
        std::fputs("fatal: a process-wide logger is already installed\n", stderr);
        std::abort();
    }
}

// Returns up to count of the newest captured records, oldest of them first.
std::vector<LogRecord> recent_logs(std::size_t count) {
    return log_ring().newest(count);
}

}  // namespace qorb::daemon
