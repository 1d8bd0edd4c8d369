#pragma once
// The protocol's timers as deadlines on the engine's clock. Each "on_" function is named after
// the event it follows and says when to call it; the engine's update_timers() compares the
// deadlines with the clock and runs the matching expiry handler. Nothing here sends.
#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/wgengine/clock.hpp"
#include "platform/wgengine/constants.hpp"

namespace qorb::wgengine {

struct Timers {
    std::optional<TimePoint> retransmit_handshake;  // initiation sent, no response yet
    std::optional<TimePoint> send_keepalive;        // data received, nothing sent back yet
    std::optional<TimePoint> new_handshake;         // data sent, nothing received back yet
    std::optional<TimePoint> zero_key_material;     // last session derived
    std::optional<TimePoint> persistent_keepalive;  // last authenticated packet either way
    std::uint32_t initiation_retransmits = 0;       // of the current handshake, by the timer
    std::chrono::seconds persistent_interval{0};    // 0: off

    // Call after sending a transport message that carries data (not a keep-alive).
    void on_data_sent(TimePoint now) {
        if (!new_handshake) new_handshake = now + kKeepaliveTimeout + kRekeyTimeout;
    }
    // Call after receiving a transport message that carries data.
    void on_data_received(TimePoint now) {
        if (!send_keepalive) send_keepalive = now + kKeepaliveTimeout;
    }
    // Call after sending any authenticated message (transport or handshake).
    void on_any_authenticated_packet_sent() { send_keepalive.reset(); }
    // Call after receiving any authenticated message (transport or handshake).
    void on_any_authenticated_packet_received() { new_handshake.reset(); }
    // Call after sending or receiving any authenticated message.
    void on_any_authenticated_packet_traversal(TimePoint now) {
        if (persistent_interval.count() > 0) persistent_keepalive = now + persistent_interval;
    }
    // Call after sending a handshake initiation (first send and retransmissions). `jitter`
    // spreads retransmissions of peers that started together.
    void on_handshake_initiated(TimePoint now, std::chrono::milliseconds jitter) {
        retransmit_handshake = now + kRekeyTimeout + jitter;
    }
    // Call after a handshake completed: the initiator consumed the response, or the responder
    // received the first transport message of the new session.
    void on_handshake_complete() {
        retransmit_handshake.reset();
        initiation_retransmits = 0;
    }
    // Call after a new session's keys were derived (either role).
    void on_session_derived(TimePoint now) { zero_key_material = now + kZeroKeysAfter; }

    static bool due(const std::optional<TimePoint>& deadline, TimePoint now) {
        return deadline && now >= *deadline;
    }
};

}  // namespace qorb::wgengine
