#include "platform/webview/notification.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace qorb::webview {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kNoBus = "the session bus cannot be reached";
// GLib's own text for a call that ran out of time, so that every time-out reads alike.
constexpr const char* kTimedOut = "Timeout was reached";

std::string taken_text(GError* error, const char* otherwise) {
    std::string text = error ? error->message : otherwise;
    g_clear_error(&error);
    return text;
}

// Whole milliseconds left until `deadline`; 0 once it has passed.
int ms_left(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
}

void drop(GVariant* parameters) {
    if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
}

// The session bus's address: the one the session gives, else the user's bus in the runtime
// directory. Unlike GLib's lookup this never starts dbus-launch, which it would wait for
// without a bound.
std::optional<std::string> session_address() {
    if (const char* given = std::getenv("DBUS_SESSION_BUS_ADDRESS"); given && *given)
        return std::string(given);
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime_dir || !*runtime_dir) return std::nullopt;
    const std::string path = std::string(runtime_dir) + "/bus";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
    gchar* escaped = g_dbus_address_escape_value(path.c_str());
    std::string address = std::string("unix:path=") + escaped;
    g_free(escaped);
    return address;
}

struct Connecting {
    bool done = false;
    GDBusConnection* connection = nullptr;
    GError* error = nullptr;
};

// A connection to the bus at `address`, authenticated and greeted, made by `deadline` or not
// at all. GLib's own connect greets the bus with no bound on the answer, so the connection is
// made as a plain authenticated one, on a context of this thread whose timer cancels it, and
// the greeting is a call of ours with the time left.
std::expected<GDBusConnection*, std::string> connect(const std::string& address,
                                                     Clock::time_point deadline) {
    const int left = ms_left(deadline);
    if (left == 0) return std::unexpected(kTimedOut);
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GCancellable* cancellable = g_cancellable_new();
    Connecting attempt;
    g_dbus_connection_new_for_address(
        address.c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* a = static_cast<Connecting*>(data);
            a->connection = g_dbus_connection_new_for_address_finish(result, &a->error);
            a->done = true;
        },
        &attempt);
    GSource* timer = g_timeout_source_new(static_cast<guint>(left));
    g_source_set_callback(
        timer,
        [](gpointer c) -> gboolean {
            g_cancellable_cancel(G_CANCELLABLE(c));
            return G_SOURCE_REMOVE;
        },
        cancellable, nullptr);
    g_source_attach(timer, context);
    // Every step of the connect gives up on the cancel, so this ends soon after the deadline.
    while (!attempt.done) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    const bool cancelled = g_cancellable_is_cancelled(cancellable);
    g_object_unref(cancellable);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (!attempt.connection) {
        if (cancelled) {
            g_clear_error(&attempt.error);
            return std::unexpected(kTimedOut);
        }
        return std::unexpected(taken_text(attempt.error, kNoBus));
    }

    GError* error = nullptr;
    const int rest = ms_left(deadline);
    GVariant* name =
        rest == 0 ? nullptr
                  : g_dbus_connection_call_sync(attempt.connection, "org.freedesktop.DBus",
                                                "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "Hello", nullptr, G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, rest, nullptr, &error);
    if (!name) {
        g_dbus_connection_close(attempt.connection, nullptr, nullptr, nullptr);
        g_object_unref(attempt.connection);
        return std::unexpected(error ? taken_text(error, kNoBus) : std::string(kTimedOut));
    }
    g_variant_unref(name);
    return attempt.connection;
}

// The process's one connection to the session bus. Never destroyed: a call that the
// program's end leaves running may still use it.
struct SessionBus {
    std::mutex mu;
    std::condition_variable changed;
    GDBusConnection* connection = nullptr;
    std::string address;  // where `connection` goes
    bool connecting = false;
};

// A reference to the connection, made now if there is none to the bus's current address.
std::expected<GDBusConnection*, std::string> session_bus(Clock::time_point deadline) {
    static auto* bus = new SessionBus;
    const auto address = session_address();
    if (!address) return std::unexpected(kNoBus);
    std::unique_lock lock(bus->mu);
    for (;;) {
        if (bus->connection && bus->address == *address &&
            !g_dbus_connection_is_closed(bus->connection))
            return G_DBUS_CONNECTION(g_object_ref(bus->connection));
        if (!bus->connecting) break;
        if (!bus->changed.wait_until(lock, deadline, [&] { return !bus->connecting; }))
            return std::unexpected(kTimedOut);
    }
    bus->connecting = true;
    lock.unlock();
    auto made = connect(*address, deadline);
    lock.lock();
    bus->connecting = false;
    bus->changed.notify_all();
    if (!made) return made;
    if (bus->connection) g_object_unref(bus->connection);
    bus->connection = *made;
    bus->address = *address;
    return G_DBUS_CONNECTION(g_object_ref(bus->connection));
}

// The service is started on demand by the bus; the call's own time-out bounds the wait for
// that, too.
std::expected<GVariant*, std::string> call(const char* method, GVariant* parameters,
                                           const GVariantType* reply, Clock::time_point deadline) {
    auto bus = session_bus(deadline);
    if (!bus) {
        drop(parameters);
        return std::unexpected(bus.error());
    }
    const int left = ms_left(deadline);
    GError* error = nullptr;
    GVariant* answer = left == 0 ? nullptr
                                 : g_dbus_connection_call_sync(
                                       *bus, kService, kPath, kService, method, parameters, reply,
                                       G_DBUS_CALL_FLAGS_NONE, left, nullptr, &error);
    if (left == 0) drop(parameters);
    g_object_unref(*bus);
    if (!answer)
        return std::unexpected(error ? taken_text(error, "the notification was not shown")
                                     : std::string(kTimedOut));
    return answer;
}

}  // namespace

std::expected<std::uint32_t, std::string> show_notification(const std::string& app_name,
                                                            const std::string& title,
                                                            const std::string& body,
                                                            Clock::time_point deadline) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GVariant* parameters = g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", title.c_str(),
                                         body.c_str(), &actions, &hints, -1);
    auto answer = call("Notify", parameters, G_VARIANT_TYPE("(u)"), deadline);
    if (!answer) return std::unexpected(answer.error());
    guint32 id = 0;
    g_variant_get(*answer, "(u)", &id);
    g_variant_unref(*answer);
    return id;
}

std::expected<void, std::string> close_notification(std::uint32_t id, Clock::time_point deadline) {
    auto answer = call("CloseNotification", g_variant_new("(u)", id), nullptr, deadline);
    if (!answer) return std::unexpected(answer.error());
    g_variant_unref(*answer);
    return {};
}

}  // namespace qorb::webview
