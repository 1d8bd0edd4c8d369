/*
 * Checks the first four bytes of a datagram and its length before any parsing: a known type byte
 * followed by three zero bytes, an exact size for handshake and cookie messages, and a lower bound
 * for transport.
 */
#include "platform/wgengine/messages.hpp"

namespace qorb::wgengine {

std::expected<std::uint8_t, ErrorKind> classify_datagram(Bytes d) {
    if (d.size() < kTypeFieldSize) return std::unexpected(ErrorKind::IncorrectPacketLength);
    if (d[1] != 0 || d[2] != 0 || d[3] != 0) return std::unexpected(ErrorKind::WrongPacketType);
    const std::uint8_t type = d[0];
    bool length_ok = false;
    switch (type) {
        case kTypeInitiation:
            length_ok = d.size() == kInitiationSize;
            break;
        case kTypeResponse:
            length_ok = d.size() == kResponseSize;
            break;
        case kTypeCookieReply:
            length_ok = d.size() == kCookieReplySize;
            break;
        case kTypeTransport:
            // Transport messages grow with the padded packet, so only a minimum holds; a
            // keep-alive is the smallest.
            length_ok = d.size() >= kKeepaliveSize;
            break;
        default:
            return std::unexpected(ErrorKind::WrongPacketType);
    }
    if (!length_ok) return std::unexpected(ErrorKind::IncorrectPacketLength);
    return type;
}

}  // namespace qorb::wgengine
