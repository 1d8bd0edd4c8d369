#include "transport/client_table.hpp"

#include <algorithm>
#include <utility>

namespace qorb::transport {

ClientSlot::ClientSlot(Clock::time_point arrived) : arrived_(arrived) {
    set_last_frame(arrived);
}

ClientSlot::Clock::time_point ClientSlot::waiting_since() const {
    const auto last = last_frame();
    return last == arrived_ ? last + kNewcomerHeadStart : last;
}

bool ClientSlot::newcomer_at(Clock::time_point now) const {
    return last_frame() == arrived_ && now - arrived_ < kNewcomerHeadStart;
}

bool ClientSlot::start_handling() {
    auto expected = Phase::Waiting;
    return phase_.compare_exchange_strong(expected, Phase::Handling, std::memory_order_acq_rel);
}

void ClientSlot::start_answering(Clock::time_point now) {
    set_last_frame(now);
    phase_.store(Phase::Answering, std::memory_order_release);
}

bool ClientSlot::answered(Clock::time_point now) {
    set_last_frame(now);
    auto expected = Phase::Answering;
    return phase_.compare_exchange_strong(expected, Phase::Waiting, std::memory_order_acq_rel);
}

bool ClientSlot::on_displaced(std::function<void()> wake) {
    std::lock_guard lock(wake_mutex_);
    if (phase() == Phase::Gone) return false;
    wake_ = std::move(wake);
    return true;
}

bool ClientSlot::displace() {
    std::lock_guard lock(wake_mutex_);
    if (!wake_) return false;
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

ClientTable::ClientTable(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
    slots_.reserve(capacity_);
}

std::optional<ClientTable::Admission> ClientTable::admit(Clock::time_point now) {
    auto slot = std::make_shared<ClientSlot>(now);
    std::lock_guard lock(mutex_);
    if (slots_.size() < capacity_) {
        slots_.push_back(slot);
        return Admission{std::move(slot), false};
    }
    // Longest waiting first, by the times as they stand now: the clients move their times on
    // their own threads meanwhile, and a sort whose order changes under it runs off its ends.
    // A client that moves on between this look and its displacement is skipped for the next.
    std::vector<std::pair<Clock::time_point, std::size_t>> waiting;
    waiting.reserve(slots_.size());
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        const auto phase = slots_[i]->phase();
        if ((phase == ClientSlot::Phase::Waiting || phase == ClientSlot::Phase::Answering) &&
            !slots_[i]->newcomer_at(now))
            waiting.emplace_back(slots_[i]->waiting_since(), i);
    }
    std::sort(waiting.begin(), waiting.end());
    for (auto [since, i] : waiting) {
        if (!slots_[i]->displace()) continue;
        slots_[i] = slot;
        return Admission{std::move(slot), true};
    }
    return std::nullopt;
}

void ClientTable::leave(const std::shared_ptr<ClientSlot>& slot) {
    slot->leave();
    std::lock_guard lock(mutex_);
    auto at = std::find(slots_.begin(), slots_.end(), slot);
    if (at == slots_.end()) return;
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
