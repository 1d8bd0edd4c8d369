#pragma once
// The service's persisted record: its WireGuard key pair, the user's DNS-filter and
// local-network choices, the front-end's session token, the last configuration and the
// auto-connect flag. It lives in memory behind the command handler's read-write lock and is
// written to "state.json" in the data directory as a whole after every change.
//
// The file holds the private key: it is created 0600 and replaced atomically (temporary
// sibling, then rename), so a crash leaves either the old or the new complete file.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "transport/messages.hpp"

namespace qorb::daemon {

inline constexpr std::string_view kStateTarget = "qorb_daemon::state";
inline constexpr std::string_view kStateFileName = "state.json";

// The parts of a saved configuration that the service filled in from its own settings rather
// than took from the caller: a settings change recomputes exactly these.
struct FilledParts {
    bool dns = false;     // the filter DNS server, for an empty server list
    bool routes = false;  // the routes appended to a list that did not cover all traffic

    bool operator==(const FilledParts&) const = default;
};

struct DaemonState {
    std::optional<std::string> private_key;  // base64 of 32 random bytes
    std::optional<std::string> public_key;
    transport::DnsFilters dns_filters;
    bool allow_local_network = false;
    std::optional<std::string> session_token;
    std::optional<transport::VpnConfig> last_config;
    bool auto_connect = false;
    // What of last_config the service filled in. Absent in files written before it was kept:
    // such a configuration is re-applied as saved. Written (after every other key) only when
    // present.
    std::optional<FilledParts> last_config_filled;

    bool operator==(const DaemonState&) const = default;
};

// "state.json" in the given data directory.
std::filesystem::path daemon_state_path(const std::filesystem::path& data_dir);

// The file's exact bytes: two-space indented, keys in field order, no final line feed.
std::string serialize_daemon_state(const DaemonState& state);

// Reads the file's text. A file that parses but lacks "allow_local_network" yields true for
// it (unlike the default record); any fault makes the whole text invalid.
std::expected<DaemonState, std::string> parse_daemon_state(std::string_view text);

// Never fails: a missing or unreadable file gives the default record silently, an invalid one
// the default record and a warning.
DaemonState load_daemon_state(const std::filesystem::path& file);

// Writes the record; every failure is logged here and swallowed. Callers hold the state's
// write lock, which keeps two saves from interleaving. Blocking (fsync): never call it on a
// runtime thread.
void save_daemon_state(const std::filesystem::path& file, const DaemonState& state);

struct Keypair {
    std::string private_key;
    std::string public_key;
};

// Makes sure both keys exist: when either is missing a new pair is generated (a lone key is
// overwritten, never matched) and the record saved. Called with the state's write lock held.
Keypair ensure_keypair(DaemonState& state, const std::filesystem::path& file);

// A fresh pair: 32 random bytes and their X25519 public key, both standard base64.
Keypair generate_keypair();

}  // namespace qorb::daemon
