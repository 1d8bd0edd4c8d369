#pragma once
// The Noise_IKpsk2 handshake, one create and one consume function per message. The functions
// write and read the message fields up to mac1; MACs and cookies are cookie.hpp's concern.
// Ephemeral keys and time stamps are parameters so that a handshake can be replayed exactly.
#include <cstdint>
#include <expected>
#include <utility>

#include "platform/wgengine/errors.hpp"
#include "platform/wgengine/noise_primitives.hpp"
#include "platform/wgengine/tai64n.hpp"

namespace qorb::wgengine {

// The keys one side brings to every handshake with its peer.
struct StaticKeys {
    Key private_key{};
    Key public_key{};
    Key peer_public{};
    Key preshared{};      // all zero when the peer has none, as the protocol specifies
    Key static_static{};  // DH(private_key, peer_public), fixed for the pair

    StaticKeys() = default;
    StaticKeys(const StaticKeys&) = delete;
    StaticKeys& operator=(const StaticKeys&) = delete;
    ~StaticKeys();
};

// Fills a StaticKeys; fails when the peer key has low order.
[[nodiscard]] bool make_static_keys(StaticKeys& out, const Key& private_key, const Key& peer_public,
                                    const Key& preshared);

// Chain key and hash of the symmetric state.
struct NoiseState {
    Key chain_key{};
    Hash hash{};
    void wipe_all();
};

// State before the first message: the construction, the identifier and the responder's key.
NoiseState initial_state(const Key& responder_public);

struct InitiatorHandshake {
    std::uint32_t local_index = 0;
    Key ephemeral_private{};
    NoiseState state;
    void wipe_all();
};

struct ResponderHandshake {
    std::uint32_t remote_index = 0;
    Key remote_ephemeral{};
    Tai64n timestamp{};
    NoiseState state;
    void wipe_all();
};

// Message 1. `msg` is kInitiationSize bytes; fields before mac1 are written.
[[nodiscard]] bool create_initiation(InitiatorHandshake& out, MutableBytes msg,
                                     const StaticKeys& keys, const Key& ephemeral_private,
                                     const Tai64n& timestamp, std::uint32_t local_index);
// Checks that the initiation comes from our peer; the caller judges the time stamp.
std::expected<ResponderHandshake, ErrorKind> consume_initiation(Bytes msg, const StaticKeys& keys);

// Message 2. `msg` is kResponseSize bytes; fields before mac1 are written.
[[nodiscard]] bool create_response(ResponderHandshake& hs, MutableBytes msg, const StaticKeys& keys,
                                   const Key& ephemeral_private, std::uint32_t local_index);
// Returns the peer's index; `hs` is advanced only on success.
std::expected<std::uint32_t, ErrorKind> consume_response(InitiatorHandshake& hs, Bytes msg,
                                                         const StaticKeys& keys);

// Transport keys from the final chain key: {send, receive} for the given role.
std::pair<Key, Key> derive_transport_keys(const Key& chain_key, bool initiator);

}  // namespace qorb::wgengine
