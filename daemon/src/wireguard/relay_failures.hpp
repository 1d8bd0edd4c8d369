#pragma once
// How the relay loop answers each failure of the send path (device to peer) and the receive
// path (peer to device): what it logs, and whether it ignores, counts, changes the state or
// ends the connection. Kept as data so the tables can be read and tested on their own.
#include <cstdint>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "wireguard/tunnel_error.hpp"

namespace qorb::daemon::wireguard {

// More counted failures than this end the connection, but only when the failure just
// counted is an authentication (send) or decryption (receive) failure.
inline constexpr std::uint64_t MAX_FAILURES = 10;

struct LogLine {
    log::Level level;
    std::string text;
    bool operator==(const LogLine&) const = default;
};

struct FailureVerdict {
    enum class Effect {
        None,
        Count,          // add 1 to the path's failure counter
        CountAndLimit,  // count; past MAX_FAILURES log `limit_lines` and end with `error_text`
        ToHandshaking,  // Connected falls back to Handshaking; any other state stays
        Pause,          // wait one tick before the next packet
        Fatal,          // end with `error_text`
    };

    std::vector<LogLine> lines;
    Effect effect = Effect::None;
    std::vector<LogLine> limit_lines;  // CountAndLimit only
    std::string error_text;            // the Error state's text (CountAndLimit, Fatal)

    bool operator==(const FailureVerdict&) const = default;
};

FailureVerdict classify_send_failure(const qorb::wireguard::TunnelError& error);
FailureVerdict classify_receive_failure(const qorb::wireguard::TunnelError& error);

}  // namespace qorb::daemon::wireguard
