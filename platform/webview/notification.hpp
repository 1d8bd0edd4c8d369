#pragma once
// Desktop notifications through the session's notification service.
//
// Every call waits at most `bound` for the service's answer: a service that is started on
// demand and never comes up, or one that takes calls and never answers, would otherwise hold
// the caller for the bus's own time-outs (25 s a call, twice for the first one), and calls
// behind it for as long again each.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace qorb::webview {

inline constexpr std::chrono::milliseconds kNotificationBound{5000};

// Shows one notification and returns the service's id for it. Fails with the bus's or the
// service's text when there is no notification service to reach (no session bus, no
// notification daemon) or it did not answer within `bound`.
std::expected<std::uint32_t, std::string> show_notification(
    const std::string& app_name, const std::string& title, const std::string& body,
    std::chrono::milliseconds bound = kNotificationBound);

// Closes a notification shown before; the same bound.
std::expected<void, std::string> close_notification(
    std::uint32_t id, std::chrono::milliseconds bound = kNotificationBound);

}  // namespace qorb::webview
