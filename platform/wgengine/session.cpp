#include "platform/wgengine/session.hpp"

#include <cstring>

#include "platform/wgengine/messages.hpp"

namespace qorb::wgengine {

Session::Session(std::uint32_t local_index, std::uint32_t remote_index, const Key& send_key,
                 const Key& receive_key, bool initiator, TimePoint created)
    : local_index_(local_index),
      remote_index_(remote_index),
      send_key_(send_key),
      receive_key_(receive_key),
      initiator_(initiator),
      created_(created) {}

Session::~Session() {
    wipe(send_key_);
    wipe(receive_key_);
}

bool Session::can_send(TimePoint now) const {
    return now - created_ < kRejectAfterTime && next_counter_ < kRejectAfterMessages;
}

bool Session::can_receive(TimePoint now) const {
    return now - created_ < kRejectAfterTime;
}

std::expected<std::size_t, ErrorKind> Session::seal(Bytes packet, MutableBytes dst) {
    const std::size_t total = transport_size(packet.size());
    if (dst.size() < total) return std::unexpected(ErrorKind::DestinationBufferTooSmall);
    const std::size_t padded = total - kTransportOverhead;
    std::uint8_t* m = dst.data();
    store_type(m, kTypeTransport);
    store_le32(m + kTransportReceiverOffset, remote_index_);
    const std::uint64_t counter = next_counter_++;
    store_le64(m + kTransportCounterOffset, counter);
    std::uint8_t* body = m + kTransportHeaderSize;
    // The packet is copied once into the caller's buffer and sealed there in place.
    if (!packet.empty()) std::memmove(body, packet.data(), packet.size());
    std::memset(body + packet.size(), 0, padded - packet.size());
    aead_seal({body, padded + kAeadTagSize}, send_key_, counter, {body, padded}, {});
    return total;
}

std::expected<std::size_t, ErrorKind> Session::open(Bytes datagram, MutableBytes dst) {
    const std::uint64_t counter = load_le64(datagram.data() + kTransportCounterOffset);
    if (counter >= kRejectAfterMessages) return std::unexpected(ErrorKind::InvalidCounter);
    const Bytes sealed = datagram.subspan(kTransportHeaderSize);
    const std::size_t size = sealed.size() - kAeadTagSize;
    if (dst.size() < size) return std::unexpected(ErrorKind::DestinationBufferTooSmall);
    if (!aead_open(dst.first(size), receive_key_, counter, sealed, {}))
        return std::unexpected(ErrorKind::InvalidAeadTag);
    switch (replay_.accept(counter)) {
        case ReplayVerdict::Fresh:
            break;
        case ReplayVerdict::Duplicate:
            return std::unexpected(ErrorKind::DuplicateCounter);
        case ReplayVerdict::TooOld:
        case ReplayVerdict::Rejected:
            return std::unexpected(ErrorKind::InvalidCounter);
    }
    ++received_;
    return size;
}

double Session::loss() const {
    if (replay_.empty()) return 0.0;
    const double expected = static_cast<double>(replay_.highest()) + 1.0;
    const double missing = expected - static_cast<double>(received_);
    return missing <= 0.0 ? 0.0 : missing / expected;
}

}  // namespace qorb::wgengine
