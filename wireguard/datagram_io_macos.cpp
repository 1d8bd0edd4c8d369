// macOS: no batch calls nor UDP offloads; one datagram per sendto/recvfrom, as many calls as
// the socket takes without blocking.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "wireguard/datagram_io.hpp"

namespace qorb::wireguard {
namespace {

// Each receive call reads at most 32 datagrams, and each gets its own 64 KiB slot so that any UDP
// payload fits: 32 × 65536 gives a 2 MiB buffer.
constexpr std::size_t kReceiveDatagrams = 32;
constexpr std::size_t kReceiveSlot = 65536;

std::error_code errno_code(int e) {
    return {e, std::system_category()};
}

}  // namespace

// Buffers reused by every receive call; the span that receive returns points into received and
// slots, so its contents are overwritten by the next receive.
struct DatagramIo::State {
    std::vector<std::uint8_t> slots = std::vector<std::uint8_t>(kReceiveDatagrams * kReceiveSlot);
    std::array<ReceivedDatagram, kReceiveDatagrams> received{};
};

// State lives on the heap, so a move hands over the pointer and the buffers keep their addresses.
DatagramIo::DatagramIo(int fd) : fd_(fd), state_(std::make_unique<State>()) {}
DatagramIo::~DatagramIo() = default;
DatagramIo::DatagramIo(DatagramIo&&) noexcept = default;
DatagramIo& DatagramIo::operator=(DatagramIo&&) noexcept = default;

// Neither direction batches or coalesces here: each datagram is its own sendto or recvfrom.
bool DatagramIo::sends_coalesced() const {
    return false;
}
bool DatagramIo::receives_coalesced() const {
    return false;
}

// Sends at most MAX_SEND datagrams, in order, all to the same address, and stops at the first
// failure.
DatagramIo::Sent DatagramIo::send(std::span<const std::span<const std::uint8_t>> datagrams,
                                  const void* to, std::size_t to_size) {
    Sent result;
    for (const auto& d : datagrams.first(std::min(datagrams.size(), MAX_SEND))) {
        ssize_t n;
        do {
            n = ::sendto(fd_, d.data(), d.size(), MSG_DONTWAIT, static_cast<const sockaddr*>(to),
                         static_cast<socklen_t>(to_size));
        } while (n < 0 && errno == EINTR);
        // With MSG_DONTWAIT a full socket buffer shows up here as EAGAIN instead of blocking. For
        // example, if the third of five sends fails, count is 2, error is set and the last two are
        // not tried.
        if (n < 0) {
            result.error = errno_code(errno);
            break;
        }
        ++result.count;
    }
    return result;
}

// Reads without blocking until 32 datagrams are in or the socket is empty; EINTR is retried.
std::expected<std::span<const ReceivedDatagram>, std::error_code> DatagramIo::receive() {
    auto& s = *state_;
    std::size_t count = 0;
    for (; count < kReceiveDatagrams; ++count) {
        sockaddr_storage sender{};
        socklen_t sender_size = sizeof sender;
        std::uint8_t* slot = s.slots.data() + count * kReceiveSlot;
        ssize_t n;
        do {
            n = ::recvfrom(fd_, slot, kReceiveSlot, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&sender), &sender_size);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            // EAGAIN ends the batch only after at least one datagram, so an empty socket gives an
            // error and never an empty span; any other error is returned even when earlier
            // datagrams were read in this call.
            if (count > 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            return std::unexpected(errno_code(errno));
        }
        auto& d = s.received[count];
        d.data = {slot, static_cast<std::size_t>(n)};
        // address keeps the raw sender sockaddr, cut to the room in address; from keeps only the
        // IP bytes, 4 for AF_INET and 16 for any other family.
        d.address_size =
            static_cast<std::uint8_t>(std::min<std::size_t>(sender_size, d.address.size()));
        std::memcpy(d.address.data(), &sender, d.address_size);
        if (sender.ss_family == AF_INET) {
            std::memcpy(d.from.data(), &reinterpret_cast<sockaddr_in&>(sender).sin_addr, 4);
            d.from_size = 4;
        } else {
            std::memcpy(d.from.data(), &reinterpret_cast<sockaddr_in6&>(sender).sin6_addr, 16);
            d.from_size = 16;
        }
    }
    return std::span<const ReceivedDatagram>(s.received.data(), count);
}

}  // namespace qorb::wireguard
