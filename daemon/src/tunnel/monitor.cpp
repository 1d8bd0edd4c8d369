/*
 * Watches a connection's handshake and records its completion. monitor_handshake loops while the
 * state is Handshaking: it pauses, reads the attempt count and start instant, and asks
 * judge_handshake whether to wait, retry or give up. On a retry it raises the count and restarts
 * the clock; on giving up it sets Error. on_handshake_complete moves Handshaking to Connected,
 * logs the elapsed time, clears the handshake cells and counts the handshake. Both functions test
 * the state again under its write lock, so only one of them makes the transition out of
 * Handshaking.
 */
#include "daemon/src/tunnel/monitor.hpp"

#include <asio/experimental/as_tuple.hpp>

#include "common/log.hpp"
#include "daemon/src/tunnel/backoff.hpp"
#include "daemon/src/tunnel/config.hpp"

namespace qorb::daemon::tunnel {
namespace {

constexpr std::string_view kTarget = "qorb_daemon::wireguard";
using transport::VpnState;

// Rust-style debug form of a duration: "1.5s", "250.123ms", "12µs", "7ns".
std::string duration_debug(Duration d) {
    // Picks the largest unit the value reaches and prints the remainder with trailing zeros cut.
    // For example, 1'500'000'000 ns gives whole 1 and fraction "500000000", trimmed to "5", so
    // "1.5s"; 2'000'000 ns has no fraction and gives "2ms".
    auto ns = d.count();
    auto fmt_unit = [](std::int64_t whole, std::int64_t frac, int digits, std::string_view unit) {
        if (frac == 0) return fmt::format("{}{}", whole, unit);
        std::string f = fmt::format("{:0{}}", frac, digits);
        while (!f.empty() && f.back() == '0') f.pop_back();
        return fmt::format("{}.{}{}", whole, f, unit);
    };
    if (ns >= 1'000'000'000) return fmt_unit(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return fmt_unit(ns / 1'000'000, ns % 1'000'000, 6, "ms");
    if (ns >= 1'000) return fmt_unit(ns / 1'000, ns % 1'000, 3, "µs");
    // Values below 1000, including zero and negative values, print as plain nanoseconds.
    return fmt::format("{}ns", ns);
}

}  // namespace

asio::awaitable<void> monitor_handshake(ConnectionCells cells, const wgengine::Clock& clock,
                                        MonitorPause pause) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Without an injected pause, each round waits MONITOR_PERIOD on the local timer, which lives
    // as long as this coroutine. A cancelled or failed wait returns false and ends the monitor.
    if (!pause)
        pause = [&timer]() -> asio::awaitable<bool> {
            timer.expires_after(MONITOR_PERIOD);
            auto [ec] =
                co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            co_return !ec;
        };
    for (;;) {
        // The state is tested at the top of each round, before the pause, so a monitor started in
        // any other state returns at once.
        VpnState state = cells.state->get();
        if (!state.is(VpnState::Kind::Handshaking)) {
            log::debug(kTarget, "Handshake monitoring stopped: state = {}", state.debug());
            co_return;
        }

        if (!co_await pause()) co_return;  // the runtime is going away

        std::uint32_t attempts = 0;
        // Reading the count inside the read of the start instant gives judge_handshake both values
        // as one reading.
        auto started = cells.handshake_started->read([&](const std::optional<Instant>& s) {
            attempts = cells.handshake_attempts->get();
            return s;
        });
        // With no start instant, there is nothing to judge. The loop goes round again, and the
        // state test ends it if the state has left Handshaking.
        if (!started) continue;

        auto verdict = judge_handshake(attempts, *started, clock.now());
        if (verdict.kind == HandshakeVerdict::Kind::Wait) continue;

        if (verdict.kind == HandshakeVerdict::Kind::GiveUp) {
            auto error = WireGuardError::handshake_timeout(MAX_HANDSHAKE_ATTEMPTS);
            // A handshake that completed an instant ago must not be overwritten: the state is
            // tested again under the write lock, as on_handshake_complete does.
            bool gave_up = cells.state->write([&](VpnState& s) {
                if (!s.is(VpnState::Kind::Handshaking)) return false;
                s = VpnState::error(error.text());
                return true;
            });
            if (gave_up)
                log::error(kTarget, "{}", error.text());
            else
                log::debug(kTarget, "Handshake monitoring stopped: state = {}",
                           cells.state->get().debug());
            co_return;
        }

        // The logged attempt is the one about to start: with attempts at 1 it prints "attempt 2/"
        // followed by the maximum.
        log::warn(kTarget, "Handshake timeout ({}ms), retrying - attempt {}/{}", verdict.timeout_ms,
                  attempts + 1, MAX_HANDSHAKE_ATTEMPTS);
        cells.handshake_attempts->write([](std::uint32_t& n) { ++n; });
        // The new start instant gives the next attempt its own allowance, measured from now.
        cells.handshake_started->set(clock.now());
    }
}

// The first, unlocked look returns early for any state other than Handshaking. The elapsed time is
// taken before the write, so it measures up to this call.
void on_handshake_complete(const ConnectionCells& cells, const wgengine::Clock& clock) {
    if (!cells.state->get().is(VpnState::Kind::Handshaking)) return;

    std::optional<Duration> took;
    if (auto started = cells.handshake_started->get()) took = clock.now() - *started;

    bool completed = cells.state->write([](VpnState& s) {
        if (!s.is(VpnState::Kind::Handshaking)) return false;  // changed since the first look
        s = VpnState::connected();
        return true;
    });
    if (!completed) return;

    // took is empty when no start instant was set, and then the line carries no duration.
    if (!took) {
        log::info(kTarget, "WireGuard handshake complete");
    } else {
        log::info(kTarget, "WireGuard handshake complete after {} ({} attempts)",
                  duration_debug(*took), cells.handshake_attempts->get());
    }
    // Only the caller that made the transition reaches these lines, so a repeated completion does
    // nothing and handshake_count rises once per handshake.
    cells.handshake_attempts->set(0);
    cells.handshake_started->set(std::nullopt);
    cells.stats->write([](TunnelStats& s) { ++s.handshake_count; });
}

}  // namespace qorb::daemon::tunnel
