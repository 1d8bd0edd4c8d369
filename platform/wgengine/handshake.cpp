/*
 * Runs the four steps of a Noise_IKpsk2 handshake: the initiator writes message 1 with
 * create_initiation, the responder reads it with consume_initiation and answers with
 * create_response, and the initiator reads that with consume_response; each side then hands its
 * final chain key to derive_transport_keys. Each step works on a local copy of the symmetric
 * state, which ScrubOnExit erases on every return. The copy goes into the caller's handshake
 * struct only after every check passed, so a failed step leaves the stored state as it was.
 */
#include "platform/wgengine/handshake.hpp"

#include <algorithm>

#include "platform/wgengine/messages.hpp"

namespace qorb::wgengine {
namespace {

// Working copies of the symmetric state are erased on every way out of a step.
struct ScrubOnExit {
    NoiseState& state;
    ~ScrubOnExit() { state.wipe_all(); }
};

void mix_hash(NoiseState& s, Bytes data) {
    // The new hash covers the old hash followed by data, so both sides must mix the same bytes in
    // the same order.
    s.hash = hash({s.hash, data});
}

// KDF2 into the next chain key and a message key; the KDF's own output is erased.
void mix_key(NoiseState& s, Key& key, Bytes input) {
    // The first KDF output replaces the chain key and the second becomes the message key.
    auto out = kdf2(s.chain_key, input);
    s.chain_key = out.first;
    key = out.second;
    wipe(out.first);
    wipe(out.second);
}

// Mixes a DH result into the chain key and returns the message key.
[[nodiscard]] bool mix_dh(NoiseState& s, Key& key, const Key& priv, const Key& pub) {
    Key shared;
    // A failed DH returns before mix_key, so neither the chain key nor key changes.
    if (!dh(shared, priv, pub)) return false;
    mix_key(s, key, shared);
    wipe(shared);
    return true;
}

}  // namespace

StaticKeys::~StaticKeys() {
    wipe(private_key);
    wipe(preshared);
    wipe(static_static);
}

bool make_static_keys(StaticKeys& out, const Key& private_key, const Key& peer_public,
                      const Key& preshared) {
    out.private_key = private_key;
    out.public_key = public_key_of(private_key);
    out.peer_public = peer_public;
    out.preshared = preshared;
    return dh(out.static_static, private_key, peer_public);
}

void NoiseState::wipe_all() {
    wipe(chain_key);
    wipe(hash);
}
void InitiatorHandshake::wipe_all() {
    wipe(ephemeral_private);
    state.wipe_all();
}
void ResponderHandshake::wipe_all() {
    wipe(remote_ephemeral);
    state.wipe_all();
}

NoiseState initial_state(const Key& responder_public) {
    NoiseState s;
    // Both sides start from the responder's key: the initiator passes its peer's key, the
    // responder its own.
    s.chain_key = hash({as_bytes(kConstruction)});
    s.hash = hash({s.chain_key, as_bytes(kIdentifier)});
    mix_hash(s, responder_public);
    return s;
}

bool create_initiation(InitiatorHandshake& out, MutableBytes msg, const StaticKeys& keys,
                       const Key& ephemeral_private, const Tai64n& timestamp,
                       std::uint32_t local_index) {
    std::uint8_t* m = msg.data();
    NoiseState s = initial_state(keys.peer_public);
    ScrubOnExit scrub{s};
    store_type(m, kTypeInitiation);
    store_le32(m + kInitiationSenderOffset, local_index);

    const Key ephemeral_public = public_key_of(ephemeral_private);
    std::copy(ephemeral_public.begin(), ephemeral_public.end(), m + kInitiationEphemeralOffset);
    s.chain_key = kdf1(s.chain_key, ephemeral_public);
    mix_hash(s, ephemeral_public);

    Key key;
    // Our ephemeral key with the responder's static key; the key this gives seals our static
    // public key under nonce 0, with the hash as associated data.
    if (!mix_dh(s, key, ephemeral_private, keys.peer_public)) return false;
    MutableBytes encrypted_static{m + kInitiationStaticOffset, kEncryptedStaticSize};
    aead_seal(encrypted_static, key, 0, keys.public_key, s.hash);
    mix_hash(s, encrypted_static);

    // The precomputed static-to-static DH takes the place of a second DH here.
    mix_key(s, key, keys.static_static);
    MutableBytes encrypted_time{m + kInitiationTimestampOffset, kEncryptedTimestampSize};
    aead_seal(encrypted_time, key, 0, timestamp, s.hash);
    mix_hash(s, encrypted_time);
    wipe(key);

    out.local_index = local_index;
    out.ephemeral_private = ephemeral_private;
    out.state = s;
    return true;
}

std::expected<ResponderHandshake, ErrorKind> consume_initiation(Bytes msg, const StaticKeys& keys) {
    const std::uint8_t* m = msg.data();
    NoiseState s = initial_state(keys.public_key);
    ScrubOnExit scrub{s};
    ResponderHandshake hs;
    // There is no length check here: msg must hold a whole initiation.
    hs.remote_index = load_le32(m + kInitiationSenderOffset);
    std::copy_n(m + kInitiationEphemeralOffset, kKeySize, hs.remote_ephemeral.begin());
    s.chain_key = kdf1(s.chain_key, hs.remote_ephemeral);
    mix_hash(s, hs.remote_ephemeral);

    Key key;
    // Our static private key with the sender's ephemeral key gives the same secret the initiator
    // got from its ephemeral key and our public key.
    if (!mix_dh(s, key, keys.private_key, hs.remote_ephemeral))
        return std::unexpected(ErrorKind::WrongKey);
    Bytes encrypted_static{m + kInitiationStaticOffset, kEncryptedStaticSize};
    Key initiator_static;
    const bool static_ok = aead_open(initiator_static, key, 0, encrypted_static, s.hash);
    wipe(key);
    if (!static_ok) return std::unexpected(ErrorKind::InvalidAeadTag);
    // A tag that opens but a static key other than the configured peer's gives WrongKey, not
    // InvalidAeadTag.
    if (!equal(initiator_static, keys.peer_public)) return std::unexpected(ErrorKind::WrongKey);
    mix_hash(s, encrypted_static);

    mix_key(s, key, keys.static_static);
    Bytes encrypted_time{m + kInitiationTimestampOffset, kEncryptedTimestampSize};
    // The decrypted time stamp is returned unchecked, for the caller to compare.
    const bool time_ok = aead_open(hs.timestamp, key, 0, encrypted_time, s.hash);
    wipe(key);
    if (!time_ok) return std::unexpected(ErrorKind::InvalidAeadTag);
    mix_hash(s, encrypted_time);
    hs.state = s;
    return hs;
}

bool create_response(ResponderHandshake& hs, MutableBytes msg, const StaticKeys& keys,
                     const Key& ephemeral_private, std::uint32_t local_index) {
    std::uint8_t* m = msg.data();
    NoiseState s = hs.state;
    ScrubOnExit scrub{s};
    store_type(m, kTypeResponse);
    store_le32(m + kResponseSenderOffset, local_index);
    store_le32(m + kResponseReceiverOffset, hs.remote_index);

    const Key ephemeral_public = public_key_of(ephemeral_private);
    std::copy(ephemeral_public.begin(), ephemeral_public.end(), m + kResponseEphemeralOffset);
    s.chain_key = kdf1(s.chain_key, ephemeral_public);
    mix_hash(s, ephemeral_public);

    Key shared;
    // Ephemeral with ephemeral, then ephemeral with the initiator's static key; these change only
    // the chain key, not the hash.
    if (!dh(shared, ephemeral_private, hs.remote_ephemeral)) return false;
    s.chain_key = kdf1(s.chain_key, shared);
    if (!dh(shared, ephemeral_private, keys.peer_public)) return false;
    s.chain_key = kdf1(s.chain_key, shared);
    wipe(shared);

    // The preshared key yields the next chain key, a value mixed into the hash and a key that
    // seals an empty payload, so that field holds only the tag.
    auto [chain_key, tau, key] = kdf3(s.chain_key, keys.preshared);
    s.chain_key = chain_key;
    mix_hash(s, tau);
    MutableBytes encrypted_nothing{m + kResponseEmptyOffset, kEncryptedNothingSize};
    aead_seal(encrypted_nothing, key, 0, {}, s.hash);
    mix_hash(s, encrypted_nothing);
    // Only the temporaries are erased; s keeps its own copy of the chain key.
    wipe(chain_key);
    wipe(tau);
    wipe(key);

    hs.state = s;
    return true;
}

std::expected<std::uint32_t, ErrorKind> consume_response(InitiatorHandshake& hs, Bytes msg,
                                                         const StaticKeys& keys) {
    const std::uint8_t* m = msg.data();
    // Checked before any DH, so a response to some other initiation costs no key work and leaves
    // hs untouched.
    if (load_le32(m + kResponseReceiverOffset) != hs.local_index)
        return std::unexpected(ErrorKind::WrongIndex);
    NoiseState s = hs.state;
    ScrubOnExit scrub{s};
    Key ephemeral_public;
    std::copy_n(m + kResponseEphemeralOffset, kKeySize, ephemeral_public.begin());
    s.chain_key = kdf1(s.chain_key, ephemeral_public);
    mix_hash(s, ephemeral_public);

    Key shared;
    if (!dh(shared, hs.ephemeral_private, ephemeral_public))
        return std::unexpected(ErrorKind::WrongKey);
    s.chain_key = kdf1(s.chain_key, shared);
    // Mirrors the responder's two DHs: our ephemeral key with theirs, then our static key with
    // their ephemeral key.
    if (!dh(shared, keys.private_key, ephemeral_public))
        return std::unexpected(ErrorKind::WrongKey);
    s.chain_key = kdf1(s.chain_key, shared);
    wipe(shared);

    auto [chain_key, tau, key] = kdf3(s.chain_key, keys.preshared);
    s.chain_key = chain_key;
    mix_hash(s, tau);
    Bytes encrypted_nothing{m + kResponseEmptyOffset, kEncryptedNothingSize};
    // A zero-length output, because the payload is empty and only the tag is checked.
    std::uint8_t nothing[1];
    const bool ok = aead_open({nothing, 0}, key, 0, encrypted_nothing, s.hash);
    wipe(chain_key);
    wipe(tau);
    wipe(key);
    if (!ok) return std::unexpected(ErrorKind::InvalidAeadTag);
    mix_hash(s, encrypted_nothing);
    hs.state = s;
    return load_le32(m + kResponseSenderOffset);
}

std::pair<Key, Key> derive_transport_keys(const Key& chain_key, bool initiator) {
    std::pair<Key, Key> keys = kdf2(chain_key, {});
    // With an empty input, the initiator's send key comes out first; the responder swaps the pair,
    // so each side's send key is the other side's receive key.
    if (!initiator) std::swap(keys.first, keys.second);
    return keys;
}

}  // namespace qorb::wgengine
