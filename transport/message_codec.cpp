#include "transport/message_codec.hpp"

#include <algorithm>
#include <array>
#include <utility>

// Every decode step returns early with the first error; the macro keeps the field lists
// readable as the plain sequences they are on the wire.
#define TRY(expr)                                                                                 \
    do {                                                                                          \
        if (auto try_result_ = (expr); !try_result_) return std::unexpected(try_result_.error()); \
    } while (0)
#define TRY_ASSIGN(lhs, expr)                                          \
    do {                                                               \
        auto try_result_ = (expr);                                     \
        if (!try_result_) return std::unexpected(try_result_.error()); \
        lhs = std::move(*try_result_);                                 \
    } while (0)

namespace qorb::transport {
namespace {

constexpr std::size_t kRequestIdSize = 16;

// Field helpers for the shapes that recur: optionals and lists.
void put(Writer& w, std::uint64_t v) {
    w.varint(v);
}
void put(Writer& w, std::uint32_t v) {
    w.varint(v);
}
void put(Writer& w, std::uint16_t v) {
    w.varint(v);
}
void put(Writer& w, bool v) {
    w.boolean(v);
}
void put(Writer& w, double v) {
    w.f64(v);
}
void put(Writer& w, const std::string& v) {
    w.text(v);
}
template <class T>
void put(Writer& w, const T& v) {
    encode(w, v);
}
template <class T>
void put(Writer& w, const std::optional<T>& v) {
    w.byte(v ? 1 : 0);
    if (v) put(w, *v);
}
template <class T>
void put(Writer& w, const std::vector<T>& v) {
    w.varint(v.size());
    for (const auto& e : v) put(w, e);
}

CodecResult<> get(Reader& r, std::uint64_t& v) {
    TRY_ASSIGN(v, r.u64());
    return {};
}
CodecResult<> get(Reader& r, std::uint32_t& v) {
    TRY_ASSIGN(v, r.u32());
    return {};
}
CodecResult<> get(Reader& r, std::uint16_t& v) {
    TRY_ASSIGN(v, r.u16());
    return {};
}
CodecResult<> get(Reader& r, bool& v) {
    TRY_ASSIGN(v, r.boolean());
    return {};
}
CodecResult<> get(Reader& r, double& v) {
    TRY_ASSIGN(v, r.f64());
    return {};
}
CodecResult<> get(Reader& r, std::string& v) {
    TRY_ASSIGN(v, r.text());
    return {};
}
template <class T>
CodecResult<> get(Reader& r, T& v) {
    return decode(r, v);
}
template <class T>
CodecResult<> get(Reader& r, std::optional<T>& v) {
    bool present = false;
    TRY_ASSIGN(present, r.option_tag());
    if (!present) {
        v.reset();
        return {};
    }
    T value{};
    TRY(get(r, value));
    v = std::move(value);
    return {};
}
template <class T>
CodecResult<> get(Reader& r, std::vector<T>& v) {
    std::uint64_t n = 0;
    TRY_ASSIGN(n, r.count());
    v.clear();
    v.reserve(r.reserve_hint(n, sizeof(T)));
    for (std::uint64_t i = 0; i < n; ++i) {
        TRY(r.charge(sizeof(T)));
        T element{};
        TRY(get(r, element));
        v.push_back(std::move(element));
    }
    return {};
}

// Reads a variant index and default-constructs that alternative of V in `out`.
template <class V, std::size_t... I>
bool emplace_index(V& out, std::size_t index, std::index_sequence<I...>) {
    return ((index == I ? (out.template emplace<I>(), true) : false) || ...);
}
template <class V>
CodecResult<> get_variant_index(Reader& r, V& out) {
    std::uint32_t index = 0;
    TRY_ASSIGN(index, r.u32());
    if (!emplace_index(out, index, std::make_index_sequence<std::variant_size_v<V>>{}))
        return std::unexpected(CodecError::InvalidValue);
    return {};
}

// Unit alternatives carry nothing; these overloads give them the empty form.
template <class T>
requires std::is_empty_v<T>
void encode_fields(Writer&, const T&) {}
template <class T>
requires std::is_empty_v<T> CodecResult<> decode_fields(Reader&, T&) {
    return {};
}

void encode_fields(Writer& w, const command::SetConfig& c) {
    put(w, c.config);
}
void encode_fields(Writer& w, const command::GetLogs& c) {
    put(w, c.count);
}
void encode_fields(Writer& w, const command::SetCrashReporting& c) {
    put(w, c.enabled);
}
void encode_fields(Writer& w, const command::SetDnsFilters& c) {
    put(w, c.filters);
}
void encode_fields(Writer& w, const command::SetAllowLocalNetwork& c) {
    put(w, c.allow);
}
void encode_fields(Writer& w, const command::SetSessionToken& c) {
    put(w, c.token);
}
CodecResult<> decode_fields(Reader& r, command::SetConfig& c) {
    return get(r, c.config);
}
CodecResult<> decode_fields(Reader& r, command::GetLogs& c) {
    return get(r, c.count);
}
CodecResult<> decode_fields(Reader& r, command::SetCrashReporting& c) {
    return get(r, c.enabled);
}
CodecResult<> decode_fields(Reader& r, command::SetDnsFilters& c) {
    return get(r, c.filters);
}
CodecResult<> decode_fields(Reader& r, command::SetAllowLocalNetwork& c) {
    return get(r, c.allow);
}
CodecResult<> decode_fields(Reader& r, command::SetSessionToken& c) {
    return get(r, c.token);
}

void encode_fields(Writer& w, const data::Status& d) {
    put(w, d.status);
}
void encode_fields(Writer& w, const data::Keypair& d) {
    put(w, d.private_key);
    put(w, d.public_key);
}
void encode_fields(Writer& w, const data::PublicKey& d) {
    put(w, d.key);
}
void encode_fields(Writer& w, const data::Logs& d) {
    put(w, d.entries);
}
void encode_fields(Writer& w, const data::CrashReporting& d) {
    put(w, d.enabled);
}
void encode_fields(Writer& w, const data::DaemonVersion& d) {
    put(w, d.version);
}
void encode_fields(Writer& w, const data::DnsFilters& d) {
    put(w, d.filters);
}
void encode_fields(Writer& w, const data::AllowLocalNetwork& d) {
    put(w, d.allow);
}
void encode_fields(Writer& w, const data::SessionToken& d) {
    put(w, d.token);
}
void encode_fields(Writer& w, const data::State& d) {
    put(w, d.snapshot);
}
CodecResult<> decode_fields(Reader& r, data::Status& d) {
    return get(r, d.status);
}
CodecResult<> decode_fields(Reader& r, data::Keypair& d) {
    TRY(get(r, d.private_key));
    return get(r, d.public_key);
}
CodecResult<> decode_fields(Reader& r, data::PublicKey& d) {
    return get(r, d.key);
}
CodecResult<> decode_fields(Reader& r, data::Logs& d) {
    return get(r, d.entries);
}
CodecResult<> decode_fields(Reader& r, data::CrashReporting& d) {
    return get(r, d.enabled);
}
CodecResult<> decode_fields(Reader& r, data::DaemonVersion& d) {
    return get(r, d.version);
}
CodecResult<> decode_fields(Reader& r, data::DnsFilters& d) {
    return get(r, d.filters);
}
CodecResult<> decode_fields(Reader& r, data::AllowLocalNetwork& d) {
    return get(r, d.allow);
}
CodecResult<> decode_fields(Reader& r, data::SessionToken& d) {
    return get(r, d.token);
}
CodecResult<> decode_fields(Reader& r, data::State& d) {
    return get(r, d.snapshot);
}

void encode_fields(Writer& w, const Response::Success& s) {
    put(w, s.data);
}
void encode_fields(Writer& w, const Response::Error& e) {
    put(w, e.message);
}
CodecResult<> decode_fields(Reader& r, Response::Success& s) {
    return get(r, s.data);
}
CodecResult<> decode_fields(Reader& r, Response::Error& e) {
    return get(r, e.message);
}

void encode_fields(Writer& w, const Command& c) {
    encode(w, c);
}
void encode_fields(Writer& w, const Response& v) {
    encode(w, v);
}
CodecResult<> decode_fields(Reader& r, Command& c) {
    return decode(r, c);
}
CodecResult<> decode_fields(Reader& r, Response& v) {
    return decode(r, v);
}

template <class V>
void put_variant(Writer& w, const V& v) {
    w.varint(v.index());
    std::visit([&](const auto& alt) { encode_fields(w, alt); }, v);
}
template <class V>
CodecResult<> get_variant(Reader& r, V& v) {
    TRY(get_variant_index(r, v));
    return std::visit([&](auto& alt) { return decode_fields(r, alt); }, v);
}

}  // namespace

void encode(Writer& w, const IpAddr& a) {
    w.varint(static_cast<std::uint8_t>(a.family()));
    w.raw(a.octets());
}

CodecResult<> decode(Reader& r, IpAddr& out) {
    std::uint32_t family = 0;
    TRY_ASSIGN(family, r.u32());
    if (family == 0) {
        std::span<const std::uint8_t> o;
        TRY_ASSIGN(o, r.raw(4));
        out = IpAddr::v4({o[0], o[1], o[2], o[3]});
        return {};
    }
    if (family == 1) {
        std::span<const std::uint8_t> o;
        TRY_ASSIGN(o, r.raw(16));
        std::array<std::uint8_t, 16> octets{};
        std::copy(o.begin(), o.end(), octets.begin());
        out = IpAddr::v6(octets);
        return {};
    }
    return std::unexpected(CodecError::InvalidValue);
}

void encode(Writer& w, const SocketAddr& a) {
    encode(w, a.ip);
    w.varint(a.port);
}

CodecResult<> decode(Reader& r, SocketAddr& out) {
    TRY(decode(r, out.ip));
    return get(r, out.port);
}

void encode(Writer& w, const DnsFilters& f) {
    for (bool flag : {f.ads, f.trackers, f.malware, f.adult, f.gambling, f.social}) w.boolean(flag);
}

CodecResult<> decode(Reader& r, DnsFilters& f) {
    for (bool* flag : {&f.ads, &f.trackers, &f.malware, &f.adult, &f.gambling, &f.social})
        TRY(get(r, *flag));
    return {};
}

void encode(Writer& w, const VpnConfig& c) {
    put(w, c.private_key);
    put(w, c.public_key);
    put(w, c.preshared_key);
    put(w, c.endpoint);
    put(w, c.addresses);
    put(w, c.allowed_ips);
    put(w, c.dns);
    put(w, c.mtu);
    put(w, c.keepalive);
}

CodecResult<> decode(Reader& r, VpnConfig& c) {
    TRY(get(r, c.private_key));
    TRY(get(r, c.public_key));
    TRY(get(r, c.preshared_key));
    TRY(get(r, c.endpoint));
    TRY(get(r, c.addresses));
    TRY(get(r, c.allowed_ips));
    TRY(get(r, c.dns));
    TRY(get(r, c.mtu));
    return get(r, c.keepalive);
}

void encode(Writer& w, const VpnState& s) {
    w.varint(static_cast<std::uint8_t>(s.kind()));
    if (s.is(VpnState::Kind::Error)) w.text(s.error_text());
}

CodecResult<> decode(Reader& r, VpnState& s) {
    std::uint32_t index = 0;
    TRY_ASSIGN(index, r.u32());
    // Checked before the cast: the kind is a byte, and 259 must not pass for 3.
    if (index > static_cast<std::uint32_t>(VpnState::Kind::Error))
        return std::unexpected(CodecError::InvalidValue);
    switch (static_cast<VpnState::Kind>(index)) {
        case VpnState::Kind::Disconnected:
            s = VpnState::disconnected();
            return {};
        case VpnState::Kind::Connecting:
            s = VpnState::connecting();
            return {};
        case VpnState::Kind::Handshaking:
            s = VpnState::handshaking();
            return {};
        case VpnState::Kind::Connected:
            s = VpnState::connected();
            return {};
        case VpnState::Kind::Reconnecting:
            s = VpnState::reconnecting();
            return {};
        case VpnState::Kind::Disconnecting:
            s = VpnState::disconnecting();
            return {};
        case VpnState::Kind::Error: {
            std::string text;
            TRY(get(r, text));
            s = VpnState::error(std::move(text));
            return {};
        }
    }
    return std::unexpected(CodecError::InvalidValue);
}

void encode(Writer& w, const ConnectionStatus& s) {
    put(w, s.state);
    put(w, s.error);
    put(w, s.connected_at);
    put(w, s.endpoint);
    put(w, s.last_handshake);
    put(w, s.tx_bytes);
    put(w, s.rx_bytes);
    put(w, s.tx_bandwidth);
    put(w, s.rx_bandwidth);
    put(w, s.handshake_count);
    put(w, s.time_since_last_handshake_secs);
    put(w, s.estimated_rtt_ms);
    put(w, s.packet_loss_ratio);
    put(w, s.connection_duration_secs);
}

CodecResult<> decode(Reader& r, ConnectionStatus& s) {
    TRY(get(r, s.state));
    TRY(get(r, s.error));
    TRY(get(r, s.connected_at));
    TRY(get(r, s.endpoint));
    TRY(get(r, s.last_handshake));
    TRY(get(r, s.tx_bytes));
    TRY(get(r, s.rx_bytes));
    TRY(get(r, s.tx_bandwidth));
    TRY(get(r, s.rx_bandwidth));
    TRY(get(r, s.handshake_count));
    TRY(get(r, s.time_since_last_handshake_secs));
    TRY(get(r, s.estimated_rtt_ms));
    TRY(get(r, s.packet_loss_ratio));
    return get(r, s.connection_duration_secs);
}

void encode(Writer& w, const LogEntry& e) {
    put(w, e.timestamp);
    put(w, e.level);
    put(w, e.target);
    put(w, e.message);
}

CodecResult<> decode(Reader& r, LogEntry& e) {
    TRY(get(r, e.timestamp));
    TRY(get(r, e.level));
    TRY(get(r, e.target));
    return get(r, e.message);
}

void encode(Writer& w, const StateSnapshot& s) {
    put(w, s.public_key);
    put(w, s.session_token);
    put(w, s.dns_filters);
    put(w, s.allow_local_network);
}

CodecResult<> decode(Reader& r, StateSnapshot& s) {
    TRY(get(r, s.public_key));
    TRY(get(r, s.session_token));
    TRY(get(r, s.dns_filters));
    return get(r, s.allow_local_network);
}

void encode(Writer& w, const Command& c) {
    put_variant(w, c);
}
CodecResult<> decode(Reader& r, Command& c) {
    return get_variant(r, c);
}
void encode(Writer& w, const ResponseData& d) {
    put_variant(w, d);
}
CodecResult<> decode(Reader& r, ResponseData& d) {
    return get_variant(r, d);
}
void encode(Writer& w, const Response& v) {
    put_variant(w, v.value);
}
CodecResult<> decode(Reader& r, Response& v) {
    return get_variant(r, v.value);
}

void encode(Writer& w, const IpcMessage& m) {
    w.bytes(m.id);
    put_variant(w, m.payload);
    w.varint(m.timestamp);
}

CodecResult<> decode(Reader& r, IpcMessage& m) {
    std::span<const std::uint8_t> id;
    TRY_ASSIGN(id, r.bytes());
    if (id.size() != kRequestIdSize) return std::unexpected(CodecError::InvalidValue);
    std::copy(id.begin(), id.end(), m.id.begin());
    TRY(get_variant(r, m.payload));
    return get(r, m.timestamp);
}

}  // namespace qorb::transport
