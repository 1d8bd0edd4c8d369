#pragma once
// The --daemon mode: directories, the single-instance lock, state, auto-reconnect, the IPC
// socket, then serving until the server ends or a Shutdown command is handled. After a
// Shutdown, what was taken before it is carried out and answered, the tunnel is stopped, and
// only then does accepting stop; until then whoever comes is answered (refused at the gate, a
// second Shutdown with success), afterwards refused at the socket. No signal handler: a
// termination signal ends the process at once, tunnel and all.
#include <asio.hpp>
#include <expected>
#include <filesystem>
#include <string>

#include "common/paths.hpp"
#include "daemon/src/handler.hpp"
#include "daemon/src/modes.hpp"
#include "daemon/src/vpn_state.hpp"
#include "platform/process/process.hpp"
#include "transport/server.hpp"

namespace qorb::daemon {

// The lock file's descriptor; the exclusive flock lives as long as this value.
class InstanceLock {
  public:
    explicit InstanceLock(int fd) : fd_(fd) {}
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    ~InstanceLock();

  private:
    int fd_ = -1;
};

// Takes the lock and writes our pid into the file. Fails with "Another instance of the daemon
// is already running" when another process holds it.
std::expected<InstanceLock, std::string> take_instance_lock(const std::filesystem::path& path);

// The data directory must stay traversable by the desktop application, which reads the
// settings file in it; state.json keeps its own 0600, so the private key stays root's.
inline constexpr std::filesystem::perms kDataDirMode =
    static_cast<std::filesystem::perms>(common::DATA_DIR_MODE);
inline constexpr std::filesystem::perms kRuntimeDirMode = static_cast<std::filesystem::perms>(0755);
inline constexpr std::filesystem::perms kSocketMode = static_cast<std::filesystem::perms>(0660);

// Where one run keeps its files: the fixed system locations, or relocated under a root.
struct DaemonLocations {
    std::filesystem::path data_dir;
    std::filesystem::path runtime_dir;
    std::filesystem::path lock_file;
    std::filesystem::path socket;
    std::filesystem::path state_file;
    std::filesystem::path settings_file;
};

DaemonLocations locations_of(const common::Paths& paths);

// The one-shot shutdown signal of a run. The wait ends when the sender fires, and also when
// the last copy of the sender goes away unfired: then nobody can ever fire it, and waiting on
// would keep a service that can no longer be shut down.
struct ShutdownSignal {
    ShutdownSender sender;
    asio::awaitable<void> wait;
};
ShutdownSignal make_shutdown_signal(asio::any_io_executor executor);

// One run of the daemon at the given locations; `run_daemon()` is this with the fixed ones
// and the server's own limits.
asio::awaitable<ModeResult> run_daemon_at(DaemonLocations where,
                                          std::shared_ptr<VpnSessionFactory> tunnels,
                                          process::Runner& runner,
                                          transport::ServerLimits limits = {});

}  // namespace qorb::daemon
