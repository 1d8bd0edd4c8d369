// A notification service that never answers: it takes the service's name on the session bus,
// says "ready" and stops itself, so every call to it waits for the bus's time-out. Tests end
// it by its pid.
#include <gio/gio.h>
#include <signal.h>
#include <stdio.h>

int main(void) {
    GError* error = NULL;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
    if (!bus) {
        fprintf(stderr, "no session bus: %s\n", error->message);
        return 1;
    }
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* no queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, NULL, &error);
    if (!answer) {
        fprintf(stderr, "cannot take the name: %s\n", error->message);
        return 1;
    }
    guint32 reply = 0;
    g_variant_get(answer, "(u)", &reply);
    if (reply != 1) {  // not the primary owner
        fprintf(stderr, "the name is taken\n");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    raise(SIGSTOP);
    return 0;
}
