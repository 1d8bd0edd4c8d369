/*
 * Renders a service Response as the JSON that qorbctl prints. An error answer becomes
 * {"ok":false,"error":...}. A success answer becomes {"ok":true,"data":...}, where DataJson picks
 * the shape for each kind of payload. ordered_json keeps keys in insertion order, so every line
 * lists its fields in the order they are written here.
 */
#include "tests/tools/response_json.hpp"

namespace qorb::tools {

namespace {

using nlohmann::ordered_json;
using namespace transport;

// An empty optional becomes JSON null rather than a missing key, so every field appears in the
// output.
template <class T>
ordered_json opt(const std::optional<T>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
}

ordered_json filters_json(const DnsFilters& f) {
    return {{"ads", f.ads},     {"trackers", f.trackers}, {"malware", f.malware},
            {"adult", f.adult}, {"gambling", f.gambling}, {"social", f.social}};
}

ordered_json status_json(const ConnectionStatus& s) {
    ordered_json endpoint = nullptr;
    // The endpoint is written as the text from its to_string, or null when there is none.
    if (s.endpoint) endpoint = s.endpoint->to_string();
    return {{"state", std::string(s.state.name())},
            {"error", opt(s.error)},
            {"connected_at", opt(s.connected_at)},
            {"endpoint", endpoint},
            {"last_handshake", opt(s.last_handshake)},
            {"tx_bytes", opt(s.tx_bytes)},
            {"rx_bytes", opt(s.rx_bytes)},
            {"tx_bandwidth", opt(s.tx_bandwidth)},
            {"rx_bandwidth", opt(s.rx_bandwidth)},
            {"handshake_count", opt(s.handshake_count)},
            {"time_since_last_handshake_secs", opt(s.time_since_last_handshake_secs)},
            {"estimated_rtt_ms", opt(s.estimated_rtt_ms)},
            {"packet_loss_ratio", opt(s.packet_loss_ratio)},
            {"connection_duration_secs", opt(s.connection_duration_secs)}};
}

// A visitor with one overload per payload type; std::visit does not compile unless every
// alternative of the data variant has a matching overload.
struct DataJson {
    ordered_json operator()(const data::Status& d) const { return status_json(d.status); }
    ordered_json operator()(const data::Keypair& d) const {
        return {{"private_key", d.private_key}, {"public_key", d.public_key}};
    }
    ordered_json operator()(const data::PublicKey& d) const { return {{"public_key", d.key}}; }
    ordered_json operator()(const data::Logs& d) const {
        ordered_json out = ordered_json::array();
        for (const auto& e : d.entries)
            out.push_back({{"timestamp", e.timestamp},
                           {"level", e.level},
                           {"target", e.target},
                           {"message", e.message}});
        return out;
    }
    ordered_json operator()(const data::CrashReporting& d) const {
        return {{"crash_reporting", d.enabled}};
    }
    ordered_json operator()(const data::DaemonVersion& d) const { return {{"version", d.version}}; }
    ordered_json operator()(const data::DnsFilters& d) const { return filters_json(d.filters); }
    ordered_json operator()(const data::AllowLocalNetwork& d) const {
        return {{"allow_local_network", d.allow}};
    }
    ordered_json operator()(const data::SessionToken& d) const {
        return {{"session_token", opt(d.token)}};
    }
    ordered_json operator()(const data::State& d) const {
        return {{"public_key", opt(d.snapshot.public_key)},
                {"session_token", opt(d.snapshot.session_token)},
                {"dns_filters", filters_json(d.snapshot.dns_filters)},
                {"allow_local_network", d.snapshot.allow_local_network}};
    }
};

}  // namespace

ordered_json response_json(const Response& response) {
    // The error check runs first, so an error answer never carries data.
    if (auto* text = response.error_text()) return {{"ok", false}, {"error", *text}};
    // A success answer without a payload still carries the "data" key, with the value null.
    ordered_json data = nullptr;
    if (auto* d = response.data()) data = std::visit(DataJson{}, *d);
    return {{"ok", true}, {"data", data}};
}

}  // namespace qorb::tools
