/*
 * Writes VpnConfig and DnsFilters as JSON objects, and reads them back from a parsed document or
 * from text, reporting each failure as a message string. Each reader opens the document through
 * common::json's Record with the expected key names, then reads each present field by its index
 * with the common::json helpers, leaving absent fields at their defaults. The VpnConfig reader
 * sets aside the message for the first missing field and reports it only after every present field
 * has been checked; the DnsFilters reader treats every flag as optional.
 */
#include "transport/message_json.hpp"

#include <optional>

#include "common/json.hpp"

namespace qorb::transport {
namespace cj = common::json;
namespace {

// Indices into the record opened below; their order must match the key list passed to
// Record::open, and kVpnConfigFields, 9, is their count.
enum VpnConfigField : std::size_t {
    kPrivateKey,
    kPublicKey,
    kPresharedKey,
    kEndpoint,
    kAddresses,
    kAllowedIps,
    kDns,
    kMtu,
    kKeepalive,
    kVpnConfigFields,
};

// Only a JSON string is accepted; its text goes to SocketAddr::parse, whose error is passed
// through.
std::expected<SocketAddr, std::string> read_socket_addr(const nlohmann::json& v) {
    if (!v.is_string()) return std::unexpected(cj::invalid_type(v, "socket address"));
    return SocketAddr::parse(v.get_ref<const std::string&>());
}

std::expected<std::vector<IpAddr>, std::string> read_ip_list(const nlohmann::json& v) {
    if (!v.is_array()) return std::unexpected(cj::invalid_type(v, "a sequence"));
    std::vector<IpAddr> out;
    out.reserve(v.size());
    // Stops at the first element that is not a string or does not parse, returning that element's
    // message.
    for (const auto& element : v) {
        if (!element.is_string()) return std::unexpected(cj::invalid_type(element, "IP address"));
        auto ip = IpAddr::parse(element.get_ref<const std::string&>());
        if (!ip) return std::unexpected(ip.error());
        out.push_back(*ip);
    }
    return out;
}

}  // namespace

nlohmann::ordered_json to_json(const VpnConfig& c) {
    // ordered_json keeps insertion order, so the keys come out in field order.
    nlohmann::ordered_json j;
    j["private_key"] = c.private_key;
    j["public_key"] = c.public_key;
    j["preshared_key"] = c.preshared_key;
    j["endpoint"] = c.endpoint.to_string();
    j["addresses"] = c.addresses;
    j["allowed_ips"] = c.allowed_ips;
    auto dns = nlohmann::ordered_json::array();
    for (const auto& ip : c.dns) dns.push_back(ip.to_string());
    j["dns"] = std::move(dns);
    j["mtu"] = c.mtu;
    // An absent keepalive is written as null, which the reader treats like a missing key.
    j["keepalive"] = c.keepalive ? nlohmann::ordered_json(*c.keepalive) : nullptr;
    return j;
}

nlohmann::ordered_json to_json(const DnsFilters& f) {
    nlohmann::ordered_json j;
    j["ads"] = f.ads;
    j["trackers"] = f.trackers;
    j["malware"] = f.malware;
    j["adult"] = f.adult;
    j["gambling"] = f.gambling;
    j["social"] = f.social;
    return j;
}

std::expected<VpnConfig, std::string> vpn_config_from_json(const nlohmann::json& value) {
    auto record = cj::Record::open(value, "VpnConfig",
                                   {"private_key", "public_key", "preshared_key", "endpoint",
                                    "addresses", "allowed_ips", "dns", "mtu", "keepalive"},
                                   kVpnConfigFields);
    if (!record) return std::unexpected(record.error());

    // Like the derive-style readers the front-end's texts come from: a wrong value is reported
    // before a missing field, and missing fields in field order.
    VpnConfig c;
    std::optional<std::string> missing;
    // True when the key is there; otherwise the message from require() is kept for the first
    // absent field only, so the earliest missing field in order is the one reported.
    auto present = [&](std::size_t i) {
        if (record->get(i)) return true;
        if (!missing) missing = record->require(i).error();
        return false;
    };
    // Only called after present() returned true, so the pointer is non-null.
    auto field = [&](std::size_t i) -> const nlohmann::json& { return *record->get(i); };
    auto fail = [](std::string e) { return std::unexpected(std::move(e)); };

    if (present(kPrivateKey)) {
        auto s = cj::read_string(field(kPrivateKey));
        if (!s) return fail(s.error());
        c.private_key = std::move(*s);
    }
    if (present(kPublicKey)) {
        auto s = cj::read_string(field(kPublicKey));
        if (!s) return fail(s.error());
        c.public_key = std::move(*s);
    }
    if (present(kPresharedKey)) {
        auto s = cj::read_string(field(kPresharedKey));
        if (!s) return fail(s.error());
        c.preshared_key = std::move(*s);
    }
    if (present(kEndpoint)) {
        auto a = read_socket_addr(field(kEndpoint));
        if (!a) return fail(a.error());
        c.endpoint = *a;
    }
    if (present(kAddresses)) {
        auto l = cj::read_string_list(field(kAddresses));
        if (!l) return fail(l.error());
        c.addresses = std::move(*l);
    }
    if (present(kAllowedIps)) {
        auto l = cj::read_string_list(field(kAllowedIps));
        if (!l) return fail(l.error());
        c.allowed_ips = std::move(*l);
    }
    if (present(kDns)) {
        auto l = read_ip_list(field(kDns));
        if (!l) return fail(l.error());
        c.dns = std::move(*l);
    }
    if (present(kMtu)) {
        auto m = cj::read_u16(field(kMtu));
        if (!m) return fail(m.error());
        c.mtu = *m;
    }
    // keepalive does not go through present(): when it is absent or null it stays empty and never
    // counts as missing.
    if (const auto* k = record->get(kKeepalive); k && !k->is_null()) {
        auto v = cj::read_u16(*k);
        if (!v) return fail(v.error());
        c.keepalive = *v;
    }
    // Reached only when every present field read well. For example, with dns missing and mtu of
    // the wrong type, the mtu error returned above is the one reported.
    if (missing) return fail(std::move(*missing));
    return c;
}

std::expected<DnsFilters, std::string> dns_filters_from_json(const nlohmann::json& value) {
    auto record = cj::Record::open(
        value, "DnsFilters", {"ads", "trackers", "malware", "adult", "gambling", "social"}, 0);
    if (!record) return std::unexpected(record.error());
    DnsFilters f;
    // In the same order as the keys passed to open, so index i of the record names flags[i]; an
    // absent flag stays false.
    bool* flags[] = {&f.ads, &f.trackers, &f.malware, &f.adult, &f.gambling, &f.social};
    for (std::size_t i = 0; i < std::size(flags); ++i) {
        const auto* v = record->get(i);
        if (!v) continue;
        auto b = cj::read_bool(*v);
        if (!b) return std::unexpected(b.error());
        *flags[i] = *b;
    }
    return f;
}

std::expected<VpnConfig, std::string> parse_vpn_config(std::string_view text) {
    // A document that fails parse_strict returns its message without reaching the reader.
    auto doc = cj::parse_strict(text);
    if (!doc) return std::unexpected(doc.error());
    return vpn_config_from_json(*doc);
}

std::expected<DnsFilters, std::string> parse_dns_filters(std::string_view text) {
    auto doc = cj::parse_strict(text);
    if (!doc) return std::unexpected(doc.error());
    return dns_filters_from_json(*doc);
}

}  // namespace qorb::transport
