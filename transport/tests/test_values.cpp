/*
 * Builds fixed and random transport values for the tests. `hex` and `to_hex` convert between
 * space-separated hex text and bytes. `request` wraps a command with the fixed id `kId`, and
 * `sample_config` returns one fixed configuration. `Generator` draws every value from its single
 * `mt19937`, so a given seed always yields the same sequence of values. `message` picks a command
 * or a response at random and builds it from the smaller helpers (`config`, `status`, `filters`,
 * `text`, `u64`), each of which advances that shared generator.
 */
#include "transport/tests/test_values.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace qorb::transport::testing {

// Only the space character is dropped, not tabs or newlines. Digits are then read two at a time,
// so "0a ff" gives {0x0a, 0xff}. A pair whose first character is not a hex digit makes
// `std::stoul` throw.
std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    std::string digits;
    for (char c : text)
        if (c != ' ') digits += c;
    if (digits.size() % 2) throw std::invalid_argument("odd hex");
    for (std::size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    // A separator is written only once `out` is non-empty, so {0x0a, 0xff} gives "0a ff" and an
    // empty vector gives "".
    for (auto b : bytes) out += fmt::format("{}{:02x}", out.empty() ? "" : " ", b);
    return out;
}

// Uses the fixed id `kId`, so tests can compare encoded requests against `kIdHex`.
IpcMessage request(Command command, std::uint64_t timestamp) {
    return IpcMessage{kId, IpcPayload{std::move(command)}, timestamp};
}

VpnConfig sample_config() {
    return VpnConfig{
        .private_key = "cHJpdmF0ZQ==",
        .public_key = "cHVibGlj",
        .preshared_key = "",
        .endpoint = *SocketAddr::parse("198.18.0.1:51820"),
        .addresses = {"10.66.0.2/32"},
        .allowed_ips = {"0.0.0.0/0", "::/0"},
        .dns = {*IpAddr::parse("10.66.0.1"), *IpAddr::parse("fd00::1")},
        .mtu = 1420,
        .keepalive = 25,
    };
}

std::uint64_t Generator::u64() {
    // Spread over every varint length, not just the large ones.
    int bits = static_cast<int>(rng_() % 65);
    // Each `mt19937` draw is 32 bits, so two draws fill the 64-bit value before it is masked.
    std::uint64_t v = (static_cast<std::uint64_t>(rng_()) << 32) | rng_();
    // `bits` is uniform over 0..64. When `bits` is 64 the full value is kept, because shifting 1
    // by 64 would be undefined. When `bits` is 0 the mask is 0 and the result is 0. For example,
    // `bits` = 7 masks with 0x7f, giving a value below 128.
    return bits == 64 ? v : v & ((std::uint64_t{1} << bits) - 1);
}

std::string Generator::text() {
    // The pieces mix multibyte UTF-8, a newline and double quotes, which are characters that JSON
    // must escape.
    static constexpr std::string_view kPieces[] = {"", "a", "é", "日本", "😀", "\n", "\"q\"", "x y"};
    std::string out;
    // Zero to four pieces are joined, so the result may be empty.
    for (auto n = rng_() % 5; n > 0; --n) out += kPieces[rng_() % std::size(kPieces)];
    return out;
}

DnsFilters Generator::filters() {
    return {coin(), coin(), coin(), coin(), coin(), coin()};
}

VpnConfig Generator::config() {
    VpnConfig c;
    c.private_key = text();
    c.public_key = text();
    c.preshared_key = text();
    // The same 16 random bytes feed both the endpoint and every DNS entry. The IPv4 DNS entries
    // use the first four bytes in reverse order.
    std::array<std::uint8_t, 16> o{};
    for (auto& b : o) b = static_cast<std::uint8_t>(rng_());
    c.endpoint = coin() ? SocketAddr{IpAddr::v4({o[0], o[1], o[2], o[3]}),
                                     static_cast<std::uint16_t>(rng_())}
                        : SocketAddr{IpAddr::v6(o), static_cast<std::uint16_t>(rng_())};
    // Each list gets zero to two entries.
    for (auto n = rng_() % 3; n > 0; --n) c.addresses.push_back(text());
    for (auto n = rng_() % 3; n > 0; --n) c.allowed_ips.push_back(text());
    for (auto n = rng_() % 3; n > 0; --n)
        c.dns.push_back(coin() ? IpAddr::v4({o[3], o[2], o[1], o[0]}) : IpAddr::v6(o));
    // The MTU takes any 16-bit value, including 0.
    c.mtu = static_cast<std::uint16_t>(rng_());
    c.keepalive = maybe(static_cast<std::uint16_t>(rng_()));
    return c;
}

ConnectionStatus Generator::status() {
    ConnectionStatus s;
    // Draws one of six fixed states, or, on 6, an error state carrying random text.
    switch (rng_() % 7) {
        case 0:
            s.state = VpnState::disconnected();
            break;
        case 1:
            s.state = VpnState::connecting();
            break;
        case 2:
            s.state = VpnState::handshaking();
            break;
        case 3:
            s.state = VpnState::connected();
            break;
        case 4:
            s.state = VpnState::reconnecting();
            break;
        case 5:
            s.state = VpnState::disconnecting();
            break;
        default:
            s.state = VpnState::error(text());
            break;
    }
    s.error = maybe(text());
    s.connected_at = maybe(u64());
    s.endpoint = maybe(SocketAddr{IpAddr::v4({198, 18, 0, 1}), static_cast<std::uint16_t>(rng_())});
    s.last_handshake = maybe(u64());
    s.tx_bytes = maybe(u64());
    s.rx_bytes = maybe(u64());
    s.tx_bandwidth = maybe(u64());
    s.rx_bandwidth = maybe(u64());
    s.handshake_count = maybe(static_cast<std::uint32_t>(rng_()));
    s.time_since_last_handshake_secs = maybe(u64());
    s.estimated_rtt_ms = maybe(static_cast<std::uint32_t>(rng_()));
    // The ratio is a multiple of one thousandth between 0.000 and 1.000.
    s.packet_loss_ratio = maybe(static_cast<double>(rng_() % 1001) / 1000.0);
    s.connection_duration_secs = maybe(u64());
    return s;
}

// Only indexes 0 through 17 are valid. `message` draws its index below
// `std::variant_size_v<Command>`, so any `Command` alternative without a case here makes it throw
// `out_of_range`.
Command Generator::command(std::size_t index) {
    switch (index) {
        case 0:
            return command::SetConfig{config()};
        case 1:
            return command::Connect{};
        case 2:
            return command::Disconnect{};
        case 3:
            return command::GetStatus{};
        case 4:
            return command::GenerateKeypair{};
        case 5:
            return command::GetPublicKey{};
        case 6:
            return command::GetLogs{static_cast<std::uint32_t>(rng_())};
        case 7:
            return command::Shutdown{};
        case 8:
            return command::GetCrashReporting{};
        case 9:
            return command::SetCrashReporting{coin()};
        case 10:
            return command::GetDaemonVersion{};
        case 11:
            return command::GetDnsFilters{};
        case 12:
            return command::SetDnsFilters{filters()};
        case 13:
            return command::GetAllowLocalNetwork{};
        case 14:
            return command::SetAllowLocalNetwork{coin()};
        case 15:
            return command::GetSessionToken{};
        case 16:
            return command::SetSessionToken{maybe(text())};
        case 17:
            return command::GetState{};
    }
    throw std::out_of_range("command index");
}

// Cases 0 through 11. `message` draws with the literal `% 12`, so adding a case here also means
// changing that number.
Response Generator::response(std::size_t data_index) {
    switch (data_index) {
        case 0:
            return Response::success(data::Status{status()});
        case 1:
            return Response::success(data::Keypair{text(), text()});
        case 2:
            return Response::success(data::PublicKey{text()});
        case 3: {
            data::Logs logs;
            for (auto n = rng_() % 4; n > 0; --n)
                logs.entries.push_back({u64(), "INFO", "qorb_daemon::listener", text()});
            return Response::success(std::move(logs));
        }
        case 4:
            return Response::success(data::CrashReporting{coin()});
        case 5:
            return Response::success(data::DaemonVersion{"0.9.2"});
        case 6:
            return Response::success(data::DnsFilters{filters()});
        case 7:
            return Response::success(data::AllowLocalNetwork{coin()});
        case 8:
            return Response::success(data::SessionToken{maybe(text())});
        case 9:
            return Response::success(
                data::State{StateSnapshot{maybe(text()), maybe(text()), filters(), coin()}});
        case 10:
            return Response::success();
        case 11:
            return Response::error(text());
    }
    throw std::out_of_range("response index");
}

IpcMessage Generator::message() {
    IpcMessage m;
    // All 16 id bytes are random, unlike the fixed `kId` used by `request`.
    for (auto& b : m.id) b = static_cast<std::uint8_t>(rng_());
    m.timestamp = u64();
    if (coin())
        m.payload = command(rng_() % std::variant_size_v<Command>);
    else
        m.payload = response(rng_() % 12);
    return m;
}

}  // namespace qorb::transport::testing
