#include "transport/client_table.hpp"

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace qorb::transport {

ClientSlot::ClientSlot(PeerId peer, Clock::time_point arrived) : peer_(peer) {
    set_last_frame(arrived);
}

bool ClientSlot::on_displaced(std::function<void()> wake) {
    std::lock_guard lock(wake_mutex_);
    if (phase() == Phase::Gone) return false;
    wake_ = std::move(wake);
    return true;
}

bool ClientSlot::start_handling() {
    looked_.store(true, std::memory_order_release);
    auto expected = Phase::Waiting;
    return phase_.compare_exchange_strong(expected, Phase::Handling, std::memory_order_acq_rel);
}

void ClientSlot::start_answering(Clock::time_point now) {
    set_last_frame(now);
    phase_.store(Phase::Answering, std::memory_order_release);
}

bool ClientSlot::answered(Clock::time_point now) {
    set_last_frame(now);
    answered_once_.store(true, std::memory_order_release);
    auto expected = Phase::Answering;
    return phase_.compare_exchange_strong(expected, Phase::Waiting, std::memory_order_acq_rel);
}

bool ClientSlot::displace() {
    std::lock_guard lock(wake_mutex_);
    if (!wake_ || !looked_at()) return false;
    auto expected = phase();
    if (expected != Phase::Waiting && expected != Phase::Answering) return false;
    if (!phase_.compare_exchange_strong(expected, Phase::Displaced, std::memory_order_acq_rel))
        return false;
    wake_();
    return true;
}

void ClientSlot::leave() {
    std::lock_guard lock(wake_mutex_);
    phase_.store(Phase::Gone, std::memory_order_release);
    // The wake may hold the client's timer; the slot must not keep it past the client.
    wake_ = nullptr;
}

Placement place_newcomer(std::span<const SlotView> slots, std::size_t capacity, PeerId newcomer) {
    const std::size_t free = capacity > slots.size() ? capacity - slots.size() : 0;
    if (free > reserved_slots(capacity)) return Placement{Placement::Kind::Free};

    std::unordered_map<std::uint32_t, std::size_t> per_user;
    std::map<PeerId, std::size_t> per_process;
    ++per_user[newcomer.uid];
    ++per_process[newcomer];
    for (const auto& s : slots) {
        ++per_user[s.peer.uid];
        ++per_process[s.peer];
    }
    // A peer's rank: its user's slots, then its own; the higher, the sooner it gives.
    using Rank = std::pair<std::size_t, std::size_t>;
    auto rank_of = [&](const PeerId& p) { return Rank{per_user[p.uid], per_process[p]}; };
    const Rank own = rank_of(newcomer);
    std::vector<Rank> ranks;
    ranks.reserve(slots.size());
    bool outranked = false;  // another peer holds more
    bool alone = true;       // no other peer holds as many
    for (const auto& s : slots) {
        ranks.push_back(rank_of(s.peer));
        if (s.peer == newcomer) continue;
        outranked = outranked || ranks.back() > own;
        alone = alone && ranks.back() < own;
    }
    // The reserve is for the peers that another outranks.
    if (free > 0 && outranked) return Placement{Placement::Kind::Free};

    // Of the slots that may give way, the one that gives: the highest rank first, then a client
    // never answered, then the one that has waited longest.
    auto gives_before = [&](std::size_t i, std::size_t j) {
        if (ranks[i] != ranks[j]) return ranks[i] > ranks[j];
        return std::tuple(slots[i].answered, slots[i].since) <
               std::tuple(slots[j].answered, slots[j].since);
    };
    auto may_give = [&](std::size_t i) {
        if (!slots[i].displaceable || ranks[i] < own) return false;
        // At the newcomer's own rank, only its own process alone at the top gives up an
        // answered client; beside others, the newcomer goes first.
        return ranks[i] > own || alone || !slots[i].answered;
    };
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < slots.size(); ++i)
        if (may_give(i) && (!chosen || gives_before(i, *chosen))) chosen = i;
    if (!chosen) return Placement{Placement::Kind::Refuse};
    return Placement{Placement::Kind::Displace, *chosen};
}

ClientTable::ClientTable(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
    slots_.reserve(capacity_);
}

std::optional<ClientTable::Admission> ClientTable::admit(PeerId peer, Clock::time_point now) {
    auto slot = std::make_shared<ClientSlot>(peer, now);
    std::lock_guard lock(mutex_);
    std::vector<SlotView> views;
    views.reserve(slots_.size());
    for (const auto& s : slots_) {
        const auto phase = s->phase();
        views.push_back(SlotView{s->peer(),
                                 s->looked_at() && (phase == ClientSlot::Phase::Waiting ||
                                                    phase == ClientSlot::Phase::Answering),
                                 s->answered_once(), s->last_frame()});
    }
    // A client that moved on since the snapshot is passed over for the next choice.
    for (std::size_t tries = 0; tries <= views.size(); ++tries) {
        const auto placed = place_newcomer(views, capacity_, peer);
        if (placed.kind == Placement::Kind::Free) {
            slots_.push_back(slot);
            return Admission{std::move(slot), false};
        }
        if (placed.kind == Placement::Kind::Refuse || closing_ >= capacity_) break;
        if (slots_[placed.displaced]->displace()) {
            ++closing_;
            slots_[placed.displaced] = slot;
            return Admission{std::move(slot), true};
        }
        views[placed.displaced].displaceable = false;
    }
    return std::nullopt;
}

void ClientTable::leave(const std::shared_ptr<ClientSlot>& slot) {
    slot->leave();
    std::lock_guard lock(mutex_);
    auto at = std::find(slots_.begin(), slots_.end(), slot);
    if (at == slots_.end()) {
        --closing_;  // displaced: its slot went to another
        return;
    }
    *at = std::move(slots_.back());
    slots_.pop_back();
}

std::size_t ClientTable::size() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
}

std::size_t ClientTable::in_exchange() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), [](auto& slot) {
        auto phase = slot->phase();
        return phase == ClientSlot::Phase::Handling || phase == ClientSlot::Phase::Answering;
    }));
}

bool DisplacementRun::displaced(Clock::time_point now) {
    const bool starts = !last_ || now - *last_ >= quiet_;
    last_ = now;
    return starts;
}

}  // namespace qorb::transport
