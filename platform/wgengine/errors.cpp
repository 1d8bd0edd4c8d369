/*
 * Turns each ErrorKind into the spelling of its enumerator, for log lines; every enumerator has
 * its own case.
 */
#include "platform/wgengine/errors.hpp"

namespace qorb::wgengine {

// Returns views of string literals, so the result stays valid for as long as the program runs.
std::string_view error_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::DestinationBufferTooSmall:
            return "DestinationBufferTooSmall";
        case ErrorKind::IncorrectPacketLength:
            return "IncorrectPacketLength";
        case ErrorKind::UnexpectedPacket:
            return "UnexpectedPacket";
        case ErrorKind::WrongPacketType:
            return "WrongPacketType";
        case ErrorKind::WrongIndex:
            return "WrongIndex";
        case ErrorKind::WrongKey:
            return "WrongKey";
        case ErrorKind::InvalidTai64nTimestamp:
            return "InvalidTai64nTimestamp";
        case ErrorKind::WrongTai64nTimestamp:
            return "WrongTai64nTimestamp";
        case ErrorKind::InvalidMac:
            return "InvalidMac";
        case ErrorKind::InvalidAeadTag:
            return "InvalidAeadTag";
        case ErrorKind::InvalidCounter:
            return "InvalidCounter";
        case ErrorKind::DuplicateCounter:
            return "DuplicateCounter";
        case ErrorKind::InvalidPacket:
            return "InvalidPacket";
        case ErrorKind::NoCurrentSession:
            return "NoCurrentSession";
        case ErrorKind::LockFailed:
            return "LockFailed";
        case ErrorKind::ConnectionExpired:
            return "ConnectionExpired";
        case ErrorKind::UnderLoad:
            return "UnderLoad";
    }
    // Reached only by a value outside the enumerators, such as a byte cast to ErrorKind; the
    // switch has no default, so a new enumerator without its own case here is logged as Unknown.
    return "Unknown";
}

}  // namespace qorb::wgengine
