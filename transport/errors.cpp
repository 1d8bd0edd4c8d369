/*
 * Builds the display text of the transport's two error kinds, putting each kind's name before its
 * own text or numbers.
 */
#include "transport/errors.hpp"

#include <fmt/format.h>

namespace qorb::transport {

std::string ProtocolError::message() const {
    switch (kind_) {
        case Kind::Serialization:
            return fmt::format("Serialization error: {}", text_);
        case Kind::Deserialization:
            return fmt::format("Deserialization error: {}", text_);
        case Kind::Io:
            return fmt::format("I/O error: {}", text_);
        case Kind::VersionMismatch:
            return fmt::format("Version mismatch: expected {}, received {}", expected_, received_);
        case Kind::MessageTooLarge:
            return fmt::format("Message too large: {} bytes", size_);
        case Kind::InvalidMessageFormat:
            return "Invalid message format";
    }
    // Reached only for a kind outside the enumerators.
    return "Invalid message format";
}

std::string TransportError::message() const {
    switch (kind_) {
        case Kind::Io:
            return fmt::format("I/O error: {}", text_);
        case Kind::Protocol:
            // When built from a ProtocolError, the text already holds that error's whole message,
            // so the prefixes stack, e.g. "Protocol error: Version mismatch: expected 3, received
            // 2".
            return fmt::format("Protocol error: {}", text_);
        case Kind::ConnectionLost:
            return "Connection lost";
        case Kind::Timeout:
            return "Timeout";
    }
    return "Timeout";
}

}  // namespace qorb::transport
