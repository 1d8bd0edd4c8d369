/*
 * Builds the JSON records the front-end receives from the service's transport records, using
 * ordered JSON so each object's keys keep their insertion order. first_nine writes the keys that
 * the full status view and the status-sync payload share. connection_status_view appends its five
 * extra keys after them, so the sync payload is always an exact prefix of the view. Optional
 * fields go through value_or_null, which keeps every key present.
 */
#include "app/src/vpn/status_view.hpp"

#include <cmath>
#include <optional>

#include "common/json.hpp"
#include "transport/message_json.hpp"

namespace qorb::app::vpn {
namespace {

using Json = nlohmann::ordered_json;

using common::json::value_or_null;

// The keys the status view and the status-sync event share, in their order.
Json first_nine(const transport::ConnectionStatus& s) {
    Json out = Json::object();
    out["state"] = std::string(s.state.name());
    // For an Error state, the state's own text wins; in every other state, the record's separate
    // error field is used, or null if it is absent.
    out["error"] = s.state.is(transport::VpnState::Kind::Error) ? Json(s.state.error_text())
                                                                : value_or_null(s.error);
    out["connected_at"] = value_or_null(s.connected_at);
    // The endpoint is written through its to_string text, or null when no endpoint is known.
    out["endpoint"] = s.endpoint ? Json(s.endpoint->to_string()) : Json(nullptr);
    out["last_handshake"] = value_or_null(s.last_handshake);
    out["tx_bytes"] = value_or_null(s.tx_bytes);
    out["rx_bytes"] = value_or_null(s.rx_bytes);
    out["tx_bandwidth"] = value_or_null(s.tx_bandwidth);
    out["rx_bandwidth"] = value_or_null(s.rx_bandwidth);
    return out;
}

}  // namespace

Json connection_status_view(const transport::ConnectionStatus& s) {
    // The view starts from the shared nine keys, so changing first_nine changes both the view and
    // the sync payload in the same way.
    Json out = first_nine(s);
    out["handshake_count"] = value_or_null(s.handshake_count);
    out["time_since_last_handshake_secs"] = value_or_null(s.time_since_last_handshake_secs);
    out["estimated_rtt_ms"] = value_or_null(s.estimated_rtt_ms);
    // JSON numbers cannot hold NaN or infinity, so a non-finite ratio becomes null, the same as an
    // absent one.
    out["packet_loss_ratio"] = s.packet_loss_ratio && std::isfinite(*s.packet_loss_ratio)
                                   ? Json(*s.packet_loss_ratio)
                                   : Json(nullptr);
    out["connection_duration_secs"] = value_or_null(s.connection_duration_secs);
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
    out["public_key"] = value_or_null(snapshot.public_key);
    out["session_token"] = value_or_null(snapshot.session_token);
    // The filter list uses the transport layer's own JSON form, not a shape defined here.
    out["dns_filters"] = transport::to_json(snapshot.dns_filters);
    out["allow_local_network"] = snapshot.allow_local_network;
    return out;
}

Json log_entry_views(const std::vector<transport::LogEntry>& entries) {
    // An empty entry list gives an empty array, not null.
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
