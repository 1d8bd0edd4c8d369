// GetStatus: the tunnel's state and statistics turned into the status record.
#include "daemon/src/handler.hpp"

namespace qorb::daemon {

using transport::Response;

namespace {

// Truncates toward zero, so 2.9e9 ns gives 2. Zero or negative durations give 0, so a clock
// stepping back can never turn into a huge unsigned value.
std::uint64_t whole_seconds(std::chrono::nanoseconds d) {
    return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count() / 1'000'000'000);
}

// Clamps at 0 instead of wrapping around when b exceeds a.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}

}  // namespace

// Both clocks are passed in, so the result depends only on its arguments. Wall-clock times are
// found by subtracting monotonic ages from the current Unix time. Example: connected 90.5 s ago at
// Unix time 1000 gives duration 90 and connected_at 910.
transport::ConnectionStatus build_status(const StatusInputs& in,
                                         std::chrono::system_clock::time_point wall_now,
                                         Instant mono_now) {
    transport::ConnectionStatus status;
    // When no state is known, the status reports disconnected.
    status.state = in.state.value_or(transport::VpnState::disconnected());
    if (status.state.is(transport::VpnState::Kind::Error)) status.error = status.state.error_text();
    if (in.endpoint) {
        // An endpoint that does not parse leaves the field unset; it does not fail the status.
        if (auto addr = common::SocketAddr::parse(*in.endpoint)) status.endpoint = *addr;
    }

    std::optional<std::uint64_t> unix_now;
    // A wall clock before the epoch leaves unix_now empty. Then connected_at and last_handshake
    // stay unset, while the durations are still filled in.
    if (auto since_epoch = wall_now.time_since_epoch(); since_epoch.count() >= 0)
        unix_now = whole_seconds(since_epoch);

    // Without stats or a connection start time, only the state, the error and the endpoint are
    // filled in.
    if (!in.stats || !in.stats->connected_at) return status;
    const SessionStats& s = *in.stats;
    // A start time later than now counts as zero elapsed.
    auto elapsed = *s.connected_at > mono_now
                       ? std::chrono::nanoseconds::zero()
                       : std::chrono::nanoseconds(mono_now - *s.connected_at);
    std::uint64_t duration = whole_seconds(elapsed);

    if (unix_now) status.connected_at = saturating_sub(*unix_now, duration);
    if (s.since_last_handshake) {
        std::uint64_t since = whole_seconds(*s.since_last_handshake);
        if (unix_now) status.last_handshake = saturating_sub(*unix_now, since);
        status.time_since_last_handshake_secs = since;
    }
    status.tx_bytes = s.tx_bytes;
    status.rx_bytes = s.rx_bytes;
    status.tx_bandwidth = s.tx_rate;
    status.rx_bandwidth = s.rx_rate;
    status.handshake_count = s.handshake_count;
    if (s.rtt) {
        // A negative RTT counts as 0. Seconds and milliseconds are truncated separately and then
        // combined: 1.2345 s gives 1 * 1000 + 234 = 1234 ms.
        auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(s.rtt->count(), 0));
        // Wraps like the 32-bit arithmetic the field has always been computed in.
        auto secs = static_cast<std::uint32_t>(ns / 1'000'000'000);
        auto millis = static_cast<std::uint32_t>((ns % 1'000'000'000) / 1'000'000);
        status.estimated_rtt_ms = static_cast<std::uint32_t>(secs * 1000u + millis);
    }
    status.packet_loss_ratio = static_cast<double>(s.packet_loss);
    status.connection_duration_secs = duration;
    return status;
}

// Collects the state, the configured endpoint and the stats in three separate awaits, then stamps
// them with the current wall and monotonic times.
asio::awaitable<Response> CommandHandler::status() {
    StatusInputs in;
    in.state = co_await vpn_.connection_state();
    if (std::optional<tunnel::TunnelConfig> config = co_await vpn_.get_config())
        in.endpoint = config->endpoint;
    in.stats = co_await vpn_.connection_stats();
    transport::ConnectionStatus status =
        build_status(in, std::chrono::system_clock::now(), std::chrono::steady_clock::now());
    co_return Response::success(transport::data::Status{std::move(status)});
}

}  // namespace qorb::daemon
