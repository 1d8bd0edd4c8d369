// The asynchronous tunnel with the real engine, against a second engine driven by hand over a
// plain loopback socket: handshake, confirmation, and data both ways.
#include <gtest/gtest.h>
#include <sodium.h>

#include <future>

#include "wireguard/async_tunnel.hpp"

namespace qorb::wireguard {
namespace {

using udp = asio::ip::udp;
using Kind = wgengine::Result::Kind;
using Bytes = std::vector<std::uint8_t>;

// Each pair gets a fresh random secret, and its public key is derived from that secret by X25519
// scalar multiplication with the base point, so the two engines can agree on keys.
struct KeyPair {
    wgengine::Key secret{};
    wgengine::Key pub{};
    KeyPair() {
        randombytes_buf(secret.data(), secret.size());
        crypto_scalarmult_base(pub.data(), secret.data());
    }
};

// A 32-byte key needs 44 padded characters plus the terminating NUL, which fits in 64; the
// original padded alphabet is used because it is the text form the tunnel's key decoding accepts.
std::string base64(const wgengine::Key& k) {
    char out[64];
    sodium_bin2base64(out, sizeof out, k.data(), k.size(), sodium_base64_VARIANT_ORIGINAL);
    return out;
}

// A minimal IPv4 packet: header (total length 28) and 8 bytes of payload.
Bytes ipv4_packet() {
    // The first byte 0x45 gives version 4 and a 20-byte header, so 20 header bytes plus 8 payload
    // bytes match the total length of 28.
    Bytes p = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0, 10, 66, 0, 2, 10, 66, 0, 1};
    for (std::uint8_t i = 0; i < 8; ++i) p.push_back(i);
    return p;
}

class EnginePair : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        randombytes_buf(psk_.data(), psk_.size());
        peer_socket_.open(udp::v4());
        // Port 0 lets the operating system pick a free port, and the resulting endpoint is handed
        // to the tunnel as the peer's address.
        peer_socket_.bind({asio::ip::make_address("127.0.0.1"), 0});
        // The peer engine is keyed with its own secret, our public key and the shared pre-shared
        // key, mirroring the base64 keys the tunnel receives below.
        auto peer = wgengine::Engine::create({peer_keys_.secret, ours_.pub, psk_, std::nullopt, 7});
        ASSERT_TRUE(peer) << peer.error();
        peer_ = std::move(*peer);
        auto t = AsyncTunnel::create(io_.get_executor(),
                                     {base64(ours_.secret), base64(peer_keys_.pub), base64(psk_)},
                                     25, peer_socket_.local_endpoint());
        ASSERT_TRUE(t) << t.error().text();
        tunnel_.emplace(std::move(*t));
    }

    // Drives one coroutine to completion on the shared io_context: restart clears the stopped
    // state left by the previous run_for, and the loop is bounded at five seconds before the
    // future is read.
    template <class T>
    T run(asio::awaitable<T> op) {
        auto f = asio::co_spawn(io_, std::move(op), asio::use_future);
        io_.restart();
        io_.run_for(std::chrono::seconds(5));
        return f.get();
    }

    // The next datagram the hand-driven peer gets, through its engine.
    wgengine::Result peer_take() {
        // Blocks synchronously on the peer socket, so it works while io_ is idle; the 2048-byte
        // buffer is trimmed to the received length before the sender's IPv4 address goes to
        // decapsulate.
        Bytes datagram(2048);
        udp::endpoint from;
        datagram.resize(peer_socket_.receive_from(asio::buffer(datagram), from));
        auto src = from.address().to_v4().to_bytes();
        return peer_->decapsulate(src, datagram, peer_out_);
    }

    void peer_send(std::span<const std::uint8_t> datagram) {
        peer_socket_.send_to(asio::buffer(datagram.data(), datagram.size()),
                             tunnel_->local_endpoint());
    }

    asio::io_context io_;
    KeyPair ours_, peer_keys_;
    wgengine::Key psk_{};
    udp::socket peer_socket_{io_};
    std::unique_ptr<wgengine::Engine> peer_;
    std::array<std::uint8_t, 2048> peer_out_{};
    // Kept optional because the tunnel only exists once SetUp's create succeeds.
    std::optional<AsyncTunnel> tunnel_;
};

TEST_F(EnginePair, HandshakesAndCarriesPacketsBothWays) {
    ASSERT_TRUE(run(tunnel_->send_initial_handshake()));
    auto response = peer_take();
    ASSERT_EQ(response.kind, Kind::WriteToNetwork);  // the handshake response
    peer_send(response.packet);

    // The response completes the handshake on our side: no packet for the device, and the
    // engine's confirming keep-alive goes back to the peer.
    auto got = run(tunnel_->receive());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_FALSE(got->has_value());
    EXPECT_EQ(peer_take().kind, Kind::Done);

    const Bytes packet = ipv4_packet();
    // Queuing alone sends nothing; the packet reaches the peer only after flush, whose result must
    // be empty.
    ASSERT_TRUE(tunnel_->queue_packet(packet));
    ASSERT_TRUE(run(tunnel_->flush()).empty());
    auto at_peer = peer_take();
    ASSERT_EQ(at_peer.kind, Kind::WriteToTunnelV4);
    EXPECT_EQ(Bytes(at_peer.packet.begin(), at_peer.packet.end()), packet);

    std::array<std::uint8_t, 2048> sealed{};
    // The peer seals the same packet itself, so the tunnel's receive path is checked against the
    // peer's encryption.
    auto back = peer_->encapsulate(packet, sealed);
    ASSERT_EQ(back.kind, Kind::WriteToNetwork);
    peer_send(back.packet);
    auto data = run(tunnel_->receive());
    ASSERT_TRUE(data && data->has_value());
    EXPECT_EQ(Bytes((*data)->begin(), (*data)->end()), packet);

    // After a completed handshake and traffic both ways, the stats must show a handshake time and
    // bytes counted in each direction.
    auto stats = tunnel_->stats();
    EXPECT_TRUE(stats.time_since_last_handshake.has_value());
    EXPECT_GT(stats.tx_bytes, 0u);
    EXPECT_GT(stats.rx_bytes, 0u);
    EXPECT_FALSE(tunnel_->handshake_expired());
}

TEST_F(EnginePair, ForeignDatagramsAreEngineFailuresNotSocketFailures) {
    // Six bytes that no engine sent must surface as a WireGuard-kind error from receive, not a Udp
    // error, because the socket itself worked.
    peer_send(Bytes{1, 0, 0, 0, 9, 9});
    auto r = run(tunnel_->receive());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TunnelError::Kind::WireGuard) << r.error().text();
}

}  // namespace
}  // namespace qorb::wireguard
