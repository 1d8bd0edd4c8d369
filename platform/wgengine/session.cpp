/*
 * Implements one transport session. seal frames and encrypts an outgoing packet under the next
 * send counter; open, or prepare and then accept, decrypts an incoming one under the replay
 * window. Keys are held through shared pointers, so a deferred CipherJob keeps its key alive after
 * the session is gone; a CipherKey wipes its bytes when it is destroyed. Counters are checked
 * before decryption and recorded only after authentication.
 */
#include "platform/wgengine/session.hpp"

#include <cstring>

#include "platform/wgengine/messages.hpp"

namespace qorb::wgengine {

CipherKey::~CipherKey() {
    wipe(bytes);
}

void CipherJob::run() {
    // The body is the padded payload followed by the tag, so n is the payload length; both
    // operations work in place.
    const std::size_t n = body.size() - kAeadTagSize;
    if (op == Op::Seal) {
        aead_seal(body, key->bytes, counter, body.first(n), {});
    } else if (op == Op::Open) {
        authentic = aead_open(body.first(n), key->bytes, counter, body, {});
    }
}

Session::Session(std::uint32_t local_index, std::uint32_t remote_index, const Key& send_key,
                 const Key& receive_key, bool initiator, TimePoint created)
    : local_index_(local_index),
      remote_index_(remote_index),
      send_key_(std::make_shared<const CipherKey>(send_key)),
      receive_key_(std::make_shared<const CipherKey>(receive_key)),
      initiator_(initiator),
      created_(created) {}

Session::~Session() = default;

bool Session::can_send(TimePoint now) const {
    // Sending stops once the session is too old or the counter reaches the message limit, while
    // receiving depends on age alone.
    return now - created_ < kRejectAfterTime && next_counter_ < kRejectAfterMessages;
}

bool Session::can_receive(TimePoint now) const {
    return now - created_ < kRejectAfterTime;
}

std::expected<std::size_t, ErrorKind> Session::seal(Bytes packet, MutableBytes dst,
                                                    CipherJob* deferred) {
    const std::size_t total = transport_size(packet.size());
    if (dst.size() < total) return std::unexpected(ErrorKind::DestinationBufferTooSmall);
    // With a padding multiple of 16, a 100-byte packet gives padded 112, and total adds the fixed
    // header and tag overhead.
    const std::size_t padded = total - kTransportOverhead;
    std::uint8_t* m = dst.data();
    store_type(m, kTypeTransport);
    store_le32(m + kTransportReceiverOffset, remote_index_);
    // The counter is consumed even when the cipher is deferred, so no two messages share a nonce.
    const std::uint64_t counter = next_counter_++;
    store_le64(m + kTransportCounterOffset, counter);
    std::uint8_t* body = m + kTransportHeaderSize;
    // The packet is copied once into the caller's buffer (unless it was read there already)
    // and sealed there in place.
    if (!packet.empty() && packet.data() != body) std::memmove(body, packet.data(), packet.size());
    // Zeros fill the gap up to the padded length; an empty packet gives padded 0, which is a
    // keep-alive.
    std::memset(body + packet.size(), 0, padded - packet.size());
    CipherJob job{CipherJob::Op::Seal, send_key_, counter, 0, {body, padded + kAeadTagSize}};
    if (deferred)
        *deferred = std::move(job);
    else
        job.run();
    return total;
}

std::expected<void, ErrorKind> Session::check_counter(std::uint64_t counter) const {
    switch (replay_.check(counter)) {
        case ReplayVerdict::Fresh:
            return {};
        case ReplayVerdict::Duplicate:
            return std::unexpected(ErrorKind::DuplicateCounter);
        case ReplayVerdict::TooOld:
        case ReplayVerdict::Rejected:
            break;
    }
    return std::unexpected(ErrorKind::InvalidCounter);
}

std::expected<void, ErrorKind> Session::prepare(MutableBytes datagram, CipherJob& job) const {
    const std::uint64_t counter = load_le64(datagram.data() + kTransportCounterOffset);
    // A stale or duplicate counter fails here, so no job is filled and no cipher pass is spent.
    if (auto ok = check_counter(counter); !ok) return ok;
    job = {CipherJob::Op::Open, receive_key_, counter, local_index_,
           datagram.subspan(kTransportHeaderSize)};
    return {};
}

std::expected<std::size_t, ErrorKind> Session::accept(const CipherJob& job) {
    if (!job.authentic) return std::unexpected(ErrorKind::InvalidAeadTag);
    // Another message with this counter may have been accepted since prepare().
    if (auto ok = check_counter(job.counter); !ok) return std::unexpected(ok.error());
    // Recording the counter only after the tag verified keeps a forged message from using up a
    // counter.
    replay_.accept(job.counter);
    ++received_;
    return job.body.size() - kAeadTagSize;
}

std::expected<std::size_t, ErrorKind> Session::open(Bytes datagram, MutableBytes dst) {
    const std::uint64_t counter = load_le64(datagram.data() + kTransportCounterOffset);
    if (auto ok = check_counter(counter); !ok) return std::unexpected(ok.error());
    const Bytes sealed = datagram.subspan(kTransportHeaderSize);
    const std::size_t size = sealed.size() - kAeadTagSize;
    if (dst.size() < size) return std::unexpected(ErrorKind::DestinationBufferTooSmall);
    if (!aead_open(dst.first(size), receive_key_->bytes, counter, sealed, {}))
        return std::unexpected(ErrorKind::InvalidAeadTag);
    replay_.accept(counter);
    ++received_;
    return size;
}

double Session::loss() const {
    if (replay_.empty()) return 0.0;
    // With highest counter 9 and 8 messages received, expected is 10 and loss is 0.2; the clamp
    // keeps the result from going negative.
    const double expected = static_cast<double>(replay_.highest()) + 1.0;
    const double missing = expected - static_cast<double>(received_);
    return missing <= 0.0 ? 0.0 : missing / expected;
}

}  // namespace qorb::wgengine
