#include "transport/frame.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "transport/message_codec.hpp"

namespace qorb::transport {
namespace {

void put_u32_le(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_u32_le(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

void encode_frame(const IpcMessage& message, std::vector<std::uint8_t>& out) {
    // The body is written in place behind a placeholder length, which is patched once the
    // message's size is known: one buffer, no copy.
    const std::size_t start = out.size();
    out.resize(start + kLengthFieldSize + kVersionFieldSize);
    put_u32_le(out.data() + start + kLengthFieldSize, kProtocolVersion);
    Writer w(out);
    encode(w, message);
    const auto length = static_cast<std::uint32_t>(out.size() - start - kLengthFieldSize);
    put_u32_le(out.data() + start, length);
}

std::span<std::uint8_t> read_room(ByteBuffer& in) {
    if (in.size() < kLengthFieldSize) return in.prepare(1);
    const std::size_t length = std::min(get_u32_le(in.readable().data()), kMaxMessageSize);
    const std::size_t frame_size = kLengthFieldSize + length;
    if (in.size() >= frame_size) return in.prepare(1);
    return in.prepare(1, frame_size - in.size());
}

std::expected<std::optional<IpcMessage>, TransportError> decode_frame(ByteBuffer& in) {
    if (in.size() < kLengthFieldSize) return std::nullopt;
    const std::uint32_t length = get_u32_le(in.readable().data());
    if (length > kMaxMessageSize)
        return std::unexpected(TransportError::protocol(fmt::format(
            "Message size {} exceeds maximum allowed size {}", length, kMaxMessageSize)));
    const std::size_t frame_size = kLengthFieldSize + length;
    // The announced length reserves nothing: the buffer grows with the bytes that actually
    // arrive, so a client that only announces a large frame costs no more than it sent.
    if (in.size() < frame_size) return std::nullopt;

    // From here on the frame leaves the buffer whatever its body holds.
    auto body = in.readable().subspan(kLengthFieldSize, length);
    struct ConsumeOnExit {
        ByteBuffer& buffer;
        std::size_t n;
        ~ConsumeOnExit() { buffer.consume(n); }
    } consume{in, frame_size};

    if (body.size() < kVersionFieldSize)
        return std::unexpected(TransportError::protocol(ProtocolError::invalid_message_format()));
    const std::uint32_t version = get_u32_le(body.data());
    if (version != kProtocolVersion)
        return std::unexpected(
            TransportError::protocol(ProtocolError::version_mismatch(kProtocolVersion, version)));
    Reader r(body.subspan(kVersionFieldSize));
    IpcMessage message;
    if (auto ok = decode(r, message); !ok) {
        if (ok.error() == CodecError::TooCostly)
            return std::unexpected(
                TransportError::protocol(ProtocolError::message_too_large(length)));
        return std::unexpected(TransportError::protocol(
            ProtocolError::deserialization(std::string(codec_error_text(ok.error())))));
    }
    return message;
}

}  // namespace qorb::transport
