#pragma once
// How the relay loop answers each failure of the send path (device to peer) and the receive
// path (peer to device): what it logs, and whether it ignores, counts, changes the state or
// ends the connection. Kept as data so the tables can be read and tested on their own.
#include <cstdint>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "wireguard/tunnel_error.hpp"

namespace qorb::daemon::tunnel {

struct LogLine {
    log::Level level;
    std::string text;
    bool operator==(const LogLine&) const = default;
};

struct FailureVerdict {
    enum class Effect {
        None,
        Count,          // add 1 to the path's failure counter
        ToHandshaking,  // Connected falls back to Handshaking; any other state stays
        Pause,          // wait one tick before the next packet
        Fatal,          // end with `error_text`
    };

    std::vector<LogLine> lines;
    Effect effect = Effect::None;
    std::string error_text;  // the Error state's text (Fatal)
    // The failure is about one packet whose origin nothing vouches for: its lines go through
    // the path's LogLimit. Such a failure never ends or degrades the connection: a wrong key
    // shows as a handshake that never completes, which the handshake monitor reports.
    bool rate_limited = false;

    bool operator==(const FailureVerdict&) const = default;
};

FailureVerdict classify_send_failure(const qorb::wireguard::TunnelError& error);
FailureVerdict classify_receive_failure(const qorb::wireguard::TunnelError& error);

}  // namespace qorb::daemon::tunnel
