#pragma once
// Which blocking call the pool starts next. Every call names its kind, and each kind may hold
// at most its own share of the pool's threads; the shares add up to the whole pool. Calls of
// one kind that wait on a party outside our control (a bus that never answers, a resolver, a
// child, a full disk) therefore hold only their own share, and a call of any other kind
// always finds a thread that is, or can become, its own.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace qorb::runtime {

enum class BlockingKind : std::uint8_t {
    files,          // the system's and the user's files: reads, writes, fsync, locks
    children,       // a child process waited for on a thread (a runner that answers from a
                    // script or wraps another, the service's installer steps, a prompt)
    notifications,  // the desktop's notification service, over the session bus
    links,          // a link handed to the desktop's opener
    lookups,        // a name looked up through the system's resolver
};
inline constexpr std::size_t kBlockingKinds = 5;

// How many of the pool's threads calls of `kind` may hold at once.
constexpr std::size_t blocking_share(BlockingKind kind) {
    switch (kind) {
        case BlockingKind::files:
            return 8;
        case BlockingKind::children:
            return 3;
        case BlockingKind::notifications:
            return 2;
        case BlockingKind::links:
            return 1;
        case BlockingKind::lookups:
            return 2;
    }
    return 0;
}

// The pool's size: every kind's share.
inline constexpr std::size_t kBlockingThreads = 16;
static_assert(blocking_share(BlockingKind::files) + blocking_share(BlockingKind::children) +
                  blocking_share(BlockingKind::notifications) +
                  blocking_share(BlockingKind::links) + blocking_share(BlockingKind::lookups) ==
              kBlockingThreads);

// What the pool holds of one kind.
struct KindLoad {
    std::size_t running = 0;
    std::size_t waiting = 0;
    std::uint64_t oldest = 0;  // the arrival number of its oldest waiting call, if any waits
};
using BlockingLoad = std::array<KindLoad, kBlockingKinds>;  // indexed by BlockingKind

// Of the kinds with a waiting call and room in their share, the one whose oldest call came
// first; none when no waiting call may start now.
std::optional<BlockingKind> next_kind(const BlockingLoad& load);

// How many of the waiting calls could start now, each kind within its share.
std::size_t startable(const BlockingLoad& load);

}  // namespace qorb::runtime
