#include "common/peer_log_limits.hpp"

#include <algorithm>

namespace qorb::log {

PeerLogLimits::PeerLogLimits(std::size_t max_peers, std::uint32_t burst, Instant::duration interval)
    : max_peers_(max_peers), burst_(burst), interval_(interval), shared_(burst, interval) {}

PeerLogLimits::Admission PeerLogLimits::admit(Peer peer, Instant now) {
    Admission a;
    std::lock_guard lock(mutex_);
    auto at = limits_.find(peer);
    if (at == limits_.end() && limits_.size() >= max_peers_) {
        // Room from a limit whose burst is whole again: forgetting it gives its peer nothing a
        // rest would not. One with lines held back goes too, and has them told now.
        auto spare = std::find_if(limits_.begin(), limits_.end(),
                                  [&](const auto& entry) { return entry.second.refilled(now); });
        if (spare != limits_.end()) {
            if (auto held = spare->second.take_held_back())
                a.forgotten = std::pair{spare->first, held};
            limits_.erase(spare);
        }
    }
    LogLimit* limit = nullptr;
    if (at != limits_.end()) {
        limit = &at->second;
    } else if (limits_.size() < max_peers_) {
        limit = &limits_.emplace(peer, LogLimit(burst_, interval_)).first->second;
    } else {
        limit = &shared_;
        a.shared = true;
    }
    if (auto held = limit->admit(now)) {
        a.pass = true;
        a.held_back = *held;
    }
    return a;
}

std::size_t PeerLogLimits::peers() const {
    std::lock_guard lock(mutex_);
    return limits_.size();
}

bool PeerLines::admit(Level level, std::string_view target, Instant now) const {
    if (!enabled(level, target)) return false;
    if (!limits_) return true;
    const auto a = limits_->admit(peer_, now);
    if (a.forgotten)
        debug(target, "Held back {} log lines about the clients of pid={}, uid={}",
              a.forgotten->second, a.forgotten->first.pid, a.forgotten->first.uid);
    if (!a.pass) return false;
    if (a.held_back && a.shared)
        debug(target, "Held back {} log lines about the clients of other processes", a.held_back);
    else if (a.held_back)
        debug(target, "Held back {} log lines about the clients of pid={}, uid={}", a.held_back,
              peer_.pid, peer_.uid);
    return true;
}

}  // namespace qorb::log
