#include "transport/client_table.hpp"

#include <algorithm>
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

std::optional<std::size_t> choose_displaced(std::span<const SlotView> slots, PeerId newcomer) {
    auto process_key = [](const PeerId& p) {
        return (static_cast<std::uint64_t>(p.uid) << 32) | p.pid;
    };
    std::unordered_map<std::uint32_t, std::size_t> per_user;
    std::unordered_map<std::uint64_t, std::size_t> per_process;
    ++per_user[newcomer.uid];
    ++per_process[process_key(newcomer)];
    for (const auto& s : slots) {
        ++per_user[s.peer.uid];
        ++per_process[process_key(s.peer)];
    }
    std::size_t most_by_user = 0;
    for (const auto& [uid, n] : per_user) most_by_user = std::max(most_by_user, n);
    std::unordered_map<std::uint32_t, std::size_t> most_by_process;  // of each user
    for (const auto& [key, n] : per_process) {
        auto& most = most_by_process[static_cast<std::uint32_t>(key >> 32)];
        most = std::max(most, n);
    }

    std::optional<std::size_t> chosen;
    auto rank = [&](std::size_t i) { return std::tuple(slots[i].answered, slots[i].since); };
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const auto& s = slots[i];
        if (!s.displaceable || per_user[s.peer.uid] != most_by_user ||
            per_process[process_key(s.peer)] != most_by_process[s.peer.uid])
            continue;
        if (!chosen || rank(i) < rank(*chosen)) chosen = i;
    }
    return chosen;
}

ClientTable::ClientTable(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
    slots_.reserve(capacity_);
}

std::optional<ClientTable::Admission> ClientTable::admit(PeerId peer, Clock::time_point now) {
    auto slot = std::make_shared<ClientSlot>(peer, now);
    std::lock_guard lock(mutex_);
    if (slots_.size() < capacity_) {
        slots_.push_back(slot);
        return Admission{std::move(slot), false};
    }
    if (closing_ >= capacity_) return std::nullopt;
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
    for (std::size_t tries = 0; tries < views.size(); ++tries) {
        auto i = choose_displaced(views, peer);
        if (!i) break;
        if (slots_[*i]->displace()) {
            ++closing_;
            slots_[*i] = slot;
            return Admission{std::move(slot), true};
        }
        views[*i].displaceable = false;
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
