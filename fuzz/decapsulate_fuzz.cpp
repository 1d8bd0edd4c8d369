// Every datagram that reaches the tunnel's UDP socket goes to decapsulate(), from anyone. The
// first input byte picks what the engine faces:
//   0  a fresh engine, before any handshake;
//   1  an engine with a confirmed session; a transport message is sent to that session;
//   2  the payload sealed by the real peer of a confirmed session, so that what lies inside an
//      authenticated packet is fuzzed too.
// Handshake messages get a valid mac1 for the engine, or nearly all of them would be dropped
// at the first check. Keys are fixed and the clock is the harness's own, so a saved input
// replays the same way.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/wgengine/constants.hpp"
#include "platform/wgengine/engine.hpp"
#include "platform/wgengine/noise_primitives.hpp"

namespace {

using namespace qorb::wgengine;

class FixedClock final : public Clock {
  public:
    std::chrono::steady_clock::time_point now() const override {
        return std::chrono::steady_clock::time_point(std::chrono::hours(1000));
    }
    std::chrono::system_clock::time_point wall() const override {
        return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    }
};

Key filled(std::uint8_t byte) {
    Key k;
    k.fill(byte);
    return k;
}

// Keys are fixed; their public halves are worked out once.
struct Keys {
    Key a_private = filled(0x11);
    Key b_private = filled(0x22);
    Key a_public = public_key_of(a_private);
    Key b_public = public_key_of(b_private);
};
const Keys& keys() {
    static const Keys k;
    return k;
}

struct Peers {
    FixedClock clock;
    const Key& b_public = keys().b_public;
    std::unique_ptr<Engine> a;
    std::unique_ptr<Engine> b;
    std::array<std::uint8_t, 4> a_ip{198, 18, 0, 1};
    std::array<std::uint8_t, 4> b_ip{198, 18, 0, 2};
    std::array<std::uint8_t, 4> b_session_index{};

    Peers() {
        b = std::move(*Engine::create(
            {keys().b_private, keys().a_public, filled(7), std::nullopt, 2}, clock));
    }

    // A initiates, B answers, A confirms with a keep-alive.
    bool handshake() {
        a = std::move(
            *Engine::create({keys().a_private, b_public, filled(7), std::nullopt, 1}, clock));
        std::array<std::uint8_t, 256> buf_a{}, buf_b{};
        Result init = a->format_handshake_initiation(buf_a, false);
        if (init.kind != Result::Kind::WriteToNetwork) return false;
        std::vector<std::uint8_t> sent(init.packet.begin(), init.packet.end());
        Result response = b->decapsulate(a_ip, sent, buf_b);
        if (response.kind != Result::Kind::WriteToNetwork) return false;
        std::copy_n(response.packet.begin() + kResponseSenderOffset, kIndexSize,
                    b_session_index.begin());
        sent.assign(response.packet.begin(), response.packet.end());
        Result keepalive = a->decapsulate(b_ip, sent, buf_a);
        if (keepalive.kind != Result::Kind::WriteToNetwork) return false;
        sent.assign(keepalive.packet.begin(), keepalive.packet.end());
        return b->decapsulate(a_ip, sent, buf_b).kind == Result::Kind::Done;
    }

    // What B's checks need to let a handshake message through to its contents.
    void fit_for_b(std::vector<std::uint8_t>& datagram) const {
        if (datagram.empty()) return;
        std::size_t mac1_at = 0;
        if (datagram[0] == kTypeInitiation && datagram.size() == kInitiationSize)
            mac1_at = kInitiationMac1Offset;
        else if (datagram[0] == kTypeResponse && datagram.size() == kResponseSize)
            mac1_at = kResponseMac1Offset;
        if (mac1_at == 0) return;
        Hash key = hash({as_bytes(kLabelMac1), b_public});
        Mac m = mac(key, std::span(datagram).first(mac1_at));
        std::copy(m.begin(), m.end(), datagram.begin() + static_cast<std::ptrdiff_t>(mac1_at));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0] % 3;
    std::vector<std::uint8_t> payload(data + 1, data + size);
    std::vector<std::uint8_t> out(payload.size() + 256);

    Peers peers;
    if (mode != 0 && !peers.handshake()) __builtin_trap();  // fixed keys: must always succeed
    if (mode == 2) {
        std::vector<std::uint8_t> sealed(payload.size() + kTransportOverhead + 16);
        Result r = peers.a->encapsulate(payload, sealed);
        if (r.kind != Result::Kind::WriteToNetwork) return 0;
        payload.assign(r.packet.begin(), r.packet.end());
    } else {
        if (mode == 1 && payload.size() >= kTransportHeaderSize && payload[0] == kTypeTransport)
            std::copy(peers.b_session_index.begin(), peers.b_session_index.end(),
                      payload.begin() + kTransportReceiverOffset);
        peers.fit_for_b(payload);
    }
    peers.b->decapsulate(peers.a_ip, payload, out);
    return 0;
}
