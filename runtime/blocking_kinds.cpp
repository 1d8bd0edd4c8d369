/*
 * Picks which kind of waiting blocking call may start next, and counts how many waiting calls
 * could start now, each kind capped by its blocking_share.
 */
#include "runtime/blocking_kinds.hpp"

#include <algorithm>

namespace qorb::runtime {
namespace {

std::size_t room(const KindLoad& load, std::size_t kind) {
    const std::size_t share = blocking_share(static_cast<BlockingKind>(kind));
    // A kind running at or over its share has no room; this guard keeps the unsigned subtraction
    // from wrapping.
    return load.running < share ? share - load.running : 0;
}

}  // namespace

std::optional<BlockingKind> next_kind(const BlockingLoad& load) {
    std::optional<BlockingKind> next;
    std::uint64_t oldest = 0;
    for (std::size_t k = 0; k < kBlockingKinds; ++k) {
        if (load[k].waiting == 0 || room(load[k], k) == 0) continue;
        if (!next || load[k].oldest < oldest) {
            next = static_cast<BlockingKind>(k);
            oldest = load[k].oldest;
        }
    }
    return next;
}

std::size_t startable(const BlockingLoad& load) {
    std::size_t n = 0;
    for (std::size_t k = 0; k < kBlockingKinds; ++k)
        n += std::min(load[k].waiting, room(load[k], k));
    return n;
}

}  // namespace qorb::runtime
