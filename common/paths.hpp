#pragma once
// Where the service lives. Both programs use these; the absolute paths are fixed in the
// product. Tests relocate them with a `Paths` value whose root is a temporary directory: the
// root is plain text put in front of each fixed path, and "" means the real ones.
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace qorb::common {

inline constexpr std::string_view SERVICE_NAME = "qorb-daemon";
inline constexpr std::string_view DATA_FOLDER_NAME = "QORB";
inline constexpr std::string_view LAUNCHD_LABEL = "net.qorb.daemon";
inline constexpr std::string_view BINARY_DIR = "/usr/local/bin";
inline constexpr std::string_view SOCKET_FILE_NAME = "daemon.sock";
inline constexpr std::string_view LOCK_FILE_NAME = "daemon.lock";
// A fixed text of its own, deliberately not built from the data directory.
inline constexpr std::string_view SETTINGS_FILE = "/Library/Application Support/QORB/settings.json";

struct Paths {
    std::string root;  // "" = the real fixed paths

    std::string socket_dir() const;          // /var/run/qorb-daemon
    std::string data_dir() const;            // /Library/Application Support/QORB
    std::string launchd_plist_path() const;  // /Library/LaunchDaemons/net.qorb.daemon.plist
    std::string runtime_file_path(std::string_view name) const;  // socket_dir + "/" + name
    std::string socket_path() const;                             // /var/run/qorb-daemon/daemon.sock
    std::string lock_path() const;                               // /var/run/qorb-daemon/daemon.lock
    std::string daemon_binary_path() const;                      // /usr/local/bin/qorb-daemon
    std::string settings_path() const;  // /Library/Application Support/QORB/settings.json
};

// Permission bits of the data directory, set by the daemon at every start and by the
// installation: anyone may pass through it (the application reads the settings file in it as
// the logged-in user) but not list it. state.json inside keeps its own 0600.
inline constexpr unsigned DATA_DIR_MODE = 0711;

// Creates the directory and its missing parents (mode 0777 before the umask); an existing
// directory is success.
std::expected<void, std::error_code> ensure_dir(const std::string& path);

// Something exists at the socket path. Nothing is connected to: a stale file counts.
bool is_daemon_running(const Paths& paths = {});

// The launchd property list and the installed executable both exist.
bool is_daemon_installed(const Paths& paths = {});

}  // namespace qorb::common
