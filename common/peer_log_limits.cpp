/*
 * Each admitted line is charged to the peer's own row under its user, or to its user's shared
 * limit when the user has no room for a row, or to the limit shared by every user that found no
 * room. Counts released by evicting a rested entry travel back in Admission::forgotten, and
 * PeerLines writes them after the mutex is released. client_began and client_ended keep a
 * live-client count per row, and a row with clients is never evicted. When a peer's last client
 * ends, its held-back count is reported, once until its next line passes.
 */
#include "common/peer_log_limits.hpp"

#include <algorithm>

namespace qorb::log {

PeerLogLimits::PeerLogLimits(std::size_t max_peers, std::uint32_t burst, Instant::duration interval,
                             std::size_t max_users)
    : max_peers_(max_peers),
      burst_(burst),
      interval_(interval),
      max_users_(max_users),
      other_users_(burst, interval) {}

PeerLogLimits::User* PeerLogLimits::user_for(std::uint32_t uid, Instant now,
                                             std::vector<HeldBack>& forgotten) {
    // A known user is returned as is, so a full table only matters for a new uid.
    if (auto at = users_.find(uid); at != users_.end()) return &at->second;
    // Only a user whose shared limit and every row are refilled, and whose rows have no clients,
    // may be evicted. A user with rows still spending keeps its place.
    if (users_.size() >= max_users_) {
        // Room from a user all of whose limits stand as fresh ones would; what they still
        // held back is told as they go.
        auto rested = [&](const auto& entry) {
            const User& user = entry.second;
            return user.others.refilled(now) &&
                   std::all_of(user.rows.begin(), user.rows.end(), [&](const auto& row) {
                       return row.second.clients == 0 && row.second.limit.refilled(now);
                   });
        };
        auto spare = std::find_if(users_.begin(), users_.end(), rested);
        // No rested user: the caller falls back to other_users_, so this uid gets no entry and
        // nothing is evicted.
        if (spare == users_.end()) return nullptr;
        // Every count the evicted user still held is collected before erase, because nothing else
        // will report it afterwards.
        for (auto& [pid, row] : spare->second.rows)
            if (auto held = row.limit.take_held_back())
                forgotten.push_back({HeldBack::Whose::Peer, Peer{spare->first, pid}, held});
        if (auto held = spare->second.others.take_held_back())
            forgotten.push_back({HeldBack::Whose::UsersOthers, Peer{spare->first, 0}, held});
        users_.erase(spare);
    }
    return &users_.emplace(uid, User{{}, fresh()}).first->second;
}

PeerLogLimits::Row* PeerLogLimits::row_for(User& user, Peer peer, Instant now,
                                           std::vector<HeldBack>& forgotten) {
    auto& rows = user.rows;
    if (auto at = rows.find(peer.pid); at != rows.end()) return &at->second;
    // The same eviction rule as for users, limited to this user's rows, so one user's processes
    // can only push out each other.
    if (rows.size() >= max_peers_) {
        auto spare = std::find_if(rows.begin(), rows.end(), [&](const auto& entry) {
            return entry.second.clients == 0 && entry.second.limit.refilled(now);
        });
        // Returning null sends the line to user.others rather than to a fresh burst.
        if (spare == rows.end()) return nullptr;
        if (auto held = spare->second.limit.take_held_back())
            forgotten.push_back({HeldBack::Whose::Peer, Peer{peer.uid, spare->first}, held});
        rows.erase(spare);
    }
    return &rows.emplace(peer.pid, Row{fresh()}).first->second;
}

PeerLogLimits::Row* PeerLogLimits::find_row(Peer peer) {
    auto user = users_.find(peer.uid);
    if (user == users_.end()) return nullptr;
    auto row = user->second.rows.find(peer.pid);
    return row == user->second.rows.end() ? nullptr : &row->second;
}

PeerLogLimits::Admission PeerLogLimits::admit(Peer peer, Instant now) {
    Admission a;
    std::lock_guard lock(mutex_);
    User* user = user_for(peer.uid, now, a.forgotten);
    Row* row = user ? row_for(*user, peer, now, a.forgotten) : nullptr;
    // The order of fallbacks is row, then user.others, then other_users_. held_back names
    // whichever limit is charged.
    LogLimit* limit = &other_users_;
    a.held_back = {HeldBack::Whose::OtherUsers, {}, 0};
    if (row) {
        limit = &row->limit;
        a.held_back = {HeldBack::Whose::Peer, peer, 0};
    } else if (user) {
        limit = &user->others;
        a.held_back = {HeldBack::Whose::UsersOthers, Peer{peer.uid, 0}, 0};
    }
    // The count is set only when the line passes. A refused line leaves count 0, but its forgotten
    // entries are still returned.
    if (auto held = limit->admit(now)) {
        a.pass = true;
        a.held_back.count = *held;
        // Clearing the flag lets the next end of the peer's last client report again. This gives
        // at most one such report between two passed lines.
        if (row) row->told_at_end = false;
    }
    return a;
}

void PeerLogLimits::client_began(Peer peer) {
    std::lock_guard lock(mutex_);
    // Only a peer that admit has already given a row is counted. A client that begins before any
    // admitted line is not counted.
    if (Row* row = find_row(peer)) ++row->clients;
}

std::optional<HeldBack> PeerLogLimits::client_ended(Peer peer) {
    std::lock_guard lock(mutex_);
    Row* row = find_row(peer);
    if (!row) return std::nullopt;
    // The count never goes below zero, even when ends outnumber begins.
    if (row->clients > 0) --row->clients;
    // Nothing is reported while other clients of the peer remain, or once it was already reported
    // since the last passed line.
    if (row->clients > 0 || row->told_at_end) return std::nullopt;
    const auto held = row->limit.take_held_back();
    if (held == 0) return std::nullopt;
    row->told_at_end = true;
    return HeldBack{HeldBack::Whose::Peer, peer, held};
}

std::size_t PeerLogLimits::peers() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [uid, user] : users_) n += user.rows.size();
    return n;
}

namespace {

// The counts are written at Debug, so they appear only where the sink takes Debug lines under the
// target. They have already been removed from their limits.
void tell(std::string_view target, const HeldBack& held) {
    switch (held.whose) {
        case HeldBack::Whose::Peer:
            debug(target, "Held back {} log lines about the clients of pid={}, uid={}", held.count,
                  held.peer.pid, held.peer.uid);
            break;
        case HeldBack::Whose::UsersOthers:
            debug(target, "Held back {} log lines about the clients of other processes of uid={}",
                  held.count, held.peer.uid);
            break;
        case HeldBack::Whose::OtherUsers:
            debug(target, "Held back {} log lines about the clients of other users", held.count);
            break;
    }
}

}  // namespace

bool PeerLines::admit(Level level, std::string_view target, Instant now) const {
    // The sink is checked first, so a line that no sink would take spends no token.
    if (!enabled(level, target)) return false;
    if (!limits_) return true;
    const auto a = limits_->admit(peer_, now);
    // Evicted counts are written whether or not this line passes.
    for (const auto& held : a.forgotten) tell(target, held);
    if (!a.pass) return false;
    if (a.held_back.count) tell(target, a.held_back);
    return true;
}

void PeerLines::client_began() const {
    if (limits_) limits_->client_began(peer_);
}

void PeerLines::client_ended(std::string_view target) const {
    if (!limits_) return;
    if (auto held = limits_->client_ended(peer_)) tell(target, *held);
}

}  // namespace qorb::log
