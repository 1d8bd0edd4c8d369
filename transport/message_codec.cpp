/*
 * Turns the IPC values into bytes and back with one pair of templates, put and get, that choose a
 * form by the value's type. Scalars and texts go straight to the Writer or Reader; options, lists
 * and variants add a presence tag, a count or an index before their contents; and records recurse
 * into the tuple of references that their fields() overload returns. IpAddr, VpnState and
 * RequestId have hand-written forms, which overload resolution picks ahead of the templates.
 * Decoding stops at the first failed read and passes its CodecError up unchanged. The macro at the
 * end turns the templates into the encode/decode pair for each listed type.
 */
#include "transport/message_codec.hpp"

#include <algorithm>
#include <concepts>
#include <tuple>
#include <type_traits>
#include <utility>

namespace qorb::transport {
namespace {

// ---- The field lists ----
// A record's byte form is its fields in the order listed here and nothing else, so each list
// IS the wire layout of its type; encoding and decoding both walk the same list. The lists
// follow the declaration order in messages.hpp.

// `Of<T> auto& v` takes a T or a const T: one list serves the writer and the reader.
template <class U, class T>
concept Of = std::same_as<std::remove_const_t<U>, T>;

// Unit alternatives carry nothing.
template <class T>
requires std::is_empty_v<T> std::tuple<> fields(T&) {
    // An empty tuple, so put writes no bytes for a unit type and get's && fold over no fields
    // yields true, reading none.
    return {};
}

// Each overload returns references into the value, so put reads through them and get writes
// through them; the order of names in std::tie is the order of the bytes.
auto fields(Of<SocketAddr> auto& a) {
    return std::tie(a.ip, a.port);
}
auto fields(Of<DnsFilters> auto& f) {
    return std::tie(f.ads, f.trackers, f.malware, f.adult, f.gambling, f.social);
}
auto fields(Of<VpnConfig> auto& c) {
    return std::tie(c.private_key, c.public_key, c.preshared_key, c.endpoint, c.addresses,
                    c.allowed_ips, c.dns, c.mtu, c.keepalive);
}
auto fields(Of<ConnectionStatus> auto& s) {
    // Each optional member here is written as a presence byte followed by its value when present;
    // the state goes through VpnState's hand-written form.
    return std::tie(s.state, s.error, s.connected_at, s.endpoint, s.last_handshake, s.tx_bytes,
                    s.rx_bytes, s.tx_bandwidth, s.rx_bandwidth, s.handshake_count,
                    s.time_since_last_handshake_secs, s.estimated_rtt_ms, s.packet_loss_ratio,
                    s.connection_duration_secs);
}
auto fields(Of<LogEntry> auto& e) {
    return std::tie(e.timestamp, e.level, e.target, e.message);
}
auto fields(Of<StateSnapshot> auto& s) {
    return std::tie(s.public_key, s.session_token, s.dns_filters, s.allow_local_network);
}

auto fields(Of<command::SetConfig> auto& c) {
    return std::tie(c.config);
}
auto fields(Of<command::GetLogs> auto& c) {
    return std::tie(c.count);
}
auto fields(Of<command::SetCrashReporting> auto& c) {
    return std::tie(c.enabled);
}
auto fields(Of<command::SetDnsFilters> auto& c) {
    return std::tie(c.filters);
}
auto fields(Of<command::SetAllowLocalNetwork> auto& c) {
    return std::tie(c.allow);
}
auto fields(Of<command::SetSessionToken> auto& c) {
    return std::tie(c.token);
}

auto fields(Of<data::Status> auto& d) {
    return std::tie(d.status);
}
auto fields(Of<data::Keypair> auto& d) {
    return std::tie(d.private_key, d.public_key);
}
auto fields(Of<data::PublicKey> auto& d) {
    return std::tie(d.key);
}
auto fields(Of<data::Logs> auto& d) {
    return std::tie(d.entries);
}
auto fields(Of<data::CrashReporting> auto& d) {
    return std::tie(d.enabled);
}
auto fields(Of<data::DaemonVersion> auto& d) {
    return std::tie(d.version);
}
auto fields(Of<data::DnsFilters> auto& d) {
    return std::tie(d.filters);
}
auto fields(Of<data::AllowLocalNetwork> auto& d) {
    return std::tie(d.allow);
}
auto fields(Of<data::SessionToken> auto& d) {
    return std::tie(d.token);
}
auto fields(Of<data::State> auto& d) {
    return std::tie(d.snapshot);
}

auto fields(Of<Response::Success> auto& s) {
    return std::tie(s.data);
}
auto fields(Of<Response::Error> auto& e) {
    return std::tie(e.message);
}
// Response's only field is its variant: index 0 for Success and 1 for Error, then that
// alternative's record. Response::error("x") becomes the index 1 followed by the text "x".
auto fields(Of<Response> auto& r) {
    return std::tie(r.value);
}
auto fields(Of<IpcMessage> auto& m) {
    // Example: a GetLogs{50} message is the 16-byte id as a byte string, payload index 0
    // (Command), command index 6, the varint 50, then the timestamp.
    return std::tie(m.id, m.payload, m.timestamp);
}

// Met by any type that has a fields overload; put and get use the record form only for these, and
// the static_assert rejects any other type at compile time.
template <class T>
concept Record = requires(T& value) {
    fields(value);
};

// These pick the option, list and variant branches of put and get, and they match only
// std::optional, std::vector and std::variant.
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsList = false;
template <class T>
inline constexpr bool kIsList<std::vector<T>> = true;
template <class T>
inline constexpr bool kIsVariant = false;
template <class... T>
inline constexpr bool kIsVariant<std::variant<T...>> = true;

// On success the read value is moved into field; on failure field is left unchanged and the
// reader's error is returned, so callers can return it as it is.
template <class T>
CodecResult<> assign(CodecResult<T> read, T& field) {
    if (!read) return std::unexpected(read.error());
    field = std::move(*read);
    return {};
}

// ---- Values with a form of their own ----

constexpr std::size_t kRequestIdSize = 16;

void put(Writer& w, const IpAddr& a) {
    w.varint(static_cast<std::uint8_t>(a.family()));
    w.raw(a.octets());
}

CodecResult<> get(Reader& r, IpAddr& out) {
    std::uint32_t family = 0;
    if (auto ok = assign(r.u32(), family); !ok) return ok;
    if (family > 1) return std::unexpected(CodecError::InvalidValue);
    // Family 0 reads 4 octets and family 1 reads 16; any other family is refused before any octet
    // is read.
    auto octets = r.raw(family == 0 ? 4 : 16);
    if (!octets) return std::unexpected(octets.error());
    const auto& o = *octets;
    if (family == 0) {
        out = IpAddr::v4({o[0], o[1], o[2], o[3]});
    } else {
        // A v6 address is rebuilt by copying the 16 octets just read into an array.
        std::array<std::uint8_t, 16> v6{};
        std::copy(o.begin(), o.end(), v6.begin());
        out = IpAddr::v6(v6);
    }
    return {};
}

// An enumeration whose Error variant alone carries a text.
void put(Writer& w, const VpnState& s) {
    w.varint(static_cast<std::uint8_t>(s.kind()));
    if (s.is(VpnState::Kind::Error)) w.text(s.error_text());
}

CodecResult<> get(Reader& r, VpnState& s) {
    std::uint32_t index = 0;
    if (auto ok = assign(r.u32(), index); !ok) return ok;
    // Checked before the cast: the kind is a byte, and 259 must not pass for 3.
    if (index > static_cast<std::uint32_t>(VpnState::Kind::Error))
        return std::unexpected(CodecError::InvalidValue);
    // Each kind is rebuilt by its factory; only Error reads further, taking the text that follows
    // the index.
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
            if (auto ok = assign(r.text(), text); !ok) return ok;
            s = VpnState::error(std::move(text));
            return {};
        }
    }
    // Only reached for a value that the switch does not list.
    return std::unexpected(CodecError::InvalidValue);
}

// A byte string on the wire, but only one length is a request id.
void put(Writer& w, const RequestId& id) {
    w.bytes(id);
}

CodecResult<> get(Reader& r, RequestId& id) {
    auto bytes = r.bytes();
    if (!bytes) return std::unexpected(bytes.error());
    // The length is checked before copying, so a 15- or 17-byte string fails with InvalidValue and
    // leaves id as it was.
    if (bytes->size() != kRequestIdSize) return std::unexpected(CodecError::InvalidValue);
    std::copy(bytes->begin(), bytes->end(), id.begin());
    return {};
}

// ---- The forms of every other field type ----
// Scalars, texts, options, lists, enumerations (a variant index, then the alternative) and
// records (their field list).

// Reads a variant index and default-constructs that alternative of V in `out`.
template <class V, std::size_t... I>
bool emplace_index(V& out, std::size_t index, std::index_sequence<I...>) {
    return ((index == I ? (out.template emplace<I>(), true) : false) || ...);
}

template <class T>
void put(Writer& w, const T& v) {
    // bool is tested before the unsigned branch because std::is_unsigned_v<bool> holds; in the
    // other order bools would be written as varints.
    if constexpr (std::is_same_v<T, bool>) {
        w.boolean(v);
    } else if constexpr (std::is_unsigned_v<T>) {
        // Every unsigned width shares the varint form; get reads each one back by its exact width,
        // u16, u32 or u64.
        w.varint(v);
    } else if constexpr (std::is_same_v<T, double>) {
        w.f64(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        w.text(v);
    } else if constexpr (kIsOptional<T>) {
        // A presence byte of 1 or 0, then the value only when it is present.
        w.byte(v ? 1 : 0);
        if (v) put(w, *v);
    } else if constexpr (kIsList<T>) {
        // The element count, then each element in order.
        w.varint(v.size());
        for (const auto& e : v) put(w, e);
    } else if constexpr (kIsVariant<T>) {
        // The alternative's index, then that alternative in its own form.
        w.varint(v.index());
        std::visit([&](const auto& alternative) { put(w, alternative); }, v);
    } else {
        static_assert(Record<T>, "a type without a byte form");
        // A record is its fields in the order fields() returns them, with no tag or length of its
        // own.
        std::apply([&](const auto&... field) { (put(w, field), ...); }, fields(v));
    }
}

template <class T>
CodecResult<> get(Reader& r, T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        return assign(r.boolean(), v);
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        return assign(r.u16(), v);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return assign(r.u32(), v);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return assign(r.u64(), v);
    } else if constexpr (std::is_same_v<T, double>) {
        return assign(r.f64(), v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return assign(r.text(), v);
    } else if constexpr (kIsOptional<T>) {
        bool present = false;
        // When present, the value is read into a fresh default before v is touched, so a failed
        // read leaves v's previous content.
        if (auto ok = assign(r.option_tag(), present); !ok) return ok;
        if (!present) {
            v.reset();
            return {};
        }
        typename T::value_type value{};
        if (auto ok = get(r, value); !ok) return ok;
        v = std::move(value);
        return {};
    } else if constexpr (kIsList<T>) {
        using Element = typename T::value_type;
        std::uint64_t n = 0;
        if (auto ok = assign(r.count(), n); !ok) return ok;
        v.clear();
        // Reserves only what reserve_hint grants for n elements of this size, not n itself, so the
        // claimed count alone does not decide the allocation.
        v.reserve(r.reserve_hint(n, sizeof(Element)));
        for (std::uint64_t i = 0; i < n; ++i) {
            // Each element is charged to the reader before it is built; a refused charge ends the
            // list with that error.
            if (auto paid = r.charge(sizeof(Element)); !paid) return paid;
            Element element{};
            if (auto ok = get(r, element); !ok) return ok;
            v.push_back(std::move(element));
        }
        return {};
    } else if constexpr (kIsVariant<T>) {
        std::uint32_t index = 0;
        if (auto ok = assign(r.u32(), index); !ok) return ok;
        // The alternative is default-constructed first and its contents are then read into it; an
        // index out of range fails with InvalidValue.
        if (!emplace_index(v, index, std::make_index_sequence<std::variant_size_v<T>>{}))
            return std::unexpected(CodecError::InvalidValue);
        return std::visit([&](auto& alternative) { return get(r, alternative); }, v);
    } else {
        static_assert(Record<T>, "a type without a byte form");
        // Field by field, stopping at the first that does not read.
        CodecError error{};
        // Keeps the code of the first failure; the && fold below stops at the first false, so
        // later fields are not read and error keeps that code.
        auto read = [&](auto& field) {
            auto ok = get(r, field);
            if (!ok) error = ok.error();
            return ok.has_value();
        };
        if (std::apply([&](auto&... field) { return (read(field) && ...); }, fields(v))) return {};
        return std::unexpected(error);
    }
}

}  // namespace

// Gives each listed type an encode and a decode with external linkage that call put and get, which
// stay inside the anonymous namespace.
#define QORB_DEFINE_CODEC(T)                  \
    void encode(Writer& w, const T& value) {  \
        put(w, value);                        \
    }                                         \
    CodecResult<> decode(Reader& r, T& out) { \
        return get(r, out);                   \
    }
// Expands once per type in QORB_WIRE_VALUES; Command and ResponseData take the variant branch,
// while Response and IpcMessage take the record branch.
QORB_WIRE_VALUES(QORB_DEFINE_CODEC)
#undef QORB_DEFINE_CODEC

}  // namespace qorb::transport
