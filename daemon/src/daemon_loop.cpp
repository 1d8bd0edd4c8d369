// The body of --daemon. Steps run strictly in order; the socket exists only once the saved
// tunnel (if any) has been brought back, so no client sees a half-started service.

#include "daemon/src/daemon_loop.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <system_error>

#include "common/log.hpp"
#include "common/paths.hpp"
#include "daemon/src/client_commands.hpp"
#include "daemon/src/handler.hpp"
#include "daemon/src/state.hpp"
#include "runtime/runtime.hpp"
#include "transport/server.hpp"

namespace qorb::daemon {

namespace {

namespace fs = std::filesystem;
using asio::experimental::awaitable_operators::operator||;

constexpr std::string_view kTarget = "qorb_daemon::listener";
constexpr auto kAnswerGrace = std::chrono::seconds(2);

// One shot: Shutdown fires it once; the loop waits for it once.
using ShutdownChannel = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

std::expected<void, std::string> prepare_dir(const fs::path& dir, fs::perms mode) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec) fs::permissions(dir, mode, fs::perm_options::replace, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

asio::awaitable<void> wait_for_shutdown(std::shared_ptr<ShutdownChannel> channel) {
    // A value or a closed channel: either way the wait is over.
    co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
}

// Shared by every copy of the sender; the last copy to go closes the channel.
struct SenderLife {
    std::shared_ptr<ShutdownChannel> channel;
    ~SenderLife() { channel->close(); }
};

asio::awaitable<transport::Response> shutting_down() {
    co_return transport::Response::error(std::string(kShuttingDownText));
}

// The answer to a command the gate let through; its pass goes once the answer is there.
asio::awaitable<transport::Response> answer_passed([[maybe_unused]] ShutdownGate::Pass pass,
                                                   std::shared_ptr<CommandHandler> handler,
                                                   transport::Command command) {
    auto answer = co_await handler->answer(std::move(command));
    co_return answer;
}

// The server reads each client's requests on a lane of its own (transport/server.hpp); what
// is answered from memory is answered there, everything else on the service's pool. Each
// client passes the run's shutdown gate and has its own command lines (client_commands.hpp).
asio::awaitable<std::expected<void, transport::TransportError>> serve(
    transport::IpcServer& server, std::shared_ptr<CommandHandler> handler,
    std::shared_ptr<ShutdownGate> gate, transport::ServerLimits limits) {
    auto pool = co_await asio::this_coro::executor;
    transport::ClientHandlerMaker make_handler = [handler, gate,
                                                  pool](const transport::ClientPeer& client) {
        auto lines = std::make_shared<CommandLines>(client.lines, wgengine::system_clock());
        return [handler, gate, pool,
                lines](transport::Command command) -> asio::awaitable<transport::Response> {
            auto pass = gate->admit(command);
            if (!pass) return shutting_down();
            lines->write(command);
            const bool from_memory = answered_from_memory(command);
            auto answer = answer_passed(std::move(*pass), handler, std::move(command));
            if (from_memory) return answer;
            return asio::co_spawn(runtime::new_strand(pool), std::move(answer),
                                  asio::use_awaitable);
        };
    };
    co_return co_await server.run(std::move(make_handler), limits);
}

// Auto-reconnect: only reads the saved choice; Connect and Disconnect own the flag.
asio::awaitable<void> reconnect_saved(CommandHandler& handler) {
    std::optional<transport::VpnConfig> saved;
    {
        auto state = co_await handler.state().read();
        if (state->auto_connect) saved = state->last_config;
    }
    if (!saved) co_return;
    log::info(kTarget, "Auto-reconnecting with saved VPN config...");
    auto tunnel_config = to_tunnel_config(*saved);
    auto set = co_await handler.vpn().set_config(std::move(tunnel_config));
    if (!set) {
        log::error(kTarget, "Auto-reconnect: failed to set config: {}", set.error());
        co_return;
    }
    auto started = co_await handler.vpn().start_vpn();
    if (!started)
        log::error(kTarget, "Auto-reconnect: failed to connect: {}", started.error());
    else
        log::info(kTarget, "Auto-reconnect: VPN connection started");
}

// The Shutdown's own steps, once it has come. The server goes on serving meanwhile: whoever
// reaches the service before it ends is answered, a Shutdown with success and anything else
// with a refusal at the gate, rather than left in the listening socket's backlog.
asio::awaitable<void> shut_down_when_asked(asio::awaitable<void> asked_for, CommandHandler& handler,
                                           const ShutdownGate& gate, bool& asked) {
    co_await std::move(asked_for);
    asked = true;
    // From here the steps run to their end even if accepting fails meanwhile: a tunnel must
    // not be left half stopped.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    log::info(kTarget, "Shutdown signal received, stopping daemon gracefully...");
    // A start in flight has no record yet, however much of the host's network it has already
    // changed: wait for it to finish, and let no other start begin (its tunnel would only be
    // stopped again below, or left behind).
    co_await handler.vpn().close();
    // Every other command taken before the Shutdown is carried out and answered before the
    // look at the tunnel below: a Disconnect queued behind the start would otherwise stop the
    // tunnel and save the state after it, and its answer would go with the process. Starts
    // among them are refused by the holder; nothing else that comes is let through the gate.
    co_await gate.settled();
    // Any record, not only a Connected one: a tunnel still handshaking, or one whose relay
    // failed, holds its routes and resolver file until it is stopped.
    if (co_await handler.vpn().connection_state()) {
        log::info(kTarget, "Stopping active VPN connection...");
        auto stopped = co_await handler.vpn().stop_vpn();
        if (!stopped)
            log::error(kTarget, "Error stopping VPN during shutdown: {}", stopped.error());
    } else {
        log::info(kTarget, "No active VPN connection to stop");
    }
}

}  // namespace

ShutdownSignal make_shutdown_signal(asio::any_io_executor executor) {
    auto channel = std::make_shared<ShutdownChannel>(executor, 1);
    auto life = std::make_shared<SenderLife>(channel);
    ShutdownSender sender = [life] { life->channel->try_send(asio::error_code{}, 0); };
    return ShutdownSignal{std::move(sender), wait_for_shutdown(std::move(channel))};
}

DaemonLocations locations_of(const common::Paths& paths) {
    return DaemonLocations{
        .data_dir = paths.data_dir(),
        .runtime_dir = paths.socket_dir(),
        .lock_file = paths.lock_path(),
        .socket = paths.socket_path(),
        .state_file = daemon_state_path(paths.data_dir()),
        .settings_file = paths.settings_path(),
    };
}

asio::awaitable<ModeResult> run_daemon_at(DaemonLocations where,
                                          std::shared_ptr<VpnSessionFactory> tunnels,
                                          process::Runner& runner, transport::ServerLimits limits) {
    log::debug(kTarget, "{} daemon starting...", common::DATA_FOLDER_NAME);

    if (auto made = prepare_dir(where.data_dir, kDataDirMode); !made) {
        log::error(kTarget, "Failed to create data directory: {}", made.error());
        co_return std::unexpected(fmt::format("Failed to create data directory: {}", made.error()));
    }
    if (auto made = prepare_dir(where.runtime_dir, kRuntimeDirMode); !made) {
        log::error(kTarget, "Failed to create runtime directory: {}", made.error());
        co_return std::unexpected(
            fmt::format("Failed to create runtime directory: {}", made.error()));
    }

    // fsync can stall: keep it off the runtime threads.
    auto lock_path = where.lock_file;
    auto take_lock = [lock_path] { return take_instance_lock(lock_path); };
    auto lock = co_await runtime::blocking(runtime::BlockingKind::files, std::move(take_lock));
    if (!lock) co_return std::unexpected(lock.error());

    auto state_file = where.state_file;
    auto load = [state_file] { return load_daemon_state(state_file); };
    DaemonState state = co_await runtime::blocking(runtime::BlockingKind::files, std::move(load));

    auto handler = std::make_shared<CommandHandler>(
        std::move(state), std::move(tunnels),
        HandlerFiles{.state_file = where.state_file, .settings_file = where.settings_file});
    auto executor = co_await asio::this_coro::executor;
    auto shutdown = make_shutdown_signal(executor);
    co_await handler->set_shutdown_sender(std::move(shutdown.sender));

    co_await reconnect_saved(*handler);

    std::error_code ignored;
    fs::remove(where.socket, ignored);
    auto bound = transport::IpcServer::bind(executor, where.socket);
    if (!bound)
        co_return std::unexpected(
            fmt::format("Failed to bind IPC server: {}", bound.error().message()));
    transport::IpcServer server = std::move(*bound);

    // The same absolute path on macOS and Debian; this program needs no stand-in.
    process::Invocation chgrp{"/usr/bin/chgrp", {"staff", where.socket.string()}, std::nullopt, {}};
    auto grouped = co_await runner.run_async(std::move(chgrp));
    if (!grouped) log::warn(kTarget, "Failed to set socket group to staff: {}", grouped.error());

    std::error_code mode_error;
    fs::permissions(where.socket, kSocketMode, fs::perm_options::replace, mode_error);
    if (mode_error)
        co_return std::unexpected(
            fmt::format("Failed to set socket permissions: {}", mode_error.message()));

    log::info(kTarget, "IPC server started on {}", where.socket.string());

    auto gate = std::make_shared<ShutdownGate>();
    bool asked = false;
    auto serving = serve(server, handler, gate, limits);
    auto stopping = shut_down_when_asked(std::move(shutdown.wait), *handler, *gate, asked);
    auto ended = co_await (std::move(serving) || std::move(stopping));
    if (!asked) {
        // Accepting failed for good before any Shutdown: the only way run() ends by itself.
        const auto& result = std::get<0>(ended);
        const std::string text = result ? std::string() : result.error().message();
        co_return std::unexpected(fmt::format("Server error: {}", text));
    }
    // Accepting has stopped and the listening socket is closed: a client that comes now is
    // refused at once. Those taken before get the answers still being written to them; a
    // client that does not take its answer holds this up for the limit at most.
    co_await server.wait_for_answers(kAnswerGrace);
    log::info(kTarget, "Daemon shutdown complete");
    co_return ModeResult{};
}

asio::awaitable<ModeResult> run_daemon() {
    // Named locals: g++ 12 may destroy temporaries of a co_await expression twice.
    const common::Paths fixed;
    auto where = locations_of(fixed);
    auto tunnels = make_wireguard_factory();
    auto result =
        co_await run_daemon_at(std::move(where), std::move(tunnels), process::default_runner());
    co_return result;
}

}  // namespace qorb::daemon
