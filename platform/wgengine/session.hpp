#pragma once
// One transport session (a key pair from a completed handshake): sealing and opening of
// transport messages, the send counter and the receive replay window.
//
// Transport message: type 4, receiver index, 64-bit counter, then the IP packet padded with
// zeros to a multiple of 16 bytes, sealed with the counter as nonce. An empty payload is a
// keep-alive.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>

#include "platform/wgengine/cipher_job.hpp"
#include "platform/wgengine/clock.hpp"
#include "platform/wgengine/constants.hpp"
#include "platform/wgengine/errors.hpp"
#include "platform/wgengine/noise_primitives.hpp"
#include "platform/wgengine/replay_window.hpp"

namespace qorb::wgengine {

using ReplayWindow = BasicReplayWindow<kReplayWindowBlocks>;

// Bytes a transport message for an IP packet of this size takes.
constexpr std::size_t transport_size(std::size_t packet_size) {
    const std::size_t padded =
        (packet_size + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
    return kTransportOverhead + padded;
}

class Session {
  public:
    Session(std::uint32_t local_index, std::uint32_t remote_index, const Key& send_key,
            const Key& receive_key, bool initiator, TimePoint created);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    std::uint32_t local_index() const { return local_index_; }
    std::uint32_t remote_index() const { return remote_index_; }
    bool initiator() const { return initiator_; }
    TimePoint created() const { return created_; }
    std::uint64_t sent_messages() const { return next_counter_; }

    bool can_send(TimePoint now) const;
    bool can_receive(TimePoint now) const;

    // Writes the transport message for `packet` (possibly empty) into `dst`; returns its size.
    // With `deferred`, everything but the cipher is done here and the cipher is left to it.
    std::expected<std::size_t, ErrorKind> seal(Bytes packet, MutableBytes dst,
                                               CipherJob* deferred = nullptr);
    // Opens a transport message addressed to this session into `dst`; returns the plaintext
    // size (padding included). The counter is checked against the window before the cipher
    // runs and recorded only once the message authenticated.
    std::expected<std::size_t, ErrorKind> open(Bytes datagram, MutableBytes dst);
    // open() in two steps around a cipher run elsewhere: prepare() checks the counter and
    // fills `job` to open `datagram` in place; accept() records the counter of an authentic
    // message and returns the plaintext size.
    std::expected<void, ErrorKind> prepare(MutableBytes datagram, CipherJob& job) const;
    std::expected<std::size_t, ErrorKind> accept(const CipherJob& job);
    // Whether `job` was prepared by this session (and not by one that had its index before).
    bool prepared(const CipherJob& job) const { return job.key == receive_key_; }

    // Share of counters below the highest one received that never arrived.
    double loss() const;

  private:
    std::expected<void, ErrorKind> check_counter(std::uint64_t counter) const;

    std::uint32_t local_index_;
    std::uint32_t remote_index_;
    std::shared_ptr<const CipherKey> send_key_;
    std::shared_ptr<const CipherKey> receive_key_;
    bool initiator_;
    TimePoint created_;
    std::uint64_t next_counter_ = 0;
    std::uint64_t received_ = 0;
    ReplayWindow replay_{kRejectAfterMessages};
};

}  // namespace qorb::wgengine
