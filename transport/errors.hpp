#pragma once
// The two error kinds of the transport. `ProtocolError` is what the codec finds wrong with a
// frame; users of a connection only ever see a `TransportError`, which carries a protocol
// error's display text inside its Protocol kind.
#include <cstdint>
#include <string>

namespace qorb::transport {

class ProtocolError {
  public:
    enum class Kind : std::uint8_t {
        Serialization,
        Deserialization,
        Io,
        VersionMismatch,
        MessageTooLarge,
        InvalidMessageFormat,
    };

    static ProtocolError serialization(std::string text) {
        return {Kind::Serialization, std::move(text)};
    }
    static ProtocolError deserialization(std::string text) {
        return {Kind::Deserialization, std::move(text)};
    }
    static ProtocolError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static ProtocolError version_mismatch(std::uint32_t expected, std::uint32_t received) {
        ProtocolError e{Kind::VersionMismatch, {}};
        e.expected_ = expected;
        e.received_ = received;
        return e;
    }
    static ProtocolError message_too_large(std::uint64_t size) {
        ProtocolError e{Kind::MessageTooLarge, {}};
        e.size_ = size;
        return e;
    }
    static ProtocolError invalid_message_format() { return {Kind::InvalidMessageFormat, {}}; }

    Kind kind() const { return kind_; }
    // "Deserialization error: ...", "Version mismatch: expected 3, received 2", ...
    std::string message() const;

    bool operator==(const ProtocolError&) const = default;

  private:
    ProtocolError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
    std::uint32_t expected_ = 0;
    std::uint32_t received_ = 0;
    std::uint64_t size_ = 0;
};

class TransportError {
  public:
    enum class Kind : std::uint8_t { Io, Protocol, ConnectionLost, Timeout };

    static TransportError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static TransportError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
    static TransportError protocol(const ProtocolError& e) { return {Kind::Protocol, e.message()}; }
    static TransportError connection_lost() { return {Kind::ConnectionLost, {}}; }
    static TransportError timeout() { return {Kind::Timeout, {}}; }

    Kind kind() const { return kind_; }
    // The text inside the kind (the system's text for Io, the protocol text for Protocol).
    const std::string& detail() const { return text_; }
    // "I/O error: ...", "Protocol error: ...", "Connection lost", "Timeout".
    std::string message() const;

    bool operator==(const TransportError&) const = default;

  private:
    TransportError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

}  // namespace qorb::transport
