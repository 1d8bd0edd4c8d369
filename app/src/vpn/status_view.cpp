#include "app/src/vpn/status_view.hpp"

#include <cmath>
#include <optional>

#include "transport/message_json.hpp"

namespace qorb::app::vpn {
namespace {

using Json = nlohmann::ordered_json;

template <class T>
Json optional_value(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// The keys the status view and the status-sync event share, in their order.
Json first_nine(const transport::ConnectionStatus& s) {
    Json out = Json::object();
    out["state"] = std::string(s.state.name());
    out["error"] = s.state.is(transport::VpnState::Kind::Error) ? Json(s.state.error_text())
                                                                : optional_value(s.error);
    out["connected_at"] = optional_value(s.connected_at);
    out["endpoint"] = s.endpoint ? Json(s.endpoint->to_string()) : Json(nullptr);
    out["last_handshake"] = optional_value(s.last_handshake);
    out["tx_bytes"] = optional_value(s.tx_bytes);
    out["rx_bytes"] = optional_value(s.rx_bytes);
    out["tx_bandwidth"] = optional_value(s.tx_bandwidth);
    out["rx_bandwidth"] = optional_value(s.rx_bandwidth);
    return out;
}

}  // namespace

Json connection_status_view(const transport::ConnectionStatus& s) {
    Json out = first_nine(s);
    out["handshake_count"] = optional_value(s.handshake_count);
    out["time_since_last_handshake_secs"] = optional_value(s.time_since_last_handshake_secs);
    out["estimated_rtt_ms"] = optional_value(s.estimated_rtt_ms);
    out["packet_loss_ratio"] = s.packet_loss_ratio && std::isfinite(*s.packet_loss_ratio)
                                   ? Json(*s.packet_loss_ratio)
                                   : Json(nullptr);
    out["connection_duration_secs"] = optional_value(s.connection_duration_secs);
    return out;
}

Json status_sync_payload(const transport::ConnectionStatus& status) {
    return first_nine(status);
}

Json keypair_result(const transport::data::Keypair& keypair) {
    Json out = Json::object();
    out["private_key"] = keypair.private_key;
    out["public_key"] = keypair.public_key;
    return out;
}

Json daemon_state_view(const transport::StateSnapshot& snapshot) {
    Json out = Json::object();
    out["public_key"] = optional_value(snapshot.public_key);
    out["session_token"] = optional_value(snapshot.session_token);
    out["dns_filters"] = transport::to_json(snapshot.dns_filters);
    out["allow_local_network"] = snapshot.allow_local_network;
    return out;
}

Json log_entry_views(const std::vector<transport::LogEntry>& entries) {
    Json out = Json::array();
    for (const auto& e : entries) {
        Json view = Json::object();
        view["timestamp"] = e.timestamp;
        view["level"] = e.level;
        view["target"] = e.target;
        view["message"] = e.message;
        out.push_back(std::move(view));
    }
    return out;
}

}  // namespace qorb::app::vpn
