#pragma once
// Every value that crosses the socket between the application and the service. The wire
// form is the fields in declaration order (codec.hpp; each record's field list in
// message_codec.cpp names them in that order), so the order of members, of alternatives in
// each variant and of enumerators below IS the protocol: never reorder. A member added here
// goes into its record's field list too, or the round-trip tests fail.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/ip.hpp"

namespace qorb::transport {

using common::IpAddr;
using common::SocketAddr;

struct DnsFilters {
    bool ads = false;
    bool trackers = false;
    bool malware = false;
    bool adult = false;
    bool gambling = false;
    bool social = false;

    bool operator==(const DnsFilters&) const = default;
};

// The WireGuard configuration the front-end hands to the service. Holds secrets: never log it.
struct VpnConfig {
    std::string private_key;  // may be empty: the service then uses its stored key
    std::string public_key;
    std::string preshared_key;
    SocketAddr endpoint;
    std::vector<std::string> addresses;
    std::vector<std::string> allowed_ips;
    std::vector<IpAddr> dns;
    std::uint16_t mtu = 0;
    std::optional<std::uint16_t> keepalive;

    bool operator==(const VpnConfig&) const = default;
};

class VpnState {
  public:
    enum class Kind : std::uint8_t {
        Disconnected,
        Connecting,
        Handshaking,
        Connected,
        Reconnecting,
        Disconnecting,
        Error,
    };

    VpnState() = default;  // Disconnected
    static VpnState disconnected() { return VpnState(Kind::Disconnected); }
    static VpnState connecting() { return VpnState(Kind::Connecting); }
    static VpnState handshaking() { return VpnState(Kind::Handshaking); }
    static VpnState connected() { return VpnState(Kind::Connected); }
    static VpnState reconnecting() { return VpnState(Kind::Reconnecting); }
    static VpnState disconnecting() { return VpnState(Kind::Disconnecting); }
    static VpnState error(std::string text) {
        VpnState s(Kind::Error);
        s.error_ = std::move(text);
        return s;
    }

    Kind kind() const { return kind_; }
    bool is(Kind k) const { return kind_ == k; }
    // The failure text of Error; empty for every other state.
    const std::string& error_text() const { return error_; }

    // "Connected", "Error(\"text\")": the form log lines show.
    std::string debug() const;
    // "Connected", "Error": the variant's name alone.
    std::string_view name() const;

    // Equal variants, and for Error equal texts (the text is empty otherwise).
    bool operator==(const VpnState&) const = default;

  private:
    explicit VpnState(Kind k) : kind_(k) {}
    Kind kind_ = Kind::Disconnected;
    std::string error_;
};

struct ConnectionStatus {
    VpnState state;
    std::optional<std::string> error;
    std::optional<std::uint64_t> connected_at;  // Unix seconds
    std::optional<SocketAddr> endpoint;
    std::optional<std::uint64_t> last_handshake;  // Unix seconds
    std::optional<std::uint64_t> tx_bytes;
    std::optional<std::uint64_t> rx_bytes;
    std::optional<std::uint64_t> tx_bandwidth;  // bytes per second
    std::optional<std::uint64_t> rx_bandwidth;
    std::optional<std::uint32_t> handshake_count;
    std::optional<std::uint64_t> time_since_last_handshake_secs;
    std::optional<std::uint32_t> estimated_rtt_ms;
    std::optional<double> packet_loss_ratio;  // 0.0 to 1.0
    std::optional<std::uint64_t> connection_duration_secs;

    bool operator==(const ConnectionStatus&) const = default;
};

struct LogEntry {
    std::uint64_t timestamp = 0;  // ms since the Unix epoch
    std::string level;            // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"
    std::string target;
    std::string message;

    bool operator==(const LogEntry&) const = default;
};

struct StateSnapshot {
    std::optional<std::string> public_key;
    std::optional<std::string> session_token;
    DnsFilters dns_filters;
    bool allow_local_network = false;

    bool operator==(const StateSnapshot&) const = default;
};

// The requests, one type each; the alternative's index in `Command` is its wire index.
namespace command {
#define QORB_UNIT_COMMAND(Name)                         \
    struct Name {                                       \
        static constexpr std::string_view name = #Name; \
        bool operator==(const Name&) const = default;   \
    }
struct SetConfig {
    static constexpr std::string_view name = "SetConfig";
    VpnConfig config;
    bool operator==(const SetConfig&) const = default;
};
QORB_UNIT_COMMAND(Connect);
QORB_UNIT_COMMAND(Disconnect);
QORB_UNIT_COMMAND(GetStatus);
QORB_UNIT_COMMAND(GenerateKeypair);
QORB_UNIT_COMMAND(GetPublicKey);
struct GetLogs {
    static constexpr std::string_view name = "GetLogs";
    std::uint32_t count = 0;
    bool operator==(const GetLogs&) const = default;
};
QORB_UNIT_COMMAND(Shutdown);
QORB_UNIT_COMMAND(GetCrashReporting);
struct SetCrashReporting {
    static constexpr std::string_view name = "SetCrashReporting";
    bool enabled = false;
    bool operator==(const SetCrashReporting&) const = default;
};
QORB_UNIT_COMMAND(GetDaemonVersion);
QORB_UNIT_COMMAND(GetDnsFilters);
struct SetDnsFilters {
    static constexpr std::string_view name = "SetDnsFilters";
    DnsFilters filters;
    bool operator==(const SetDnsFilters&) const = default;
};
QORB_UNIT_COMMAND(GetAllowLocalNetwork);
struct SetAllowLocalNetwork {
    static constexpr std::string_view name = "SetAllowLocalNetwork";
    bool allow = false;
    bool operator==(const SetAllowLocalNetwork&) const = default;
};
QORB_UNIT_COMMAND(GetSessionToken);
struct SetSessionToken {
    static constexpr std::string_view name = "SetSessionToken";
    std::optional<std::string> token;  // a secret: never printed
    bool operator==(const SetSessionToken&) const = default;
};
QORB_UNIT_COMMAND(GetState);
#undef QORB_UNIT_COMMAND
}  // namespace command

using Command =
    std::variant<command::SetConfig, command::Connect, command::Disconnect, command::GetStatus,
                 command::GenerateKeypair, command::GetPublicKey, command::GetLogs,
                 command::Shutdown, command::GetCrashReporting, command::SetCrashReporting,
                 command::GetDaemonVersion, command::GetDnsFilters, command::SetDnsFilters,
                 command::GetAllowLocalNetwork, command::SetAllowLocalNetwork,
                 command::GetSessionToken, command::SetSessionToken, command::GetState>;

// The variant's name ("GetStatus").
std::string_view command_name(const Command& command);

// The printable form for log lines: "GetStatus", "GetLogs { count: 50 }",
// "SetDnsFilters { filters: DnsFilters { ads: true, ... } }", "SetSessionToken { has_token: true }"
// with the token's text hidden. SetConfig prints as its name alone: it carries keys.
std::string command_debug(const Command& command);

// The data of a successful answer; the alternative's index is its wire index.
namespace data {
struct Status {
    ConnectionStatus status;
    bool operator==(const Status&) const = default;
};
struct Keypair {
    std::string private_key;  // base64
    std::string public_key;   // base64
    bool operator==(const Keypair&) const = default;
};
struct PublicKey {
    std::string key;
    bool operator==(const PublicKey&) const = default;
};
struct Logs {
    std::vector<LogEntry> entries;  // oldest first
    bool operator==(const Logs&) const = default;
};
struct CrashReporting {
    bool enabled = false;
    bool operator==(const CrashReporting&) const = default;
};
struct DaemonVersion {
    std::string version;
    bool operator==(const DaemonVersion&) const = default;
};
struct DnsFilters {
    transport::DnsFilters filters;
    bool operator==(const DnsFilters&) const = default;
};
struct AllowLocalNetwork {
    bool allow = false;
    bool operator==(const AllowLocalNetwork&) const = default;
};
struct SessionToken {
    std::optional<std::string> token;
    bool operator==(const SessionToken&) const = default;
};
struct State {
    StateSnapshot snapshot;
    bool operator==(const State&) const = default;
};
}  // namespace data

using ResponseData = std::variant<data::Status, data::Keypair, data::PublicKey, data::Logs,
                                  data::CrashReporting, data::DaemonVersion, data::DnsFilters,
                                  data::AllowLocalNetwork, data::SessionToken, data::State>;

// Success with optional data, or an error text.
struct Response {
    struct Success {
        std::optional<ResponseData> data;
        bool operator==(const Success&) const = default;
    };
    struct Error {
        std::string message;
        bool operator==(const Error&) const = default;
    };
    std::variant<Success, Error> value;

    static Response success() { return Response{Success{}}; }
    static Response success(ResponseData d) { return Response{Success{std::move(d)}}; }
    static Response error(std::string message) { return Response{Error{std::move(message)}}; }

    bool is_success() const { return value.index() == 0; }
    // The data of a success, or nullptr (an error, or a success without data).
    const ResponseData* data() const {
        auto* s = std::get_if<Success>(&value);
        return s && s->data ? &*s->data : nullptr;
    }
    // The text of an error, or nullptr.
    const std::string* error_text() const {
        auto* e = std::get_if<Error>(&value);
        return e ? &e->message : nullptr;
    }

    bool operator==(const Response&) const = default;
};

using RequestId = std::array<std::uint8_t, 16>;  // UUID version 4, RFC 4122 byte order
using IpcPayload = std::variant<Command, Response>;

struct IpcMessage {
    RequestId id{};
    IpcPayload payload;
    std::uint64_t timestamp = 0;  // sender's wall clock, ms since the Unix epoch

    bool operator==(const IpcMessage&) const = default;
};

}  // namespace qorb::transport
