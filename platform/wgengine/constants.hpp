#pragma once
// Every number and label of the protocol in one place. Message sizes are built from the
// sizes of their fields so that a change to one field cannot leave a total behind.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace qorb::wgengine {

// Noise construction and the labels mixed into hashes and MAC keys.
inline constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr std::string_view kLabelMac1 = "mac1----";
inline constexpr std::string_view kLabelCookie = "cookie--";

// Primitive sizes.
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kHashSize = 32;
inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kMacSize = 16;
inline constexpr std::size_t kCookieSize = 16;
inline constexpr std::size_t kXNonceSize = 24;
inline constexpr std::size_t kTai64nSize = 12;
inline constexpr std::size_t kIndexSize = 4;
inline constexpr std::size_t kCounterSize = 8;

// Message types (first byte; the next three bytes are zero).
inline constexpr std::uint8_t kTypeInitiation = 1;
inline constexpr std::uint8_t kTypeResponse = 2;
inline constexpr std::uint8_t kTypeCookieReply = 3;
inline constexpr std::uint8_t kTypeTransport = 4;
inline constexpr std::size_t kTypeFieldSize = 4;

// Field offsets and sizes of each message.
inline constexpr std::size_t kEncryptedStaticSize = kKeySize + kAeadTagSize;
inline constexpr std::size_t kEncryptedTimestampSize = kTai64nSize + kAeadTagSize;
inline constexpr std::size_t kEncryptedNothingSize = kAeadTagSize;
inline constexpr std::size_t kEncryptedCookieSize = kCookieSize + kAeadTagSize;

inline constexpr std::size_t kInitiationSenderOffset = kTypeFieldSize;
inline constexpr std::size_t kInitiationEphemeralOffset = kInitiationSenderOffset + kIndexSize;
inline constexpr std::size_t kInitiationStaticOffset = kInitiationEphemeralOffset + kKeySize;
inline constexpr std::size_t kInitiationTimestampOffset =
    kInitiationStaticOffset + kEncryptedStaticSize;
inline constexpr std::size_t kInitiationMac1Offset =
    kInitiationTimestampOffset + kEncryptedTimestampSize;
inline constexpr std::size_t kInitiationMac2Offset = kInitiationMac1Offset + kMacSize;
inline constexpr std::size_t kInitiationSize = kInitiationMac2Offset + kMacSize;

inline constexpr std::size_t kResponseSenderOffset = kTypeFieldSize;
inline constexpr std::size_t kResponseReceiverOffset = kResponseSenderOffset + kIndexSize;
inline constexpr std::size_t kResponseEphemeralOffset = kResponseReceiverOffset + kIndexSize;
inline constexpr std::size_t kResponseEmptyOffset = kResponseEphemeralOffset + kKeySize;
inline constexpr std::size_t kResponseMac1Offset = kResponseEmptyOffset + kEncryptedNothingSize;
inline constexpr std::size_t kResponseMac2Offset = kResponseMac1Offset + kMacSize;
inline constexpr std::size_t kResponseSize = kResponseMac2Offset + kMacSize;

inline constexpr std::size_t kCookieReplyReceiverOffset = kTypeFieldSize;
inline constexpr std::size_t kCookieReplyNonceOffset = kCookieReplyReceiverOffset + kIndexSize;
inline constexpr std::size_t kCookieReplyCookieOffset = kCookieReplyNonceOffset + kXNonceSize;
inline constexpr std::size_t kCookieReplySize = kCookieReplyCookieOffset + kEncryptedCookieSize;

inline constexpr std::size_t kTransportReceiverOffset = kTypeFieldSize;
inline constexpr std::size_t kTransportCounterOffset = kTransportReceiverOffset + kIndexSize;
inline constexpr std::size_t kTransportHeaderSize = kTransportCounterOffset + kCounterSize;
inline constexpr std::size_t kTransportOverhead = kTransportHeaderSize + kAeadTagSize;
inline constexpr std::size_t kKeepaliveSize = kTransportOverhead;
inline constexpr std::size_t kPaddingMultiple = 16;

// Transport limits.
inline constexpr std::uint64_t kRekeyAfterMessages = std::uint64_t{1} << 60;
inline constexpr std::uint64_t kRejectAfterMessages =
    std::numeric_limits<std::uint64_t>::max() - (std::uint64_t{1} << 13);
inline constexpr std::size_t kReplayWindowBlocks = 64;  // of 64 bits; one block is slack
inline constexpr std::size_t kReplayWindowSize = (kReplayWindowBlocks - 1) * 64;

// Timers.
using Seconds = std::chrono::seconds;
inline constexpr Seconds kRekeyAfterTime{120};
inline constexpr Seconds kRejectAfterTime{180};
inline constexpr Seconds kRekeyAttemptTime{90};
inline constexpr Seconds kRekeyTimeout{5};
inline constexpr Seconds kKeepaliveTimeout{10};
inline constexpr Seconds kCookieRefreshTime{120};
inline constexpr std::chrono::milliseconds kRekeyTimeoutJitterMax{333};
// The timer resends an unanswered initiation until its resends exceed this limit (19 resends,
// 20 initiations in all); at the next expiry, REKEY_ATTEMPT_TIME in, the engine gives up.
inline constexpr std::uint32_t kInitiationRetransmitLimit = kRekeyAttemptTime / kRekeyTimeout;
// The initiator renews a session it still receives on before the peer must drop it.
inline constexpr Seconds kRekeyOnReceiveAfter =
    kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;
inline constexpr Seconds kZeroKeysAfter = kRejectAfterTime * 3;

// Load: more handshake messages than this within one second and a responder asks for cookies.
inline constexpr std::uint32_t kUnderLoadHandshakesPerSecond = 16;
inline constexpr Seconds kUnderLoadHold{1};

}  // namespace qorb::wgengine
