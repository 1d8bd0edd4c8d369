#pragma once
// Desktop notifications through the session's notification service.
#include <expected>
#include <string>

namespace qorb::webview {

// Shows one notification. Fails with the service's text when there is no notification service
// to reach (no session bus, no notification daemon).
std::expected<void, std::string> show_notification(const std::string& app_name,
                                                   const std::string& title,
                                                   const std::string& body);

}  // namespace qorb::webview
