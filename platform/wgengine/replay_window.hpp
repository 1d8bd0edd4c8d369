#pragma once
// Sliding-window filter of received transport counters. Depends on nothing but the standard
// library so that it can be read and tested on its own.
//
// The window is a ring of 64-bit blocks; bit (c mod ring bits) records counter c. When a
// counter beyond the highest one arrives, the blocks between the old and the new head are
// cleared, so moving forward costs at most one pass over the ring. One block is kept as
// slack: the usable window is (blocks - 1) * 64 counters behind the highest one seen.
#include <array>
#include <cstddef>
#include <cstdint>

namespace qorb::wgengine {

enum class ReplayVerdict : std::uint8_t { Fresh, Duplicate, TooOld, Rejected };

template <std::size_t Blocks>
class BasicReplayWindow {
    static_assert(Blocks >= 2 && (Blocks & (Blocks - 1)) == 0, "ring of a power of two blocks");

  public:
    static constexpr std::uint64_t kBlockBits = 64;
    static constexpr std::uint64_t kWindowSize = (Blocks - 1) * kBlockBits;

    // `limit`: counters at or above it are never accepted (the protocol's message limit).
    explicit BasicReplayWindow(std::uint64_t limit) : limit_(limit) {}

    // What accept() would answer, without marking anything: the check made before a message
    // is decrypted, so that a stale or repeated counter costs no cipher pass.
    ReplayVerdict check(std::uint64_t counter) const {
        if (counter >= limit_) return ReplayVerdict::Rejected;
        if (!any_ || counter > highest_) return ReplayVerdict::Fresh;
        if (highest_ - counter > kWindowSize) return ReplayVerdict::TooOld;
        const std::uint64_t bit = std::uint64_t{1} << (counter % kBlockBits);
        return ring_[counter / kBlockBits % Blocks] & bit ? ReplayVerdict::Duplicate
                                                          : ReplayVerdict::Fresh;
    }

    // Marks the counter as seen when it is fresh. Call only after the packet authenticated.
    ReplayVerdict accept(std::uint64_t counter) {
        if (counter >= limit_) return ReplayVerdict::Rejected;
        const std::uint64_t block = counter / kBlockBits;
        if (!any_ || counter > highest_) {
            const std::uint64_t head = any_ ? highest_ / kBlockBits : block;
            std::uint64_t advance = block - head;
            if (!any_ || advance > Blocks) advance = Blocks;
            for (std::uint64_t i = 1; i <= advance; ++i) ring_[(head + i) % Blocks] = 0;
            highest_ = counter;
            any_ = true;
        } else if (highest_ - counter > kWindowSize) {
            return ReplayVerdict::TooOld;
        }
        const std::uint64_t bit = std::uint64_t{1} << (counter % kBlockBits);
        std::uint64_t& word = ring_[block % Blocks];
        if (word & bit) return ReplayVerdict::Duplicate;
        word |= bit;
        return ReplayVerdict::Fresh;
    }

    bool empty() const { return !any_; }
    std::uint64_t highest() const { return highest_; }

  private:
    std::array<std::uint64_t, Blocks> ring_{};
    std::uint64_t highest_ = 0;
    std::uint64_t limit_;
    bool any_ = false;
};

}  // namespace qorb::wgengine
