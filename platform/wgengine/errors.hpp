#pragma once
#include <cstdint>
#include <string_view>

namespace qorb::wgengine {

// In the engine's order; log lines show a kind by this name.
enum class ErrorKind : std::uint8_t {
    DestinationBufferTooSmall,
    IncorrectPacketLength,
    UnexpectedPacket,
    WrongPacketType,
    WrongIndex,
    WrongKey,
    InvalidTai64nTimestamp,
    WrongTai64nTimestamp,
    InvalidMac,
    InvalidAeadTag,
    InvalidCounter,
    DuplicateCounter,
    InvalidPacket,
    NoCurrentSession,
    LockFailed,
    ConnectionExpired,
    UnderLoad,
};

std::string_view error_name(ErrorKind kind);

}  // namespace qorb::wgengine
