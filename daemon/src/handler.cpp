/*
 * Turns each decoded Command into one Response by switching on the variant's index and either
 * answering in place or calling a private helper. Reads copy values out of the state cell under
 * its read lock. Changes take the write lock and save the whole record on the blocking file pool
 * before that lock is released. Connect and Disconnect queue on connection_commands_. The shutdown
 * sender, installed by the loop, is taken out of its slot by the first Shutdown, which fires it.
 */
#include "daemon/src/handler.hpp"

#include <type_traits>

#include "common/log.hpp"
#include "common/settings.hpp"
#include "daemon/src/logging.hpp"
#include "runtime/runtime.hpp"

namespace qorb::daemon {

using transport::Response;
namespace cmd = transport::command;
namespace data = transport::data;

namespace {

// The position of a request type in Command, usable as a case label.
template <class T, class Variant>
struct IndexIn;
template <class T, class... Ts>
struct IndexIn<T, std::variant<Ts...>> {
    // The fold checks the alternatives left to right and stops at the first match, counting one
    // per miss: with T third in the list, two misses give 2. A type absent from the variant yields
    // the variant's size.
    static constexpr std::size_t value = [] {
        std::size_t i = 0;
        (void)((std::is_same_v<T, Ts> ? true : (++i, false)) || ...);
        return i;
    }();
};
template <class T>
constexpr std::size_t kIndex = IndexIn<T, transport::Command>::value;

}  // namespace

// The labels come from kIndex, so reordering Command's alternatives moves them along. Any command
// not listed here goes to the pool.
bool answered_from_memory(const transport::Command& command) {
    switch (command.index()) {
        case kIndex<cmd::GetStatus>:
        case kIndex<cmd::GetDaemonVersion>:
        case kIndex<cmd::GetLogs>:
        case kIndex<cmd::GetDnsFilters>:
        case kIndex<cmd::GetAllowLocalNetwork>:
        case kIndex<cmd::GetSessionToken>:
        case kIndex<cmd::GetState>:
            return true;
        default:
            return false;
    }
}

CommandHandler::CommandHandler(DaemonState state, std::shared_ptr<VpnSessionFactory> tunnels,
                               HandlerFiles files)
    : files_(std::move(files)), vpn_(std::move(tunnels)), state_(std::move(state)) {}

asio::awaitable<void> CommandHandler::set_shutdown_sender(ShutdownSender sender) {
    // Takes the same lock as shutdown(), so a concurrent Shutdown finds either no sender or the
    // installed one.
    runtime::LockGuard slot = co_await shutdown_mu_.lock();
    shutdown_ = std::move(sender);
}

asio::awaitable<void> CommandHandler::save(const DaemonState& state) {
    // The job captures a copy of the record and never reads the cell. The caller's write lock
    // stays held across this await, which keeps other writers out while the file is written.
    auto job = [file = files_.state_file, copy = state] { save_daemon_state(file, copy); };
    co_await runtime::blocking(runtime::BlockingKind::files, std::move(job));
}

void log_handling(const transport::Command& command) {
    // SetConfig carries key material, so it gets a fixed line. Other commands are formatted by
    // command_debug only when DEBUG is enabled for this target.
    if (std::holds_alternative<cmd::SetConfig>(command))
        log::debug(kHandlerTarget, "Handling command: SetConfig [keys redacted]");
    else if (log::enabled(log::Level::Debug, kHandlerTarget))
        log::event(log::Level::Debug, kHandlerTarget, "Handling command",
                   {{"other", transport::command_debug(command), false}});
}

asio::awaitable<Response> CommandHandler::handle_command(transport::Command command) {
    log_handling(command);
    co_return co_await answer(std::move(command));
}

asio::awaitable<Response> CommandHandler::answer(transport::Command command) {
    // The setters for DNS filters and local network save under the write lock. After that lock is
    // released, reconnect_for_settings restarts a running tunnel with the new values.
    switch (command.index()) {
        case kIndex<cmd::SetConfig>: {
            transport::VpnConfig config = std::move(std::get<cmd::SetConfig>(command).config);
            co_return co_await apply_config(std::move(config));
        }
        case kIndex<cmd::Connect>:
            co_return co_await handle_connect();
        case kIndex<cmd::Disconnect>:
            co_return co_await disconnect();
        case kIndex<cmd::GetStatus>:
            co_return co_await status();
        case kIndex<cmd::GenerateKeypair>:
            co_return co_await keypair(false);
        case kIndex<cmd::GetPublicKey>:
            co_return co_await keypair(true);
        case kIndex<cmd::GetLogs>: {
            std::uint32_t count = std::get<cmd::GetLogs>(command).count;
            std::vector<transport::LogEntry> entries;
            for (LogRecord& r : recent_logs(count))
                entries.push_back(
                    {r.timestamp, std::move(r.level), std::move(r.target), std::move(r.message)});
            co_return Response::success(data::Logs{std::move(entries)});
        }
        case kIndex<cmd::Shutdown>:
            co_return co_await shutdown();
        case kIndex<cmd::GetCrashReporting>: {
            // Read afresh each time: SetCrashReporting changes only the file.
            auto read = [file = files_.settings_file.string()] {
                return common::read_crash_reporting_setting(file);
            };
            bool enabled =
                co_await runtime::blocking(runtime::BlockingKind::files, std::move(read));
            co_return Response::success(data::CrashReporting{enabled});
        }
        case kIndex<cmd::SetCrashReporting>:
            co_return co_await set_crash_reporting(
                std::get<cmd::SetCrashReporting>(command).enabled);
        case kIndex<cmd::GetDaemonVersion>:
            co_return Response::success(data::DaemonVersion{std::string(kDaemonVersion)});
        case kIndex<cmd::GetDnsFilters>: {
            auto state = co_await state_.read();
            co_return Response::success(data::DnsFilters{state->dns_filters});
        }
        case kIndex<cmd::SetDnsFilters>: {
            {
                // The inner scope releases the write lock before reconnecting, because the
                // reconnect reads and writes the state again through apply_config.
                auto state = co_await state_.write();
                state->dns_filters = std::get<cmd::SetDnsFilters>(command).filters;
                co_await save(*state);
            }
            log::debug(kHandlerTarget, "DNS filters updated");
            co_return co_await reconnect_for_settings();
        }
        case kIndex<cmd::GetAllowLocalNetwork>: {
            auto state = co_await state_.read();
            co_return Response::success(data::AllowLocalNetwork{state->allow_local_network});
        }
        case kIndex<cmd::SetAllowLocalNetwork>: {
            bool allow = std::get<cmd::SetAllowLocalNetwork>(command).allow;
            {
                auto state = co_await state_.write();
                state->allow_local_network = allow;
                co_await save(*state);
            }
            log::debug(kHandlerTarget, "Allow local network set to: {}", allow);
            co_return co_await reconnect_for_settings();
        }
        case kIndex<cmd::GetSessionToken>: {
            auto state = co_await state_.read();
            co_return Response::success(data::SessionToken{state->session_token});
        }
        case kIndex<cmd::SetSessionToken>: {
            // complete_config does not use the session token, so no reconnect follows. The write
            // lock stays held until the response is built.
            auto state = co_await state_.write();
            state->session_token = std::move(std::get<cmd::SetSessionToken>(command).token);
            co_await save(*state);
            log::debug(kHandlerTarget, "Session token updated");
            co_return Response::success();
        }
        case kIndex<cmd::GetState>: {
            auto state = co_await state_.read();
            // Only the public key enters the snapshot; the private key stays in the record.
            transport::StateSnapshot snapshot{state->public_key, state->session_token,
                                              state->dns_filters, state->allow_local_network};
            co_return Response::success(data::State{std::move(snapshot)});
        }
    }
    // Adding an alternative to Command fails the build here until this count is updated. The error
    // return is reached only for an index that has no case.
    static_assert(std::variant_size_v<transport::Command> == 18);
    co_return Response::error("Unknown command");
}

asio::awaitable<Response> CommandHandler::disconnect() {
    // Holding this lock across the stop and the flag write means a concurrent Connect can only
    // write auto_connect = true before this starts or after it has written false.
    runtime::LockGuard command = co_await connection_commands_.lock();
    std::expected<void, std::string> stopped = co_await vpn_.stop_vpn();
    {
        // Even a failed stop withdraws the wish to be connected at the next start.
        auto state = co_await state_.write();
        state->auto_connect = false;
        // With last_config cleared, reconnect_for_settings finds nothing to restart.
        state->last_config.reset();
        state->last_config_filled.reset();
        co_await save(*state);
    }
    if (!stopped) co_return Response::error("Failed to stop VPN: " + stopped.error());
    co_return Response::success();
}

asio::awaitable<Response> CommandHandler::keypair(bool public_only) {
    {
        auto state = co_await state_.read();
        // The read lock serves the common case without touching the disk. GetPublicKey needs only
        // the public half; GenerateKeypair needs both halves.
        if (public_only && state->public_key)
            co_return Response::success(data::PublicKey{*state->public_key});
        if (!public_only && state->private_key && state->public_key)
            co_return Response::success(data::Keypair{*state->private_key, *state->public_key});
    }
    auto state = co_await state_.write();
    // ensure_keypair checks again under the write lock: concurrent requests share one pair.
    DaemonState* record = &*state;
    auto job = [record, file = files_.state_file] { return ensure_keypair(*record, file); };
    Keypair pair = co_await runtime::blocking(runtime::BlockingKind::files, std::move(job));
    if (public_only) co_return Response::success(data::PublicKey{std::move(pair.public_key)});
    co_return Response::success(
        data::Keypair{std::move(pair.private_key), std::move(pair.public_key)});
}

asio::awaitable<Response> CommandHandler::shutdown() {
    log::warn(kHandlerTarget, "Shutdown command received");
    runtime::LockGuard slot = co_await shutdown_mu_.lock();
    // Moving the sender out and resetting the slot means only the first Shutdown fires it. Later
    // Shutdowns find the slot empty and still answer success.
    if (shutdown_) {
        ShutdownSender send = std::move(*shutdown_);
        shutdown_.reset();
        send();
    }
    co_return Response::success();
}

}  // namespace qorb::daemon
