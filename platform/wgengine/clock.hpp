#pragma once
// The engine's time: timer deadlines, session ages and cookie ages are points on the steady
// clock, read through a Clock so that tests can drive time by hand. The wall clock is read
// only for the handshake's TAI64N time stamp.
#include <chrono>

namespace qorb::wgengine {

using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
  public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    virtual std::chrono::system_clock::time_point wall() const = 0;  // for TAI64N
};
const Clock& system_clock();

}  // namespace qorb::wgengine
