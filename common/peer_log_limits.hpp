#pragma once
// The log lines that local clients cause by connecting, sending and going, limited per peer
// for the whole service: a burst, then a steady rate, then one line with the count held
// back (log_limit.hpp). A peer is the process at the socket's other end as the kernel names it
// (user and process id), so a client that connects anew starts with what its peer has left,
// not with a fresh burst.
//
// The table of peers is bounded: a crowd of processes cannot grow it. A peer's limit whose
// burst is whole again is forgotten when its room is needed (a fresh one would be the same;
// a count it still held back is told then); while every limit in the table is still spending,
// a new peer shares one limit with every other peer that found no room.
//
// Thread-safety: one mutex, held only inside admit(); no log call is made under it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/log.hpp"
#include "common/log_limit.hpp"

namespace qorb::log {

struct Peer {
    std::uint32_t uid = 0;
    std::uint32_t pid = 0;
    auto operator<=>(const Peer&) const = default;
};

class PeerLogLimits {
  public:
    // A client's lines: ten at once, then four a second; an application asks for its status
    // every second and a half.
    static constexpr std::size_t MAX_PEERS = 32;
    static constexpr std::uint32_t BURST = 10;
    static constexpr std::chrono::milliseconds INTERVAL{250};

    explicit PeerLogLimits(std::size_t max_peers = MAX_PEERS, std::uint32_t burst = BURST,
                           Instant::duration interval = INTERVAL);

    struct Admission {
        bool pass = false;
        // Lines held back before this one, to be told first (when it passes).
        std::uint64_t held_back = 0;
        // Whether the line went through the limit shared by the peers that found no room.
        bool shared = false;
        // A peer whose limit was forgotten to make room, with lines still held back: told now,
        // since nothing else will tell them. Once per rest of a limit at most.
        std::optional<std::pair<Peer, std::uint64_t>> forgotten;
    };
    Admission admit(Peer peer, Instant now);

    // Peers with a limit of their own.
    std::size_t peers() const;

  private:
    const std::size_t max_peers_;
    const std::uint32_t burst_;
    const Instant::duration interval_;
    mutable std::mutex mutex_;
    std::map<Peer, LogLimit> limits_;
    LogLimit shared_;
};

// The lines about one peer's clients, through the service's limits; without limits, every
// line passes.
class PeerLines {
  public:
    PeerLines() = default;
    PeerLines(std::shared_ptr<PeerLogLimits> limits, Peer peer)
        : limits_(std::move(limits)), peer_(peer) {}

    const Peer& peer() const { return peer_; }

    // Whether a line of `level` under `target` about this peer is written at `now`. A line
    // that no sink would take costs nothing; before one that passes, the count of lines held
    // back is written under the same target.
    bool admit(Level level, std::string_view target, Instant now) const;

  private:
    std::shared_ptr<PeerLogLimits> limits_;
    Peer peer_;
};

}  // namespace qorb::log
