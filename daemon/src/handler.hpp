#pragma once
// The service's answer machine: one decoded Command in, exactly one Response out. Every
// failure becomes an error Response with its text; nothing escapes as an exception.
//
// Locking:
// - `state_` is held only around short sections: copying values out, or changing values and
//   saving (every save happens under the write lock, so writes of the state file never
//   overlap). It is never held while the tunnel is started or stopped.
// - `connection_commands_` makes Connect (start, then auto_connect := true) and Disconnect
//   (stop, then auto_connect := false) each one step towards the other: otherwise the flag of
//   the one answered first can be written last, and the next start reconnects a tunnel the
//   user took down, or forgets one that runs. Taken before the holder's locks and never
//   together with the state's lock.
// - The shutdown slot's lock is held only to take the sender out.
// - The VPN state holder has its own locks (vpn_state.hpp).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/src/cli.hpp"  // kDaemonVersion
#include "daemon/src/state.hpp"
#include "daemon/src/vpn_state.hpp"
#include "platform/process/process.hpp"
#include "runtime/async_lock.hpp"
#include "transport/messages.hpp"

namespace qorb::daemon {

inline constexpr std::string_view kHandlerTarget = "qorb_daemon::handler";
inline constexpr std::string_view kFilterDnsPrefix = "10.255.255.";
inline constexpr std::string_view kFilterDnsRoute = "10.255.255.0/24";
inline constexpr int kSettingsReconnectAttempts = 3;
inline constexpr std::chrono::milliseconds kSettingsReconnectPause{100};

// Where the handler keeps its files; production uses the fixed system locations.
struct HandlerFiles {
    std::filesystem::path state_file;
    std::filesystem::path settings_file;
};

// Fires the daemon loop's shutdown wait. Called at most once.
using ShutdownSender = std::function<void()>;

// The three steps SetConfig applies to the front-end's configuration; `filled`, when given,
// learns which parts came from the service's settings.
// Fails only with "No private key provided and none stored in daemon".
std::expected<transport::VpnConfig, std::string> complete_config(
    transport::VpnConfig config, const std::optional<std::string>& stored_private_key,
    const transport::DnsFilters& filters, bool allow_local_network, FilledParts* filled = nullptr);

// A saved configuration as its caller gave it: the parts the service filled in are taken out
// again (the DNS list emptied, the appended routes removed), ready to be completed afresh.
transport::VpnConfig without_filled_parts(transport::VpnConfig config, const FilledParts& filled);

// 10.255.255.<mask>, the mask being the sum of the set filters' bits.
common::IpAddr filter_dns_server(const transport::DnsFilters& filters);

// What a status answer is built from, read from the holder beforehand.
struct StatusInputs {
    std::optional<transport::VpnState> state;  // absent: no connection record
    std::optional<std::string> endpoint;       // the held configuration's endpoint text
    std::optional<SessionStats> stats;         // absent: no connection record
};
transport::ConnectionStatus build_status(const StatusInputs& in,
                                         std::chrono::system_clock::time_point wall_now,
                                         Instant mono_now);

// Commands answered from memory alone: they neither wait for the disk nor start anything that
// outlives them, so they may run wherever the request was read. Every other command runs on
// the service's pool, where the tunnel and its tasks must live.
bool answered_from_memory(const transport::Command& command);

// The DEBUG line each command gets before it is handled; a SetConfig's keys are left out.
void log_handling(const transport::Command& command);

class CommandHandler {
  public:
    CommandHandler(DaemonState state, std::shared_ptr<VpnSessionFactory> tunnels,
                   HandlerFiles files);

    // Writes the command's DEBUG line ("Handling command"), then answers it.
    asio::awaitable<transport::Response> handle_command(transport::Command command);
    // The same without the line, for a caller that writes it (or holds it back) itself.
    asio::awaitable<transport::Response> answer(transport::Command command);

    asio::awaitable<transport::Response> apply_config(transport::VpnConfig config);
    asio::awaitable<transport::Response> handle_connect();
    asio::awaitable<transport::Response> reconnect_for_settings();

    // Filled once by the daemon loop before it serves.
    asio::awaitable<void> set_shutdown_sender(ShutdownSender sender);

    VpnStateHolder& vpn() { return vpn_; }
    runtime::AsyncRwCell<DaemonState>& state() { return state_; }
    const HandlerFiles& files() const { return files_; }

  private:
    asio::awaitable<transport::Response> disconnect();
    asio::awaitable<transport::Response> status();
    asio::awaitable<transport::Response> keypair(bool public_only);
    asio::awaitable<transport::Response> shutdown();
    asio::awaitable<transport::Response> set_crash_reporting(bool enabled);
    // Saves the record on the blocking pool; the caller holds the write lock.
    asio::awaitable<void> save(const DaemonState& state);

    HandlerFiles files_;
    VpnStateHolder vpn_;
    runtime::AsyncRwCell<DaemonState> state_;
    runtime::AsyncMutex connection_commands_;
    runtime::AsyncMutex shutdown_mu_;
    std::optional<ShutdownSender> shutdown_;  // guarded by shutdown_mu_
};

// The error of run_command: its message and, when the program could not be started, the
// operating system's reason, which the caller may choose to show.
struct CommandError {
    std::string message;
    std::optional<std::string> cause;
};

// Runs a program (a bare tool name or an absolute path) with exactly two arguments and waits
// for it. Blocks the calling thread.
std::expected<void, CommandError> run_command(std::string_view program, std::string_view arg1,
                                              std::string_view arg2, std::string_view description,
                                              process::Runner& runner = process::default_runner());

}  // namespace qorb::daemon
