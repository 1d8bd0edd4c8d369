/*
 * Builds a scriptable engine: each operation first asks FakeEngineControl::next for a queued step,
 * which counts the call and pops the oldest step queued for that operation. A popped step is
 * replayed into the caller's buffer, and an empty queue falls back to the null-cipher default. The
 * engine and the test share one FakeEngineControl through a shared_ptr, so the queues, counters,
 * flags and stats a test sets are what the engine sees, all guarded by one mutex. stats,
 * is_expired and has_current_session just read the control.
 */
#include "wireguard/testing/fake_engine.hpp"

#include <algorithm>

namespace qorb::wireguard::testing {
namespace {

using wgengine::Result;

// Copies bytes into dst and returns the used prefix of dst as the output; when dst is too short it
// returns DestinationBufferTooSmall and leaves dst untouched. Example: 4 bytes into a 100-byte dst
// give dst.first(4).
Result write(Result::Kind kind, std::span<const std::uint8_t> bytes, std::span<std::uint8_t> dst) {
    if (bytes.size() > dst.size())
        return Result::err(wgengine::ErrorKind::DestinationBufferTooSmall);
    std::copy(bytes.begin(), bytes.end(), dst.begin());
    return {kind, dst.first(bytes.size()), {}};
}

// Err and Done carry no bytes; every other kind writes step.bytes.
Result play(const FakeStep& step, std::span<std::uint8_t> dst) {
    if (step.kind == Result::Kind::Err) return Result::err(step.error);
    if (step.kind == Result::Kind::Done) return Result::done();
    return write(step.kind, step.bytes, dst);
}

class FakeEngine final : public wgengine::Engine {
  public:
    explicit FakeEngine(std::shared_ptr<FakeEngineControl> c) : control_(std::move(c)) {}

    // The bool argument is ignored; without a script the output is always kFakeInitiation.
    Result format_handshake_initiation(std::span<std::uint8_t> dst, bool) override {
        FakeStep step;
        if (control_->next(FakeEngineControl::Initiation, step)) return play(step, dst);
        return write(Result::Kind::WriteToNetwork, kFakeInitiation, dst);
    }
    Result encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst) override {
        FakeStep step;
        if (control_->next(FakeEngineControl::Encapsulate, step)) return play(step, dst);
        return write(Result::Kind::WriteToNetwork, packet, dst);
    }
    Result decapsulate(std::span<const std::uint8_t>, std::span<const std::uint8_t> datagram,
                       std::span<std::uint8_t> dst) override {
        FakeStep step;
        if (control_->next(FakeEngineControl::Decapsulate, step)) return play(step, dst);
        // The high nibble of the first byte is the IP version: 0x45 gives 4 and goes to
        // WriteToTunnelV4, 0x60 gives 6 and goes to V6, while handshake-like bytes such as 1 or 2
        // give Done.
        if (datagram.empty()) return Result::done();
        switch (datagram[0] >> 4) {
            case 4:
                return write(Result::Kind::WriteToTunnelV4, datagram, dst);
            case 6:
                return write(Result::Kind::WriteToTunnelV6, datagram, dst);
            default:
                return Result::done();
        }
    }
    Result update_timers(std::span<std::uint8_t> dst) override {
        FakeStep step;
        if (control_->next(FakeEngineControl::Timers, step)) return play(step, dst);
        return Result::done();
    }
    wgengine::Stats stats() const override { return control_->stats(); }
    bool is_expired() const override { return control_->expired(); }
    bool has_current_session() const override { return control_->session(); }

  private:
    std::shared_ptr<FakeEngineControl> control_;
};

}  // namespace

// The Op values 0 to 3 index queues_ and calls_ directly, which both have four entries.
void FakeEngineControl::push(Op op, FakeStep step) {
    std::lock_guard lock(mu_);
    queues_[op].push_back(std::move(step));
}

void FakeEngineControl::set_expired(bool expired) {
    std::lock_guard lock(mu_);
    expired_ = expired;
}

void FakeEngineControl::set_session(bool current) {
    std::lock_guard lock(mu_);
    session_ = current;
}

bool FakeEngineControl::session() const {
    std::lock_guard lock(mu_);
    return session_;
}

void FakeEngineControl::set_stats(wgengine::Stats stats) {
    std::lock_guard lock(mu_);
    stats_ = stats;
}

std::size_t FakeEngineControl::calls(Op op) const {
    std::lock_guard lock(mu_);
    return calls_[op];
}

// The call is counted even when nothing is queued, so calls() reports scripted and default calls
// alike.
bool FakeEngineControl::next(Op op, FakeStep& step) {
    std::lock_guard lock(mu_);
    ++calls_[op];
    if (queues_[op].empty()) return false;
    step = std::move(queues_[op].front());
    queues_[op].pop_front();
    return true;
}

bool FakeEngineControl::expired() const {
    std::lock_guard lock(mu_);
    return expired_;
}

wgengine::Stats FakeEngineControl::stats() const {
    std::lock_guard lock(mu_);
    return stats_;
}

std::unique_ptr<wgengine::Engine> make_fake_engine(std::shared_ptr<FakeEngineControl> control) {
    return std::make_unique<FakeEngine>(std::move(control));
}

}  // namespace qorb::wireguard::testing
