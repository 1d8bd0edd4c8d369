#include "daemon/src/tunnel/relay.hpp"

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "daemon/src/tunnel/config.hpp"
#include "daemon/src/tunnel/monitor.hpp"
#include "daemon/src/tunnel/relay_failures.hpp"
#include "daemon/src/tunnel/teardown.hpp"
#include "runtime/runtime.hpp"

namespace qorb::daemon::tunnel {
namespace {

constexpr std::string_view kTarget = "qorb_daemon::wireguard";
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
using qorb::wireguard::PACKET_BUFFER_SIZE;
using qorb::wireguard::TunnelError;
using transport::VpnState;
using Effect = FailureVerdict::Effect;
using log::LogLimit;

// Loop-local state shared by the three coroutines (all on one strand).
struct Relay {
    RelayParts& p;
    const wgengine::Clock& clock;
    bool done = false;  // set by whichever coroutine ends the loop; the others then stop quietly
    std::array<std::uint8_t, PACKET_BUFFER_SIZE> read_buffer{};
    LogLimit send_lines;     // send-path failures about single packets
    LogLimit receive_lines;  // receive-path failures about single datagrams
};

// Reads and sends complete without suspending while data and room are at hand; a coroutine
// that has not suspended for this many packets lets the other two have the strand. A burst
// fills one send batch, so that a large segment read from the device goes out in one flush.
constexpr unsigned kBurst = qorb::wireguard::AsyncTunnel::SEND_BATCH;

asio::awaitable<void> let_others_run() {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
}

// Ends the relay loop on the way out of a coroutine, however it leaves.
struct EndsLoop {
    Relay& r;
    ~EndsLoop() { r.done = true; }
};

void emit(const std::vector<LogLine>& lines) {
    for (const auto& l : lines) log::event(l.level, kTarget, l.text);
}

void report_held_back(std::uint64_t n) {
    log::warn(kTarget, "Held back {} log lines about dropped packets", n);
}

// The check at the top of every pass.
bool keep_going(Relay& r) {
    if (r.done) return false;
    auto kind = r.p.cells.state->read([](const VpnState& s) { return s.kind(); });
    if (kind == VpnState::Kind::Disconnected) {
        log::info(kTarget, "Relay loop stopping: disconnected");
        r.done = true;
    } else if (kind == VpnState::Kind::Error) {
        log::info(kTarget, "Relay loop stopping: error state");
        r.done = true;
    }
    return !r.done;
}

void fail(Relay& r, std::string text) {
    r.p.cells.state->set(VpnState::error(std::move(text)));
    r.done = true;
}

// Applies a verdict of the failure tables to one path's counter and log limit.
asio::awaitable<void> apply(Relay& r, const FailureVerdict& v, std::uint64_t TunnelStats::*counter,
                            LogLimit& limit) {
    if (!v.rate_limited) {
        emit(v.lines);
    } else if (auto held_back = limit.admit(r.clock.now())) {
        if (*held_back) report_held_back(*held_back);
        emit(v.lines);
    }
    switch (v.effect) {
        case Effect::None:
            break;
        case Effect::Count:
            r.p.cells.stats->write([&](TunnelStats& s) { ++(s.*counter); });
            break;
        case Effect::ToHandshaking:
            r.p.cells.state->write([](VpnState& s) {
                if (!s.is(VpnState::Kind::Connected)) return;
                log::info(kTarget, "Transitioning to Handshaking state");
                s = VpnState::handshaking();
            });
            break;
        case Effect::Pause: {
            asio::steady_timer pause(co_await asio::this_coro::executor, RELAY_TICK);
            co_await pause.async_wait(use_tuple);
            break;
        }
        case Effect::Fatal:
            fail(r, v.error_text);
            break;
    }
}

// Sends what device_to_network has queued; each datagram that could not go out is one row
// of the send-path table, as its own send would have been.
asio::awaitable<void> flush_sends(Relay& r) {
    auto failures = co_await r.p.tunnel.flush();
    for (const auto& failure : failures) {
        if (r.done) co_return;
        auto verdict = classify_send_failure(failure);
        co_await apply(r, verdict, &TunnelStats::encap_failures, r.send_lines);
    }
}

bool would_block(const std::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Packets read while the device has more are encrypted into the tunnel's send batch, which
// goes out in one system call before this coroutine waits or yields.
asio::awaitable<void> device_to_network(Relay& r) {
    EndsLoop ends{r};
    unsigned burst = 0;
    while (keep_going(r)) {
        if (++burst == kBurst) {
            burst = 0;
            co_await flush_sends(r);
            if (r.done) co_return;
            co_await let_others_run();
            if (r.done) co_return;
        }
        auto n = r.p.device.try_read(r.read_buffer);
        if (!n && would_block(n.error())) {
            co_await flush_sends(r);
            if (r.done) co_return;
            n = co_await r.p.device.read(r.read_buffer);
        }
        if (r.done) co_return;
        if (!n) {
            auto error = WireGuardError::tun_read(TunError::io(n.error().message()).text());
            log::error(kTarget, "{}", error.text());
            fail(r, error.text());
            co_return;
        }
        log::trace(kTarget, "Read {} bytes from TUN", *n);
        auto queued = r.p.tunnel.queue_packet(std::span(r.read_buffer.data(), *n));
        if (!queued) {
            co_await flush_sends(r);
            if (r.done) co_return;
            auto verdict = classify_send_failure(queued.error());
            co_await apply(r, verdict, &TunnelStats::encap_failures, r.send_lines);
        } else if (r.p.tunnel.send_batch_full()) {
            co_await flush_sends(r);
        }
    }
}

asio::awaitable<void> network_to_device(Relay& r) {
    EndsLoop ends{r};
    unsigned burst = 0;
    while (keep_going(r)) {
        if (++burst == kBurst) {
            burst = 0;
            co_await let_others_run();
            if (r.done) co_return;
        }
        // Packets the device held back to join with the next ones go out before a wait.
        if (!r.p.tunnel.receive_pending()) {
            if (auto ec = co_await r.p.device.flush())
                log::error(kTarget, "TUN write error: {}", TunError::io(ec.message()).text());
            if (r.done) co_return;
        }
        auto got = co_await r.p.tunnel.receive();
        if (r.done) co_return;
        if (!got) {
            auto verdict = classify_receive_failure(got.error());
            co_await apply(r, verdict, &TunnelStats::decap_failures, r.receive_lines);
            continue;
        }
        if (!*got) {
            // Only a completed handshake connects: a datagram with nothing for the device
            // may also be a cookie reply from a peer under load, after which the handshake
            // is still to be done.
            if (r.p.tunnel.has_current_session()) on_handshake_complete(r.p.cells, r.clock);
            // A response to our initiation is the one datagram that answers at once.
            if (auto sample = r.p.tunnel.take_handshake_round_trip())
                r.p.cells.stats->write([&](TunnelStats& s) { record_rtt_sample(s, *sample); });
            continue;
        }
        auto packet = **got;
        log::trace(kTarget, "Received decapsulated packet: {} bytes", packet.size());
        auto ec = co_await r.p.device.write(packet);
        if (r.done) co_return;
        if (ec) log::error(kTarget, "TUN write error: {}", TunError::io(ec.message()).text());
    }
}

asio::awaitable<void> ticker(Relay& r) {
    EndsLoop ends{r};
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now() + RELAY_TICK;
    unsigned ticks = 0;
    while (keep_going(r)) {
        timer.expires_at(next);
        co_await timer.async_wait(use_tuple);
        if (r.done) co_return;
        // A late tick is taken once; the ones missed meanwhile are skipped, not replayed.
        auto real_now = std::chrono::steady_clock::now();
        while (next <= real_now) next += RELAY_TICK;

        auto timers = co_await r.p.tunnel.update_timers();
        if (r.done) co_return;
        if (!timers) {
            const auto& e = timers.error();
            if (e.kind == TunnelError::Kind::ConnectionExpired) {
                auto text = WireGuardError::connection_expired().text();
                log::error(kTarget, "{}", text);
                fail(r, text);
                co_return;
            }
            if (e.kind == TunnelError::Kind::Udp) {
                auto text = WireGuardError::udp_read(e.detail).text();
                log::error(kTarget, "{}", text);
                fail(r, text);
                co_return;
            }
            log::error(kTarget, "Timer update error: {}", e.text());
        }

        if (r.p.tunnel.handshake_expired()) {
            auto state = r.p.cells.state->get();
            if (!state.is(VpnState::Kind::Connected)) {
                log::debug(kTarget,
                           "Ignoring session expiry during {} state (expected during handshake)",
                           state.debug());
            } else {
                log::warn(kTarget, "WireGuard session expired (no keepalive response)");
                fail(r, WireGuardError::connection_expired().text());
                co_return;
            }
        }

        if (++ticks < STATS_EVERY_TICKS) continue;
        ticks = 0;
        for (auto* limit : {&r.send_lines, &r.receive_lines})
            if (auto held_back = limit->report_held_back(r.clock.now()))
                report_held_back(*held_back);
        auto engine_stats = r.p.tunnel.stats();
        auto now = r.clock.now();
        auto stale = r.p.cells.stats->write(
            [&](TunnelStats& s) { return refresh_stats(s, engine_stats, now); });
        if (stale)
            log::warn(kTarget,
                      "Handshake is stale: {:.1f}s old (WireGuard normally rekeys every 120s)",
                      *stale);
    }
}

}  // namespace

asio::awaitable<void> relay_loop(RelayParts& parts) {
    using namespace asio::experimental::awaitable_operators;
    Relay r{parts, parts.env.time()};

    log::info(kTarget, "Sending initial handshake initiation packet");
    if (auto sent = co_await parts.tunnel.send_initial_handshake(); !sent)
        log::error(kTarget, "Failed to send initial handshake: {}", sent.error().text());
    log::info(kTarget, "Starting WireGuard relay loop, initial state: {}",
              parts.cells.state->get().debug());

    // Named first: g++ 12 mishandles temporaries inside a co_await expression.
    auto all = device_to_network(r) || network_to_device(r) || ticker(r);
    co_await std::move(all);

    log::info(kTarget, "Relay loop exited");
}

namespace {

// The exit handling of run_relay_task, on the executor the host's set-up commands run on.
asio::awaitable<void> finish_relay_task(RelayParts& parts) {
    auto state = parts.cells.state->get();
    bool teardown = true;
    if (state.is(VpnState::Kind::Error)) {
        log::debug(kTarget, "Relay loop exited with error state already set");
    } else if (state.is(VpnState::Kind::Disconnected)) {
        log::debug(kTarget, "Relay loop exited during disconnect");
        teardown = false;
    } else {
        log::warn(kTarget, "Relay loop exited unexpectedly from state: {}", state.debug());
        parts.cells.state->set(VpnState::disconnected());
    }
    if (teardown) {
        auto env = parts.env;
        auto endpoint = parts.endpoint;
        auto allowed_ips = parts.allowed_ips;
        auto name = parts.interface_name;
        auto retired = parts.cells.retired;
        co_await teardown_platform(std::move(env), std::move(endpoint), std::move(allowed_ips),
                                   std::move(name), std::move(retired));
    }
}

asio::awaitable<void> finish_relay_task_owning(RelayParts parts) {
    co_await finish_relay_task(parts);
}

// The relay on a thread of its own: a packet's whole road (readiness, read, engine, send)
// stays on one thread, with no hand-off between runtime threads and no wake-up of another
// one per packet. The exit handling goes back to the runtime, which awaits the teardown's
// commands; device and socket move back with it, so they never outlive their context.
asio::awaitable<void> run_relay_on_own_thread(RelayParts parts, asio::any_io_executor home) {
    co_await relay_loop(parts);
    parts.device.rehome(home);
    parts.tunnel.rehome(home);
    runtime::spawn_detached(home, finish_relay_task_owning(std::move(parts)), "relay");
}

// The relays' threads, a service of the runtime's context: when that context goes, the relays
// still running are stopped and their threads joined before anything they use is destroyed.
class RelayThreads final : public asio::execution_context::service {
  public:
    static asio::execution_context::id id;
    explicit RelayThreads(asio::execution_context& context) : service(context) {}

    void start(RelayParts parts, asio::any_io_executor home) {
        std::lock_guard lock(mutex_);
        std::erase_if(workers_, [](const std::unique_ptr<Worker>& w) {
            if (!w->finished) return false;
            w->thread.join();
            return true;
        });
        auto& w = *workers_.emplace_back(std::make_unique<Worker>());
        auto own = w.io.get_executor();
        auto ex = asio::any_io_executor(own);
        parts.device.rehome(ex);
        parts.tunnel.rehome(ex);
        runtime::spawn_detached(ex, run_relay_on_own_thread(std::move(parts), std::move(home)),
                                "relay");
        w.thread = std::thread([&w] {
            w.io.run();
            w.finished = true;
        });
    }

  private:
    struct Worker {
        asio::io_context io{1};
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    void shutdown() override {
        std::vector<std::unique_ptr<Worker>> workers;
        {
            std::lock_guard lock(mutex_);
            workers.swap(workers_);
        }
        for (auto& w : workers) w->io.stop();
        for (auto& w : workers)
            if (w->thread.joinable()) w->thread.join();
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<Worker>> workers_;
};
asio::execution_context::id RelayThreads::id;

}  // namespace

asio::awaitable<void> run_relay_task(RelayParts parts) {
    co_await relay_loop(parts);
    co_await finish_relay_task(parts);
}

void start_relay_task(asio::any_io_executor ex, RelayParts parts) {
    auto& context = asio::query(ex, asio::execution::context);
    asio::use_service<RelayThreads>(context).start(std::move(parts), ex);
}

}  // namespace qorb::daemon::tunnel
