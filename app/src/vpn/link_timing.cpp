/*
 * Implements the link's timing rules as pure functions of the values passed in: backoff growth, a
 * delay holder, fixed-grid tick scheduling, an idle check and UTC text formatting.
 */
#include "app/src/vpn/link_timing.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qorb::app::vpn {

Millis grow_reconnect_delay(Millis delay) {
    // Integer division rounds down: 200 → 300 → 450 → 675 → 1012 → 1518 → 2000, since 2277 is
    // capped.
    return std::min(Millis(delay.count() * 3 / 2), kLongestReconnectDelay);
}

Millis ReconnectDelay::after_failure() {
    Millis wait = delay_;
    delay_ = grow_reconnect_delay(delay_);
    return wait;
}

Millis ReconnectDelay::after_clean_end() {
    delay_ = kFirstReconnectDelay;
    // Reset, then returns 200 and leaves 300 as the next wait.
    return after_failure();
}

SteadyTime next_tick(SteadyTime due, SteadyTime now, Millis period) {
    SteadyTime next = due + period;
    if (next > now) return next;
    // With due 0, period 2000 and now 4500: next 2000 is not after now, 4500 % 2000 = 500, so the
    // result is 4500 + 1500 = 6000, the next grid point.
    return now + (period - (now - due) % period);
}

bool heartbeat_due(SteadyTime last_activity, SteadyTime now, Millis period) {
    return now - last_activity >= period;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto since = time.time_since_epoch();
    const auto day = floor<days>(since);
    const year_month_day date{sys_days(day)};
    const hh_mm_ss clock{duration_cast<nanoseconds>(since - day)};
    const auto nanos = clock.subseconds().count();
    std::string fraction;
    // For example, 500 ms gives ".500", 1500 µs gives ".001500", and 7 ns gives ".000000007".
    if (nanos == 0)
        fraction = "";
    else if (nanos % 1'000'000 == 0)
        fraction = fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
        fraction = fmt::format(".{:06}", nanos / 1'000);
    else
        fraction = fmt::format(".{:09}", nanos);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", int(date.year()),
                       unsigned(date.month()), unsigned(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count(), fraction);
}

}  // namespace qorb::app::vpn
