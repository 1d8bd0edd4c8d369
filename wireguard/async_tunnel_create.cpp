#include <sodium.h>

#include "wireguard/async_tunnel.hpp"
#include "wireguard/keys.hpp"

// Kept apart from the rest of the tunnel so that programs driving a test engine do not link
// the real one.
namespace qorb::wireguard {
namespace {

std::expected<std::unique_ptr<wgengine::Engine>, TunnelError> make_engine(
    const TunnelKeys& keys, std::optional<std::uint16_t> keepalive) {
    auto private_key = decode_key(keys.private_key);
    if (!private_key) return std::unexpected(private_key.error());
    auto public_key = decode_key(keys.public_key);
    if (!public_key) return std::unexpected(public_key.error());
    auto preshared_key = decode_key(keys.preshared_key);
    if (!preshared_key) return std::unexpected(preshared_key.error());

    wgengine::PeerConfig peer{*private_key, *public_key, *preshared_key, keepalive, 0};
    auto engine = wgengine::Engine::create(peer);
    // The engine keeps its own copies; these go before their memory is given back.
    for (auto* secret : {&*private_key, &*preshared_key, &peer.static_private, &*peer.preshared})
        sodium_memzero(secret->data(), secret->size());
    if (!engine) return std::unexpected(TunnelError::tunnel_creation());
    return std::move(*engine);
}

}  // namespace

std::expected<AsyncTunnel, TunnelError> AsyncTunnel::create(asio::any_io_executor ex,
                                                            const TunnelKeys& keys,
                                                            std::optional<std::uint16_t> keepalive,
                                                            asio::ip::udp::endpoint endpoint) {
    auto engine = make_engine(keys, keepalive);
    if (!engine) return std::unexpected(engine.error());
    return open(std::move(ex), std::move(*engine), endpoint);
}

std::expected<AsyncTunnel, TunnelError> AsyncTunnel::create_listening(
    asio::any_io_executor ex, const TunnelKeys& keys, asio::ip::udp::endpoint local) {
    auto engine = make_engine(keys, std::nullopt);
    if (!engine) return std::unexpected(engine.error());
    return listen(std::move(ex), std::move(*engine), local);
}

}  // namespace qorb::wireguard
