#pragma once
// The records the front-end receives for the service's answers, as JSON objects whose keys
// come in the order the front-end contract lists them. Every key is always present; an absent
// value is null.
#include <nlohmann/json.hpp>
#include <vector>

#include "transport/messages.hpp"

namespace qorb::app::vpn {

// ConnectionStatusView: the 14 fields of the status. "state" is the variant's name alone;
// "error" is the Error state's text, else the record's own error; "endpoint" is "a.b.c.d:port"
// or "[v6]:port"; a loss ratio that is not finite is null.
nlohmann::ordered_json connection_status_view(const transport::ConnectionStatus& status);

// The "vpn-status-sync" payload: the first nine keys of the view.
nlohmann::ordered_json status_sync_payload(const transport::ConnectionStatus& status);

// KeypairResult: "private_key", "public_key".
nlohmann::ordered_json keypair_result(const transport::data::Keypair& keypair);

// DaemonStateView: "public_key", "session_token", "dns_filters", "allow_local_network".
nlohmann::ordered_json daemon_state_view(const transport::StateSnapshot& snapshot);

// A list of LogEntryView ("timestamp", "level", "target", "message"), in the service's order.
nlohmann::ordered_json log_entry_views(const std::vector<transport::LogEntry>& entries);

}  // namespace qorb::app::vpn
