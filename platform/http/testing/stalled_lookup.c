// Test kit: a name server that never answers. A lookup (getaddrinfo) of a name under
// "stall.invalid" waits and then fails as a lookup whose server never answered does
// (EAI_AGAIN). When the name's first label is a number it is the wait in milliseconds
// ("1500.stall.invalid"); any other name under it waits 600 s, longer than any test. Every
// other name goes to the system's resolver.
//
// Built into a test program, or preloaded into one (LD_PRELOAD, after the sanitizer's runtime
// when there is one). A preloaded copy takes LD_PRELOAD out of the environment as it loads, so
// that the programs the test's program starts (the web view's own processes) resolve as usual.
#define _GNU_SOURCE
#include <ctype.h>
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

static const char kZone[] = "stall.invalid";
static const long kDefaultWaitMs = 600 * 1000;

__attribute__((constructor)) static void leave_children_alone(void) {
    unsetenv("LD_PRELOAD");
}

// The wait for `name`, or -1 when the name is not under the zone.
static long stall_ms(const char* name) {
    const size_t length = strlen(name), zone = strlen(kZone);
    if (length < zone || strcasecmp(name + length - zone, kZone) != 0) return -1;
    if (length > zone && name[length - zone - 1] != '.') return -1;
    char* end = NULL;
    const long ms = isdigit((unsigned char)name[0]) ? strtol(name, &end, 10) : -1;
    return end && *end == '.' && ms >= 0 ? ms : kDefaultWaitMs;
}

static void sleep_ms(long ms) {
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += (ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) == EINTR) {
    }
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** result) {
    const long ms = node ? stall_ms(node) : -1;
    if (ms >= 0) {
        sleep_ms(ms);
        *result = NULL;
        return EAI_AGAIN;
    }
    int (*next)(const char*, const char*, const struct addrinfo*, struct addrinfo**) =
        (int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**))dlsym(
            RTLD_NEXT, "getaddrinfo");
    return next(node, service, hints, result);
}
