#include "platform/webview/notification.hpp"

#include <libnotify/notify.h>

namespace qorb::webview {

std::expected<void, std::string> show_notification(const std::string& app_name,
                                                   const std::string& title,
                                                   const std::string& body) {
    if (!notify_is_initted() && !notify_init(app_name.c_str()))
        return std::unexpected(std::string("the notification service cannot be initialised"));
    NotifyNotification* note = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* error = nullptr;
    const bool shown = notify_notification_show(note, &error);
    g_object_unref(note);
    if (shown) return {};
    std::string message = error ? error->message : "the notification was not shown";
    g_clear_error(&error);
    return std::unexpected(std::move(message));
}

}  // namespace qorb::webview
