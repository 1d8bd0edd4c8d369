#pragma once
// Desktop notifications through the session's notification service.
//
// Every call ends by its deadline, whatever the bus does: a bus that takes the connection and
// never answers, a service that is started on demand and never comes up, or one that takes
// calls and never answers would otherwise hold the caller for the bus's own time-outs (25 s a
// call, twice for the first one) or, while connecting, for good.
//
// The connection to the session bus is made once, by the first call that needs it, and kept;
// a call that finds it closed, or the bus's address changed, makes a new one. A call that
// finds another connecting waits for that one, within its own deadline.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace qorb::webview {

inline constexpr std::chrono::milliseconds kNotificationBound{5000};

// Shows one notification and returns the service's id for it. Fails with the bus's or the
// service's text when there is no notification service to reach (no session bus, no
// notification daemon), or with "Timeout was reached" when it did not answer by `deadline`.
std::expected<std::uint32_t, std::string> show_notification(
    const std::string& app_name, const std::string& title, const std::string& body,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() +
                                                     kNotificationBound);

// Closes a notification shown before; the same deadline.
std::expected<void, std::string> close_notification(
    std::uint32_t id,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() +
                                                     kNotificationBound);

}  // namespace qorb::webview
