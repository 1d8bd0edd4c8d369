#pragma once
// Frames on the IPC socket: a 4-byte little-endian length L (not counting itself), a 4-byte
// little-endian protocol version, then one encoded IpcMessage.
//
//   | L (u32 LE) | version = 3 (u32 LE) | IpcMessage ... |
//   L = 4 + message length; a reader accepts L <= kMaxMessageSize.
//
// The length is checked as soon as its 4 bytes are buffered, so a peer announcing more than
// the limit is refused before any of the body is awaited. A length within the limit reserves
// nothing: the reader's buffer grows only with the bytes that arrive.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "transport/byte_buffer.hpp"
#include "transport/errors.hpp"
#include "transport/messages.hpp"

namespace qorb::transport {

inline constexpr std::uint32_t kProtocolVersion = 3;
inline constexpr std::uint32_t kMaxMessageSize = 1048576;
inline constexpr std::size_t kLengthFieldSize = 4;
inline constexpr std::size_t kVersionFieldSize = 4;

// Appends one frame. Nothing is checked on writing: an oversized frame is the reader's to
// refuse.
void encode_frame(const IpcMessage& message, std::vector<std::uint8_t>& out);

// The room for the next socket read into `in`, at least one byte. While the frame at the front
// is incomplete, the buffer grows to hold that frame and no more: a peer that sends all but
// the last byte of a frame costs the frame's size, not the next power of two above it.
std::span<std::uint8_t> read_room(ByteBuffer& in);

// One frame from the front of `in`: a message, std::nullopt when more bytes are needed
// (nothing consumed), or an error. Once the whole frame is buffered it is consumed whatever
// its body holds.
std::expected<std::optional<IpcMessage>, TransportError> decode_frame(ByteBuffer& in);

}  // namespace qorb::transport
