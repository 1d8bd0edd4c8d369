#pragma once
// The byte form of every IPC value (messages.hpp) in the compact encoding (codec.hpp).
// encode() appends; decode() reads from the reader's position and stops at the first broken
// rule, leaving `out` unspecified.
#include <cstdint>
#include <span>
#include <vector>

#include "transport/codec.hpp"
#include "transport/messages.hpp"

namespace qorb::transport {

// Every value with a byte form callers can reach on its own.
#define QORB_WIRE_VALUES(X) \
    X(IpAddr)               \
    X(SocketAddr)           \
    X(DnsFilters)           \
    X(VpnConfig)            \
    X(VpnState)             \
    X(ConnectionStatus)     \
    X(LogEntry)             \
    X(StateSnapshot)        \
    X(Command)              \
    X(ResponseData)         \
    X(Response)             \
    X(IpcMessage)

#define QORB_DECLARE_CODEC(T)               \
    void encode(Writer& w, const T& value); \
    CodecResult<> decode(Reader& r, T& out);
QORB_WIRE_VALUES(QORB_DECLARE_CODEC)
#undef QORB_DECLARE_CODEC

// Whole values, for callers that hold no writer or reader. Bytes after the value are ignored.
template <class T>
std::vector<std::uint8_t> encode_value(const T& value) {
    std::vector<std::uint8_t> out;
    Writer w(out);
    encode(w, value);
    return out;
}

template <class T>
CodecResult<T> decode_value(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    T out{};
    if (auto ok = decode(r, out); !ok) return std::unexpected(ok.error());
    return out;
}

}  // namespace qorb::transport
