#pragma once
// Test kit: a scriptable stand-in for the WireGuard engine.
//
// Without a script it is a null cipher: encapsulate sends the packet unchanged, decapsulate
// hands a datagram that looks like an IP packet (version 4 or 6) to the device unchanged and
// treats anything else as a control message with nothing to do. Each operation can be given a
// queue of answers that it gives, in order, before falling back to that behaviour.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/wgengine/engine.hpp"

namespace qorb::wireguard::testing {

struct FakeStep {
    wgengine::Result::Kind kind = wgengine::Result::Kind::Done;
    std::vector<std::uint8_t> bytes;  // written for the Write* kinds
    wgengine::ErrorKind error{};

    static FakeStep network(std::vector<std::uint8_t> b) {
        return {wgengine::Result::Kind::WriteToNetwork, std::move(b)};
    }
    static FakeStep tunnel(std::vector<std::uint8_t> b) {
        return {wgengine::Result::Kind::WriteToTunnelV4, std::move(b)};
    }
    static FakeStep done() { return {}; }
    static FakeStep err(wgengine::ErrorKind e) { return {wgengine::Result::Kind::Err, {}, e}; }
};

// Shared by the test and the engine it scripts; safe to use from any thread.
class FakeEngineControl {
  public:
    enum Op { Initiation, Encapsulate, Decapsulate, Timers };

    void push(Op op, FakeStep step);
    void set_expired(bool expired);
    void set_stats(wgengine::Stats stats);
    void set_session(bool current);  // what has_current_session() answers (false at first)
    std::size_t calls(Op op) const;

    // Used by the engine.
    bool next(Op op, FakeStep& step);
    bool expired() const;
    bool session() const;
    wgengine::Stats stats() const;

  private:
    mutable std::mutex mu_;
    std::deque<FakeStep> queues_[4];
    std::size_t calls_[4] = {};
    bool expired_ = false;
    bool session_ = false;
    wgengine::Stats stats_;
};

std::unique_ptr<wgengine::Engine> make_fake_engine(std::shared_ptr<FakeEngineControl> control);

// The bytes the null cipher sends for a handshake initiation.
inline const std::vector<std::uint8_t> kFakeInitiation = {1, 0, 0, 0};

}  // namespace qorb::wireguard::testing
