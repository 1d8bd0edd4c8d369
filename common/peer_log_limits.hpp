#pragma once
// The log lines that local clients cause by connecting, sending and going, limited per peer
// for the whole service: a burst, then a steady rate, then one line with the count held
// back (log_limit.hpp). A peer is the process at the socket's other end as the kernel names it
// (user and process id), so a client that connects anew starts with what its peer has left,
// not with a fresh burst.
//
// The limits are kept by user first, then by process within the user, both bounded: a crowd
// of processes cannot grow the table, and the crowd of one user cannot take another user's
// room (users are few: a local user cannot make more of them). A limit is forgotten when its
// room is needed and it stands as a fresh one would (its burst whole again, and no client of
// its peer left); while every limit of a user is still spending, its other processes share
// one limit, and the users that found no room share another. Every count of lines held back
// is told with whom it is about: by the next line let through, when its limit is forgotten,
// or when the last client of its peer goes (once between two lines let through, so that a
// peer whose clients come and go adds at most one line to each it is let through).
//
// Thread-safety: one mutex, held only inside the calls of PeerLogLimits; no log call is made
// under it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "common/log.hpp"
#include "common/log_limit.hpp"

namespace qorb::log {

struct Peer {
    std::uint32_t uid = 0;
    std::uint32_t pid = 0;
    auto operator<=>(const Peer&) const = default;
};

// A count of lines held back, and whose they are.
struct HeldBack {
    enum class Whose : std::uint8_t {
        Peer,         // the peer's own limit
        UsersOthers,  // the processes of the peer's user that found no room
        OtherUsers,   // the users that found no room
    };
    Whose whose = Whose::Peer;
    Peer peer;  // the user alone for UsersOthers, nothing for OtherUsers
    std::uint64_t count = 0;
};

class PeerLogLimits {
  public:
    // A client's lines: ten at once, then four a second; an application asks for its status
    // every second and a half. MAX_PEERS is the room of each user.
    static constexpr std::size_t MAX_USERS = 32;
    static constexpr std::size_t MAX_PEERS = 32;
    static constexpr std::uint32_t BURST = 10;
    static constexpr std::chrono::milliseconds INTERVAL{250};

    explicit PeerLogLimits(std::size_t max_peers = MAX_PEERS, std::uint32_t burst = BURST,
                           Instant::duration interval = INTERVAL,
                           std::size_t max_users = MAX_USERS);

    struct Admission {
        bool pass = false;
        // Lines held back before this one, under the same limit, to be told first (when it
        // passes).
        HeldBack held_back;
        // Limits forgotten to make room, with lines still held back: told now, since nothing
        // else will tell them.
        std::vector<HeldBack> forgotten;
    };
    Admission admit(Peer peer, Instant now);

    // A client of `peer` has begun; one has ended: when it was the peer's last, the count its
    // limit holds back, to be told now (once between two lines let through).
    void client_began(Peer peer);
    std::optional<HeldBack> client_ended(Peer peer);

    // Peers with a limit of their own, of all users.
    std::size_t peers() const;

  private:
    struct Row {
        LogLimit limit;
        std::uint32_t clients = 0;
        bool told_at_end = false;  // its count was told as its last client went
    };
    struct User {
        std::map<std::uint32_t, Row> rows;  // by pid
        LogLimit others;
    };

    LogLimit fresh() const { return LogLimit(burst_, interval_); }
    // The peer's own row, made (with room taken from a rested one) where there is room.
    Row* row_for(User& user, Peer peer, Instant now, std::vector<HeldBack>& forgotten);
    User* user_for(std::uint32_t uid, Instant now, std::vector<HeldBack>& forgotten);
    Row* find_row(Peer peer);

    const std::size_t max_peers_;
    const std::uint32_t burst_;
    const Instant::duration interval_;
    const std::size_t max_users_;
    mutable std::mutex mutex_;
    std::map<std::uint32_t, User> users_;
    LogLimit other_users_;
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

    // A client of this peer has begun, or ended; at the end of its last, the count its limit
    // still holds back is written under `target`.
    void client_began() const;
    void client_ended(std::string_view target) const;

  private:
    std::shared_ptr<PeerLogLimits> limits_;
    Peer peer_;
};

}  // namespace qorb::log
