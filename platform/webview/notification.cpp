#include "platform/webview/notification.hpp"

#include <gio/gio.h>

namespace qorb::webview {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

std::string taken_text(GError* error, const char* otherwise) {
    std::string text = error ? error->message : otherwise;
    g_clear_error(&error);
    return text;
}

// The service is started on demand by the bus; the call's own time-out bounds the wait for
// that, too.
std::expected<GVariant*, std::string> call(const char* method, GVariant* parameters,
                                           const GVariantType* reply,
                                           std::chrono::milliseconds bound) {
    GError* error = nullptr;
    // The session connection is shared by the process and safe to use from any thread.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
        return std::unexpected(taken_text(error, "the session bus cannot be reached"));
    }
    GVariant* answer = g_dbus_connection_call_sync(
        bus, kService, kPath, kService, method, parameters, reply, G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(bound.count()), nullptr, &error);
    g_object_unref(bus);
    if (!answer) return std::unexpected(taken_text(error, "the notification was not shown"));
    return answer;
}

}  // namespace

std::expected<std::uint32_t, std::string> show_notification(const std::string& app_name,
                                                            const std::string& title,
                                                            const std::string& body,
                                                            std::chrono::milliseconds bound) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GVariant* parameters = g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", title.c_str(),
                                         body.c_str(), &actions, &hints, -1);
    auto answer = call("Notify", parameters, G_VARIANT_TYPE("(u)"), bound);
    if (!answer) return std::unexpected(answer.error());
    guint32 id = 0;
    g_variant_get(*answer, "(u)", &id);
    g_variant_unref(*answer);
    return id;
}

std::expected<void, std::string> close_notification(std::uint32_t id,
                                                    std::chrono::milliseconds bound) {
    auto answer = call("CloseNotification", g_variant_new("(u)", id), nullptr, bound);
    if (!answer) return std::unexpected(answer.error());
    g_variant_unref(*answer);
    return {};
}

}  // namespace qorb::webview
