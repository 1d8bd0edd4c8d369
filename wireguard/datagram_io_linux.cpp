// Linux: sendmmsg/recvmmsg, with UDP GSO on the way out and UDP GRO on the way in. A run of
// equal-size datagrams (the last one may be shorter) goes out as one message the kernel cuts
// at the size given with UDP_SEGMENT; received datagrams of one sender may arrive as one
// buffer whose segment size comes with UDP_GRO.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "wireguard/datagram_io.hpp"

namespace qorb::wireguard {
namespace {

// The kernel takes at most this many segments in one GSO message, and a message stays within
// what one UDP datagram could carry.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxCoalesced = 65000;
// Messages per receive call; each holds one datagram, or with GRO many of one sender.
constexpr std::size_t kReceiveMessages = 16;
// Each message gets its own slot of kReceiveSlot bytes; 16 slots come to 1 MiB.
constexpr std::size_t kReceiveSlot = 65536;

std::error_code errno_code(int e) {
    return {e, std::system_category()};
}

// What a kernel without (or refusing) the offload answers to it.
bool offload_refused(int e) {
    return e == EIO || e == EINVAL || e == ENOPROTOOPT || e == EOPNOTSUPP;
}

using SegmentControl = std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))>;
using GroControl = std::array<std::uint8_t, CMSG_SPACE(sizeof(int))>;

}  // namespace

// gso starts on and is switched off at the first refusal, while gro holds whether the
// constructor's setsockopt succeeded. Send arrays are indexed by message; segments[m] counts the
// datagrams in message m, which turns sendmmsg's message count into a datagram count.
struct DatagramIo::State {
    bool gso = true;
    bool gro = false;
    // send
    std::array<iovec, MAX_SEND> send_iov{};
    std::array<mmsghdr, MAX_SEND> send_msgs{};
    std::array<std::size_t, MAX_SEND> segments{};
    alignas(cmsghdr) std::array<SegmentControl, MAX_SEND> send_control{};
    // receive
    std::vector<std::uint8_t> slots = std::vector<std::uint8_t>(kReceiveMessages * kReceiveSlot);
    std::array<iovec, kReceiveMessages> receive_iov{};
    std::array<mmsghdr, kReceiveMessages> receive_msgs{};
    std::array<sockaddr_storage, kReceiveMessages> senders{};
    alignas(cmsghdr) std::array<GroControl, kReceiveMessages> receive_control{};
    // Holds each message split into up to kMaxSegments datagrams: 16 × 64 = 1024 entries.
    std::vector<ReceivedDatagram> received =
        std::vector<ReceivedDatagram>(kReceiveMessages * kMaxSegments);
};

DatagramIo::DatagramIo(int fd) : fd_(fd), state_(std::make_unique<State>()) {
    int on = 1;
    // If setsockopt fails, GRO stays off and receive() offers no control buffer.
    state_->gro = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

DatagramIo::~DatagramIo() = default;
DatagramIo::DatagramIo(DatagramIo&&) noexcept = default;
DatagramIo& DatagramIo::operator=(DatagramIo&&) noexcept = default;

bool DatagramIo::sends_coalesced() const {
    return state_->gso;
}
bool DatagramIo::receives_coalesced() const {
    return state_->gro;
}

DatagramIo::Sent DatagramIo::send(std::span<const std::span<const std::uint8_t>> datagrams,
                                  const void* to, std::size_t to_size) {
    auto& s = *state_;
    // Datagrams beyond MAX_SEND are left out of this call and show up as unsent in the returned
    // count.
    const std::size_t n = std::min(datagrams.size(), MAX_SEND);
    for (std::size_t i = 0; i < n; ++i)
        s.send_iov[i] = {const_cast<std::uint8_t*>(datagrams[i].data()), datagrams[i].size()};
    for (;;) {
        std::size_t messages = 0;
        // Rebuilt on each retry, so switching GSO off regroups the same datagrams one per message.
        // With GSO, a run of equal sizes within kMaxSegments and kMaxCoalesced, optionally ended
        // by one shorter datagram, becomes one message. For example, sizes 1400, 1400, 1400, 900,
        // 1400 give one message of four (4100 bytes, segment 1400) and one of one.
        for (std::size_t i = 0; i < n; ++messages) {
            const std::size_t size = datagrams[i].size();
            std::size_t j = i + 1, total = size;
            if (s.gso) {
                while (j < n && j - i < kMaxSegments && datagrams[j].size() == size &&
                       total + size <= kMaxCoalesced)
                    total += datagrams[j++].size();
                // A shorter datagram may end the run.
                if (j < n && j - i < kMaxSegments && datagrams[j].size() < size &&
                    total + datagrams[j].size() <= kMaxCoalesced)
                    total += datagrams[j++].size();
            }
            auto& h = s.send_msgs[messages].msg_hdr;
            h = {};
            h.msg_name = const_cast<void*>(to);
            h.msg_namelen = static_cast<socklen_t>(to_size);
            h.msg_iov = &s.send_iov[i];
            h.msg_iovlen = j - i;
            // Only a message of more than one datagram carries UDP_SEGMENT; a lone datagram goes
            // out plain even with GSO on.
            if (j - i > 1) {
                auto& control = s.send_control[messages];
                h.msg_control = control.data();
                h.msg_controllen = control.size();
                cmsghdr* c = CMSG_FIRSTHDR(&h);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                const auto segment = static_cast<std::uint16_t>(size);
                std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
            }
            s.segments[messages] = j - i;
            i = j;
        }
        const int sent =
            ::sendmmsg(fd_, s.send_msgs.data(), static_cast<unsigned>(messages), MSG_DONTWAIT);
        // Only whole messages count, so after a partial send the caller resumes at result.count.
        if (sent > 0) {
            Sent result;
            for (int m = 0; m < sent; ++m) result.count += s.segments[m];
            return result;
        }
        // Zero messages sent is treated as a full socket.
        const int e = sent == 0 ? EAGAIN : errno;
        if (e == EINTR) continue;
        // Only a coalesced first message can be blamed on GSO. GSO is then switched off for the
        // socket, and the loop regroups and retries.
        if (s.segments[0] > 1 && offload_refused(e)) {
            s.gso = false;
            continue;
        }
        return {0, errno_code(e)};
    }
}

// Every header is rearmed on each call because recvmmsg overwrites msg_namelen, msg_controllen and
// msg_len.
std::expected<std::span<const ReceivedDatagram>, std::error_code> DatagramIo::receive() {
    auto& s = *state_;
    for (std::size_t k = 0; k < kReceiveMessages; ++k) {
        s.receive_iov[k] = {s.slots.data() + k * kReceiveSlot, kReceiveSlot};
        auto& h = s.receive_msgs[k].msg_hdr;
        h = {};
        h.msg_name = &s.senders[k];
        h.msg_namelen = sizeof(sockaddr_storage);
        h.msg_iov = &s.receive_iov[k];
        h.msg_iovlen = 1;
        if (s.gro) {
            h.msg_control = s.receive_control[k].data();
            h.msg_controllen = s.receive_control[k].size();
        }
        s.receive_msgs[k].msg_len = 0;
    }
    int got;
    do {
        got = ::recvmmsg(fd_, s.receive_msgs.data(), kReceiveMessages, MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(errno_code(errno));
    if (got == 0) return std::unexpected(errno_code(EAGAIN));

    std::size_t count = 0;
    for (std::size_t k = 0; k < static_cast<std::size_t>(got); ++k) {
        auto& h = s.receive_msgs[k].msg_hdr;
        const std::size_t size = s.receive_msgs[k].msg_len;
        std::size_t segment = size;
        // Without GRO no control buffer was given, so no header is found and the whole message
        // counts as one datagram.
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c))
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                int gro_size = 0;
                std::memcpy(&gro_size, CMSG_DATA(c), sizeof gro_size);
                if (gro_size > 0) segment = static_cast<std::size_t>(gro_size);
            }
        ReceivedDatagram from{};
        const auto& sender = s.senders[k];
        from.address_size =
            static_cast<std::uint8_t>(std::min<std::size_t>(h.msg_namelen, from.address.size()));
        std::memcpy(from.address.data(), &sender, from.address_size);
        // Any family other than AF_INET is read as IPv6.
        if (sender.ss_family == AF_INET) {
            std::memcpy(from.from.data(), &reinterpret_cast<const sockaddr_in&>(sender).sin_addr,
                        4);
            from.from_size = 4;
        } else {
            std::memcpy(from.from.data(), &reinterpret_cast<const sockaddr_in6&>(sender).sin6_addr,
                        16);
            from.from_size = 16;
        }
        std::uint8_t* base = s.slots.data() + k * kReceiveSlot;
        // An empty datagram is one datagram too.
        std::size_t offset = 0;
        // Cuts a coalesced buffer into views of one segment each, the last possibly shorter. For
        // example, 3500 bytes with segment 1400 give 1400, 1400 and 700. An empty message still
        // yields one zero-length view, and the loop stops when received is full.
        do {
            from.data = {base + offset, std::min(segment, size - offset)};
            s.received[count++] = from;
            offset += from.data.size();
        } while (offset < size && count < s.received.size());
    }
    return std::span<const ReceivedDatagram>(s.received.data(), count);
}

}  // namespace qorb::wireguard
