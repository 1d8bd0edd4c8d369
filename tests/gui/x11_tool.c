/* What GUI tests need of the X server that the stock tools (xwininfo, xprop) do not offer.
 *
 *   x11_tool close WINDOW          ask a window to close, as a window manager's close button does
 *   x11_tool click X Y [COUNT]     left-click COUNT times (1 or 2) at root coordinates
 *   x11_tool keys KEY...           type keys by name (Down, Return, Escape, ...)
 *   x11_tool tray-host             be the display's system tray: dock every status icon that
 *                                  asks, print "docked WINDOW X Y W H" for each, and run until
 *                                  stdin closes or 600 s have passed
 *
 * WINDOW is a number as xwininfo prints it (0x...). Clicks and keys go through XTest, so
 * they arrive like the user's own.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { kIconSize = 32, kMaxIcons = 8 };

/* An icon may vanish between its request and our reparenting; that is no reason to end. */
static int x_failed = 0;
static int note_error(Display* d, XErrorEvent* e) {
    (void)d;
    (void)e;
    x_failed = 1;
    return 0;
}

static Display* open_display(void) {
    Display* d = XOpenDisplay(NULL);
    if (!d) {
        fprintf(stderr, "cannot open display\n");
        exit(2);
    }
    return d;
}

static int close_window(Display* d, Window w) {
    XEvent e;
    memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XSync(d, False);
    return 0;
}

static void pause_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

static int click(Display* d, int x, int y, int count) {
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XSync(d, False);
    pause_ms(50);
    for (int i = 0; i < count; ++i) {
        XTestFakeButtonEvent(d, 1, True, CurrentTime);
        XTestFakeButtonEvent(d, 1, False, CurrentTime);
        XSync(d, False);
        pause_ms(40); /* well inside the double-click time */
    }
    return 0;
}

static int keys(Display* d, int n, char** names) {
    for (int i = 0; i < n; ++i) {
        KeySym sym = XStringToKeysym(names[i]);
        KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
        if (!code) {
            fprintf(stderr, "unknown key %s\n", names[i]);
            return 2;
        }
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
        XSync(d, False);
        pause_ms(80);
    }
    return 0;
}

/* The system-tray protocol (freedesktop System Tray 0.3) with XEmbed: own the selection, take
 * dock requests, reparent each icon into a slot of our window and tell it it is embedded. */
static int tray_host(Display* d) {
    const int screen = DefaultScreen(d);
    const Window root = RootWindow(d, screen);
    char name[64];
    snprintf(name, sizeof name, "_NET_SYSTEM_TRAY_S%d", screen);
    const Atom selection = XInternAtom(d, name, False);
    const Atom opcode = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
    const Atom xembed = XInternAtom(d, "_XEMBED", False);
    const Atom manager = XInternAtom(d, "MANAGER", False);
    const Atom orientation = XInternAtom(d, "_NET_SYSTEM_TRAY_ORIENTATION", False);

    XSetErrorHandler(note_error);
    XSetWindowAttributes attributes;
    memset(&attributes, 0, sizeof attributes);
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(d, screen);
    /* Bottom right, like a panel's tray, where no application window of the tests sits. */
    const int host_x = DisplayWidth(d, screen) - kIconSize * kMaxIcons;
    const int host_y = DisplayHeight(d, screen) - kIconSize;
    Window host =
        XCreateWindow(d, root, host_x, host_y, kIconSize * kMaxIcons, kIconSize, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    long horizontal = 0;
    XChangeProperty(d, host, orientation, XA_CARDINAL, 32, PropModeReplace,
                    (unsigned char*)&horizontal, 1);
    XMapRaised(d, host);
    XSetSelectionOwner(d, selection, host, CurrentTime);
    if (XGetSelectionOwner(d, selection) != host) {
        fprintf(stderr, "another tray owns %s\n", name);
        return 1;
    }
    XEvent announce;
    memset(&announce, 0, sizeof announce);
    announce.xclient.type = ClientMessage;
    announce.xclient.window = root;
    announce.xclient.message_type = manager;
    announce.xclient.format = 32;
    announce.xclient.data.l[0] = CurrentTime;
    announce.xclient.data.l[1] = (long)selection;
    announce.xclient.data.l[2] = (long)host;
    XSendEvent(d, root, False, StructureNotifyMask, &announce);
    XFlush(d);
    printf("ready\n");
    fflush(stdout);

    int icons = 0;
    const time_t end = time(NULL) + 600;
    struct pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    while (time(NULL) < end) {
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type != ClientMessage || e.xclient.message_type != opcode) continue;
            if (e.xclient.data.l[1] != 0 /* SYSTEM_TRAY_REQUEST_DOCK */) continue;
            const Window icon = (Window)e.xclient.data.l[2];
            const int slot = icons < kMaxIcons ? icons : kMaxIcons - 1;
            x_failed = 0;
            XReparentWindow(d, icon, host, slot * kIconSize, 0);
            XResizeWindow(d, icon, kIconSize, kIconSize);
            XEvent notify;
            memset(&notify, 0, sizeof notify);
            notify.xclient.type = ClientMessage;
            notify.xclient.window = icon;
            notify.xclient.message_type = xembed;
            notify.xclient.format = 32;
            notify.xclient.data.l[0] = CurrentTime;
            notify.xclient.data.l[1] = 0; /* XEMBED_EMBEDDED_NOTIFY */
            notify.xclient.data.l[3] = (long)host;
            notify.xclient.data.l[4] = 0;
            XSendEvent(d, icon, False, NoEventMask, &notify);
            XMapRaised(d, icon);
            XSync(d, False);
            if (x_failed) continue;
            if (icons < kMaxIcons) ++icons;
            printf("docked 0x%lx %d %d %d %d\n", icon, host_x + slot * kIconSize, host_y, kIconSize,
                   kIconSize);
            fflush(stdout);
        }
        if (poll(fds, 2, 200) > 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
            char buffer[64];
            if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
        }
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "close") == 0)
        return close_window(open_display(), (Window)strtoul(argv[2], NULL, 0));
    if (argc >= 4 && strcmp(argv[1], "click") == 0)
        return click(open_display(), atoi(argv[2]), atoi(argv[3]), argc >= 5 ? atoi(argv[4]) : 1);
    if (argc >= 3 && strcmp(argv[1], "keys") == 0) return keys(open_display(), argc - 2, argv + 2);
    if (argc == 2 && strcmp(argv[1], "tray-host") == 0) return tray_host(open_display());
    fprintf(stderr, "usage: x11_tool close WINDOW | click X Y [COUNT] | keys KEY... | tray-host\n");
    return 2;
}
