#pragma once
// Batched datagram I/O on one non-blocking UDP socket, with what the system offers to move
// many datagrams per call: on Linux sendmmsg/recvmmsg, UDP GSO (a run of equal-size datagrams
// handed to the kernel as one) and UDP GRO (datagrams of one sender received as one); on macOS
// one datagram per call. Each offload the kernel refuses is switched off for the socket and the
// datagrams go the plain way instead.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <system_error>

namespace qorb::wireguard {

struct ReceivedDatagram {
    std::span<std::uint8_t> data;       // in the DatagramIo's own buffer
    std::array<std::uint8_t, 16> from;  // the sender's IP address (4 or 16 bytes used)
    std::uint8_t from_size = 0;
    std::array<std::uint8_t, 28> address;  // the sender's socket address, as the system gives it
    std::uint8_t address_size = 0;

    std::span<const std::uint8_t> sender() const { return {from.data(), from_size}; }
};

class DatagramIo {
  public:
    // Datagrams one send() call takes at most.
    static constexpr std::size_t MAX_SEND = 64;

    // Takes the socket as it is (not owned); turns on receive coalescing where there is one.
    explicit DatagramIo(int fd);
    ~DatagramIo();
    DatagramIo(DatagramIo&&) noexcept;
    DatagramIo& operator=(DatagramIo&&) noexcept;

    struct Sent {
        std::size_t count = 0;  // datagrams that went out, from the first on
        std::error_code error;  // why the next one did not (would_block: the socket is full)
    };
    // Sends in order to `to` (a sockaddr of `to_size` bytes) until all went out, the socket is
    // full or a datagram fails.
    Sent send(std::span<const std::span<const std::uint8_t>> datagrams, const void* to,
              std::size_t to_size);

    // The datagrams queued on the socket, as many as one call takes; would_block when none is.
    // The views stay valid until the next receive().
    std::expected<std::span<const ReceivedDatagram>, std::error_code> receive();

    bool sends_coalesced() const;
    bool receives_coalesced() const;

  private:
    struct State;  // the system's message headers and buffers
    int fd_;
    std::unique_ptr<State> state_;
};

}  // namespace qorb::wireguard
