#pragma once
// The moment a limit runs out, for limits that come from outside: a page's time-out, an
// option of a caller. Such a limit may be any count its type holds, and `now + limit` can pass
// what the clock counts: a steady clock counts nanoseconds in 64 bits, about 292 years, which a
// page's 10^13 ms already exceeds. The sum would then be a signed overflow, in practice a
// deadline in the past, and the request would time out at once.
//
// A limit the clock cannot reach is no limit: its deadline is the clock's last moment, which
// never comes. A limit of zero or less has run out at once.
#include <chrono>

namespace qorb::common {

template <class TimePoint, class Rep, class Period>
constexpr TimePoint deadline_after(TimePoint now, std::chrono::duration<Rep, Period> limit) {
    using Duration = typename TimePoint::duration;
    using Limit = std::chrono::duration<Rep, Period>;
    if (limit <= Limit::zero()) return now;
    // What is left of the clock after `now`, in the limit's own unit (rounded down), so that
    // neither the comparison nor the conversion below can overflow.
    const Duration left =
        now.time_since_epoch() < Duration::zero() ? Duration::max() : TimePoint::max() - now;
    if (limit > std::chrono::floor<Limit>(left)) return TimePoint::max();
    return now + std::chrono::duration_cast<Duration>(limit);
}

}  // namespace qorb::common
