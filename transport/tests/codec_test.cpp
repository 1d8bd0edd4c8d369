// Golden bytes of the compact encoding: every row is checked both ways (the value encodes to
// exactly these bytes and the bytes decode back to the value), and every broken form must
// fail with its error kind.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "transport/message_codec.hpp"
#include "transport/tests/test_values.hpp"

namespace qorb::transport {
namespace {

using testing::hex;
using testing::kIdHex;
using testing::to_hex;

// One row of a two-way check. `bytes` is spaced hex text that hex() turns into bytes, and the two
// lambdas capture the value, so rows built from values of different types can share one table.
struct Golden {
    std::string name;
    std::string bytes;
    std::function<std::vector<std::uint8_t>()> encode;
    std::function<bool(std::span<const std::uint8_t>)> decodes_back;
    // When false, only decoding is checked: the row holds a form the decoder must accept but the
    // encoder never writes, such as the varint longer than needed below.
    bool encoder_writes_it = true;  // false: a longer form the decoder accepts
};

// Copies `value` into both lambdas. decodes_back passes only when decode_value<T> succeeds and
// returns a value equal to that copy, so an error and a wrong value both fail the row. `canonical`
// becomes encoder_writes_it.
template <class T>
Golden golden(std::string name, T value, std::string bytes, bool canonical = true) {
    return Golden{std::move(name), std::move(bytes), [value] { return encode_value(value); },
                  [value](std::span<const std::uint8_t> b) {
                      auto decoded = decode_value<T>(b);
                      return decoded && *decoded == value;
                  },
                  canonical};
}

// A default ConnectionStatus with only the packet-loss field changed. Its row can then be compared
// with the all-default row above it, which differs only where this field is written.
ConnectionStatus status_with_loss(double loss) {
    ConnectionStatus s;
    s.packet_loss_ratio = loss;
    return s;
}

// Positional aggregate initialization, so the order of these values must follow VpnConfig's
// declared field order. Each parse result is dereferenced, which assumes these literal addresses
// always parse. The texts and lists hold one entry or none, which keeps the SetConfig row short.
VpnConfig small_config() {
    return VpnConfig{
        "a",  "b", "", *SocketAddr::parse("1.2.3.4:51820"), {"x"}, {}, {*IpAddr::parse("1.1.1.1")},
        1420, 25};
}

// Each row's value is compared against fixed bytes in both directions, so a change in field order,
// integer width or tag values changes these strings and fails here.
TEST(CodecGolden, ValuesEncodeToTheseBytesAndBack) {
    const std::vector<Golden> table = {
        golden("GetStatus", Command{command::GetStatus{}}, "03"),
        golden("GetState, the last command", Command{command::GetState{}}, "11"),
        golden("GetLogs 50", Command{command::GetLogs{50}}, "06 32"),
        golden("GetLogs 300", Command{command::GetLogs{300}}, "06 ac 02"),
        golden("u32 with the top four bits set", Command{command::GetLogs{0xF0000000}},
               "06 80 80 80 80 0f"),
        golden("varint longer than needed", Command{command::GetLogs{0}}, "06 80 00", false),
        golden("SetSessionToken without token", Command{command::SetSessionToken{}}, "10 00"),
        golden("SetSessionToken with empty token", Command{command::SetSessionToken{""}},
               "10 01 00"),
        golden("SetCrashReporting true", Command{command::SetCrashReporting{true}}, "09 01"),
        golden("SetDnsFilters",
               Command{command::SetDnsFilters{{true, false, false, false, false, true}}},
               "0c 01 00 00 00 00 01"),
        golden("SetConfig", Command{command::SetConfig{small_config()}},
               "00 01 61 01 62 00  00 01 02 03 04 ec 94 03  01 01 78  00  01 00 01 01 01 01"
               "  8c 0b  01 19"),
        golden("IPv4 socket address", *SocketAddr::parse("1.2.3.4:51820"),
               "00 01 02 03 04 ec 94 03"),
        golden("IPv6 socket address", *SocketAddr::parse("[fd00::1]:53"),
               "01 fd 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 35"),
        golden("largest port", SocketAddr{IpAddr::v4({0, 0, 0, 0}), 65535},
               "00 00 00 00 00 ff ff 03"),
        golden("Disconnected status, nothing else", ConnectionStatus{},
               "00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
        golden("packet loss 0.5", status_with_loss(0.5),
               "00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 e0 3f 00"),
        golden("Error state with empty text", VpnState::error(""), "06 00"),
        golden("Error state with text", VpnState::error("x"), "06 01 78"),
        golden("Connected state", VpnState::connected(), "03"),
        golden("success without data", Response::success(), "00 00"),
        golden("error abc", Response::error("abc"), "01 03 61 62 63"),
        golden("daemon version", Response::success(data::DaemonVersion{"0.9.2"}),
               "00 01 05 05 30 2e 39 2e 32"),
        golden("state snapshot", Response::success(data::State{{std::nullopt, "t", {}, true}}),
               "00 01 09 00 01 01 74 00 00 00 00 00 00 01"),
        golden("GetStatus request", testing::request(command::GetStatus{}, 1700000000000),
               fmt::format("10 {} 00 03 80 d0 95 ff bc 31", kIdHex)),
        golden("answer without data", IpcMessage{testing::kId, Response::success(), 1700000000000},
               fmt::format("10 {} 01 00 00 80 d0 95 ff bc 31", kIdHex)),
        golden("largest timestamp", IpcMessage{testing::kId, Response::error("abc"), UINT64_MAX},
               fmt::format("10 {} 01 01 03 61 62 63 ff ff ff ff ff ff ff ff ff 01", kIdHex)),
    };
    // The rows run in table order. The EXPECT checks do not stop the loop, so one run reports
    // every mismatching row.
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // The expected bytes are built once and used for both checks, so both directions test the
        // same bytes.
        auto bytes = hex(row.bytes);
        // Rows marked non-canonical skip this comparison, because re-encoding their value yields
        // the shorter form.
        if (row.encoder_writes_it) {
            // Both sides are compared as hex text, so a failure prints two readable strings rather
            // than two byte vectors.
            EXPECT_EQ(to_hex(row.encode()), to_hex(bytes));
        }
        // Decoding is checked for every row, canonical or not.
        EXPECT_TRUE(row.decodes_back(bytes));
    }
}

// Every optional field is set, with values at edges: zero received bytes, UINT32_MAX handshakes,
// and the neighbouring 127 and 128. A single row then checks each field's presence tag and its
// encoding, in the order they are written.
ConnectionStatus full_status() {
    ConnectionStatus s;
    s.state = VpnState::connected();
    s.error = "x";
    s.connected_at = 1700000000;
    s.endpoint = *SocketAddr::parse("1.2.3.4:51820");
    s.last_handshake = 1700000100;
    s.tx_bytes = 300;
    s.rx_bytes = 0;
    s.tx_bandwidth = 127;
    s.rx_bandwidth = 128;
    s.handshake_count = UINT32_MAX;
    s.time_since_last_handshake_secs = 5;
    s.estimated_rtt_ms = 23;
    s.packet_loss_ratio = 0.25;
    s.connection_duration_secs = 86400;
    return s;
}

// The rest of the two enumerations that carry the protocol: every command index and every
// kind of answer data has its row, so a reordered alternative cannot slip through.
TEST(CodecGolden, EveryCommandAndEveryAnswerKind) {
    // Every row here is canonical, so the loop below checks encoding without the encoder_writes_it
    // test.
    const std::vector<Golden> table = {
        golden("Connect", Command{command::Connect{}}, "01"),
        golden("Disconnect", Command{command::Disconnect{}}, "02"),
        golden("GenerateKeypair", Command{command::GenerateKeypair{}}, "04"),
        golden("GetPublicKey", Command{command::GetPublicKey{}}, "05"),
        golden("Shutdown", Command{command::Shutdown{}}, "07"),
        golden("GetCrashReporting", Command{command::GetCrashReporting{}}, "08"),
        golden("GetDaemonVersion", Command{command::GetDaemonVersion{}}, "0a"),
        golden("GetDnsFilters", Command{command::GetDnsFilters{}}, "0b"),
        golden("GetAllowLocalNetwork", Command{command::GetAllowLocalNetwork{}}, "0d"),
        golden("SetAllowLocalNetwork true", Command{command::SetAllowLocalNetwork{true}}, "0e 01"),
        golden("GetSessionToken", Command{command::GetSessionToken{}}, "0f"),
        golden("SetSessionToken ab", Command{command::SetSessionToken{"ab"}}, "10 01 02 61 62"),
        golden("every status field present", Response::success(data::Status{full_status()}),
               "00 01 00  03  01 01 78  01 80 e2 cf aa 06  01 00 01 02 03 04 ec 94 03"
               "  01 e4 e2 cf aa 06  01 ac 02  01 00  01 7f  01 80 01  01 ff ff ff ff 0f"
               "  01 05  01 17  01 00 00 00 00 00 00 d0 3f  01 80 a3 05"),
        golden("key pair", Response::success(data::Keypair{"k", "p"}), "00 01 01 01 6b 01 70"),
        golden("public key", Response::success(data::PublicKey{"p"}), "00 01 02 01 70"),
        golden("one log entry", Response::success(data::Logs{{{1700000000000, "INFO", "t", "m"}}}),
               "00 01 03 01 80 d0 95 ff bc 31 04 49 4e 46 4f 01 74 01 6d"),
        golden("no log entries", Response::success(data::Logs{}), "00 01 03 00"),
        golden("crash reporting off", Response::success(data::CrashReporting{false}),
               "00 01 04 00"),
        golden("DNS filters",
               Response::success(data::DnsFilters{{true, false, false, false, false, true}}),
               "00 01 06 01 00 00 00 00 01"),
        golden("local network allowed", Response::success(data::AllowLocalNetwork{true}),
               "00 01 07 01"),
        golden("no session token", Response::success(data::SessionToken{}), "00 01 08 00"),
        golden("session token t", Response::success(data::SessionToken{"t"}), "00 01 08 01 01 74"),
    };
    // Same two checks as the first table, with the encode check unconditional.
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        auto bytes = hex(row.bytes);
        EXPECT_EQ(to_hex(row.encode()), to_hex(bytes));
        EXPECT_TRUE(row.decodes_back(bytes));
    }
}

// A row that must fail to decode. `decode` hides the decoded type behind CodecResult<>, so rows
// for Command, SocketAddr, IpcMessage and the rest share one vector. Only the error kind is
// compared.
struct Broken {
    std::string name;
    std::string bytes;
    std::function<CodecResult<>(std::span<const std::uint8_t>)> decode;
    CodecError expected;
};

// The lambda decodes as T and throws away a successful value, returning an empty success. On
// failure it forwards the codec's error unchanged, so the table sees exactly the kind
// decode_value<T> produced.
template <class T>
Broken broken(std::string name, std::string bytes, CodecError expected) {
    return Broken{std::move(name), std::move(bytes),
                  [](std::span<const std::uint8_t> b) -> CodecResult<> {
                      // Decoding starts at the first byte and reads as much as T needs; bytes
                      // after that are not looked at.
                      auto v = decode_value<T>(b);
                      if (!v) return std::unexpected(v.error());
                      return {};
                  },
                  expected};
}

// Shared by both broken-form tables. For each row it checks that decoding fails and that the error
// kind matches.
void expect_each_fails(const std::vector<Broken>& table) {
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        auto result = row.decode(hex(row.bytes));
        // ASSERT returns from this function, so a row that decodes successfully stops the loop,
        // and the rows after it go unchecked in that run.
        ASSERT_FALSE(result.has_value());
        // Both kinds are compared as ints, so a mismatch prints plain numbers.
        EXPECT_EQ(static_cast<int>(result.error()), static_cast<int>(row.expected));
    }
}

// Covers each error kind at the outermost level: truncation, varints too long for their width, bad
// bool and option bytes, bad UTF-8, and indices or families out of range.
TEST(CodecGolden, BrokenFormsFailWithTheirKind) {
    using E = CodecError;
    // An identifier whose length prefix gives a length the message decoder rejects. Its row
    // expects InvalidValue, while a correctly prefixed but cut identifier expects UnexpectedEnd.
    const std::string id15 = "0f 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee";
    // Most rows are only a few bytes, so the first field that goes wrong is the one the row names.
    const std::vector<Broken> table = {
        broken<Command>("nothing at all", "", E::UnexpectedEnd),
        broken<Command>("u32 with fifth byte above 0x0f", "06 80 80 80 80 10", E::VarintTooLong),
        broken<Command>("u32 running six bytes", "06 80 80 80 80 80 00", E::VarintTooLong),
        broken<Command>("variant index is a u32 too", "80 80 80 80 10", E::VarintTooLong),
        broken<Command>("u32 cut short", "06 80 80", E::UnexpectedEnd),
        broken<SocketAddr>("port with third byte above 0x03", "00 01 02 03 04 ff ff 07",
                           E::VarintTooLong),
        broken<SocketAddr>("address family 2", "02 01 02 03 04 00", E::InvalidValue),
        broken<SocketAddr>("IPv4 with three octets", "00 01 02 03", E::UnexpectedEnd),
        broken<IpAddr>("IPv6 cut short", "01 fd 00", E::UnexpectedEnd),
        broken<Command>("bool 02", "09 02", E::InvalidBool),
        broken<Command>("option tag 02", "10 02", E::InvalidOptionTag),
        broken<Command>("text runs past the end", "10 01 05 61", E::UnexpectedEnd),
        broken<Command>("text not UTF-8", "10 01 02 c3 28", E::InvalidUtf8),
        broken<Command>("UTF-8 surrogate", "10 01 03 ed a0 80", E::InvalidUtf8),
        broken<Command>("overlong UTF-8", "10 01 02 c0 80", E::InvalidUtf8),
        broken<Command>("command index 18", "12", E::InvalidValue),
        broken<VpnState>("state index 7", "07", E::InvalidValue),
        broken<VpnState>("state index 259, which is 3 in a byte", "83 02", E::InvalidValue),
        broken<IpAddr>("address family 256", "80 02 01 02 03 04", E::InvalidValue),
        broken<Response>("response index 2", "02", E::InvalidValue),
        broken<Response>("response data index 10", "00 01 0a", E::InvalidValue),
        broken<Response>("log list claims 2^64-1 entries", "00 01 03 ff ff ff ff ff ff ff ff ff 01",
                         E::UnexpectedEnd),
        broken<Response>("u64 with tenth byte above 0x01",
                         "00 01 00 00 01 ff ff ff ff ff ff ff ff ff 02", E::VarintTooLong),
        broken<IpcMessage>("identifier of 15 bytes", id15 + " 00 03 00", E::InvalidValue),
        broken<IpcMessage>("identifier cut short", "10 00 11 22", E::UnexpectedEnd),
        broken<IpcMessage>("payload index 2", fmt::format("10 {} 02 03 00", kIdHex),
                           E::InvalidValue),
        broken<IpcMessage>("timestamp missing", fmt::format("10 {} 00 03", kIdHex),
                           E::UnexpectedEnd),
        broken<IpcMessage>("timestamp of eleven bytes",
                           fmt::format("10 {} 00 03 ff ff ff ff ff ff ff ff ff ff 01", kIdHex),
                           E::VarintTooLong),
    };
    // Stops at the first row that decodes, so a later row can only be trusted once the rows before
    // it pass.
    expect_each_fails(table);
}

// A broken field anywhere in a record stops the reader with that field's error: every record
// and every field shape (text, list, option, bool, each integer width, nested record) has a
// row placed after fields that read well, so a field read out of order or skipped shows.
TEST(CodecGolden, BrokenFieldsInsideRecordsFailWithTheirKind) {
    using E = CodecError;
    // The well-formed start of a VpnConfig. Rows append a faulty field after it, so the decoder
    // must have read every field before it in order to reach the fault.
    const std::string config_head = "01 61 01 62 00  00 01 02 03 04 ec 94 03  01 01 78  00";
    // The length prefix and identifier of a message, as in the golden rows. Rows that begin with
    // it put their fault inside the payload.
    const std::string id = fmt::format("10 {}", kIdHex);
    // Each row's bytes are valid up to one field, and that field decides the expected kind. A
    // decoder that reads fields out of order or skips one hits a different byte and reports
    // another kind, or none.
    const std::vector<Broken> table = {
        broken<VpnConfig>("keepalive option tag 02", config_head + " 01 00 01 01 01 01  8c 0b  02",
                          E::InvalidOptionTag),
        broken<VpnConfig>("keepalive missing", config_head + " 01 00 01 01 01 01  8c 0b",
                          E::UnexpectedEnd),
        broken<VpnConfig>("MTU with third byte above 0x03",
                          config_head + " 01 00 01 01 01 01  ff ff 07", E::VarintTooLong),
        broken<VpnConfig>("DNS server of family 2", config_head + " 01 02 01 01 01 01",
                          E::InvalidValue),
        broken<VpnConfig>("allowed IPs list one entry short",
                          "01 61 01 62 00  00 01 02 03 04 ec 94 03  01 01 78  02 01 79",
                          E::UnexpectedEnd),
        broken<VpnConfig>("endpoint port missing", "01 61 01 62 00  00 01 02 03 04",
                          E::UnexpectedEnd),
        broken<VpnConfig>("preshared key not UTF-8", "01 61 01 62 01 ff", E::InvalidUtf8),
        broken<ConnectionStatus>("last option tag 02",
                                 "00  00 00 00 00 00 00 00 00 00 00 00 00  02",
                                 E::InvalidOptionTag),
        broken<ConnectionStatus>("packet loss cut short",
                                 "00  00 00 00 00 00 00 00 00 00 00 00  01 00 00 00",
                                 E::UnexpectedEnd),
        broken<ConnectionStatus>("handshake count above u32",
                                 "00  00 00 00 00 00 00 00 00  01 80 80 80 80 10",
                                 E::VarintTooLong),
        broken<ConnectionStatus>("Error state text not UTF-8", "06 01 ff", E::InvalidUtf8),
        broken<ConnectionStatus>("error text runs past the end", "03 01 04 61 62",
                                 E::UnexpectedEnd),
        broken<LogEntry>("level not UTF-8", "01 01 ff", E::InvalidUtf8),
        broken<LogEntry>("message missing", "01 01 49 01 74", E::UnexpectedEnd),
        broken<StateSnapshot>("filter bool 02", "00 00  01 00 00 00 00 02", E::InvalidBool),
        broken<StateSnapshot>("local network bool 02", "00 00  00 00 00 00 00 00  02",
                              E::InvalidBool),
        broken<StateSnapshot>("token option tag 02", "01 01 6b 02", E::InvalidOptionTag),
        broken<Command>("DNS filters one flag short", "0c 01 00 00 00 00", E::UnexpectedEnd),
        broken<Command>("session token present but missing", "10 01", E::UnexpectedEnd),
        broken<Response>("key pair's second key cut", "00 01 01 01 6b 02 70", E::UnexpectedEnd),
        broken<Response>("data option tag 02", "00 02", E::InvalidOptionTag),
        broken<Response>("error text cut", "01 03 61", E::UnexpectedEnd),
        broken<Response>("data index above u32", "00 01 80 80 80 80 10", E::VarintTooLong),
        broken<Response>("log timestamp of eleven bytes",
                         "00 01 03 01 ff ff ff ff ff ff ff ff ff ff 01", E::VarintTooLong),
        broken<Response>("second log entry cut", "00 01 03 02 01 00 00 00 01", E::UnexpectedEnd),
        broken<Response>("status endpoint of family 3", "00 01 00  00 00 00 01 03",
                         E::InvalidValue),
        broken<Response>("snapshot key not UTF-8", "00 01 09 01 01 c3", E::InvalidUtf8),
        broken<IpcMessage>("SetConfig cut inside the config", id + " 00 00 01 61",
                           E::UnexpectedEnd),
        broken<IpcMessage>("answer with bool 02", id + " 01 00 01 04 02", E::InvalidBool),
        broken<IpcMessage>("identifier of 17 bytes", fmt::format("11 {} ee 00 03 00", kIdHex),
                           E::InvalidValue),
        broken<IpcMessage>("command index 18 inside a request", id + " 00 12 00", E::InvalidValue),
    };
    // Same helper as the outer-level table: the first row that decodes ends the run.
    expect_each_fails(table);
}

// The peer refuses a whole message for one text that is not UTF-8, so the writer never
// produces one: broken sequences go out as U+FFFD and the message stays readable.
TEST(CodecGolden, TextsThatAreNotUtf8AreWrittenLossy) {
    // `value` is encoded; `bytes` is what must come out; `decoded` is what decoding those bytes
    // must give back. It differs from `value` because the replacement with U+FFFD is one-way.
    struct Row {
        std::string name;
        Response value;
        std::string bytes;
        Response decoded;
    };
    // 0xC3 begins a two-byte UTF-8 sequence, but '(' is not a continuation byte. Only the 0xC3 is
    // replaced, and the '(' is kept as itself.
    data::Logs logs;
    logs.entries.push_back({1, "WARN", "t", "file \xC3("});
    // The same entry with the three UTF-8 bytes of U+FFFD in place of the broken byte: what the
    // peer reads back.
    data::Logs fixed_logs;
    fixed_logs.entries.push_back({1, "WARN", "t", "file \xEF\xBF\xBD("});
    const std::vector<Row> table = {
        {"error text", Response::error("bad \xFF"), "01 07 62 61 64 20 ef bf bd",
         Response::error("bad \xEF\xBF\xBD")},
        {"log message", Response::success(logs),
         "00 01 03 01 01 04 57 41 52 4e 01 74 09 66 69 6c 65 20 ef bf bd 28",
         Response::success(fixed_logs)},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // The encoder works on the raw value; the replacement happens inside encoding, not in the
        // test.
        auto bytes = encode_value(row.value);
        // The written bytes carry the replacement, so they contain no broken UTF-8.
        EXPECT_EQ(to_hex(bytes), to_hex(hex(row.bytes)));
        // Decoding the written bytes succeeds and equals the repaired value, not the original.
        EXPECT_EQ(decode_value<Response>(bytes), row.decoded);
    }
}

// The texts are compared exactly, so any change of wording in codec_error_text fails here.
TEST(CodecGolden, ErrorKindsHaveTheirTexts) {
    EXPECT_EQ(codec_error_text(CodecError::BufferFull), "The serialize buffer is full");
    EXPECT_EQ(codec_error_text(CodecError::UnexpectedEnd),
              "Hit the end of buffer, expected more data");
    EXPECT_EQ(codec_error_text(CodecError::InvalidBool), "Found a bool that wasn't 0 or 1");
    EXPECT_EQ(codec_error_text(CodecError::InvalidUtf8), "Tried to parse invalid utf-8");
    EXPECT_EQ(codec_error_text(CodecError::InvalidOptionTag),
              "Found an Option discriminant that wasn't 0 or 1");
}

// Every alternative of every enumeration, with random contents, survives a round trip; and
// a message cut anywhere never decodes to something partial.
TEST(CodecRoundTrip, GeneratedMessagesOfEveryVariant) {
    // A fixed seed makes every run generate the same messages, so a failing message can be
    // reproduced. The decoding failure printout shows its bytes.
    testing::Generator gen(20261214);
    std::vector<IpcMessage> messages;
    for (int round = 0; round < 20; ++round) {
        // std::variant_size_v counts Command's alternatives, so a new alternative gets its own
        // messages without editing this loop.
        for (std::size_t i = 0; i < std::variant_size_v<Command>; ++i)
            messages.push_back({testing::kId, gen.command(i), gen.u64()});
        for (std::size_t i = 0; i < 12; ++i)
            messages.push_back({testing::kId, gen.response(i), gen.u64()});
        // Messages chosen wholly by the generator, besides the ones that cover each index.
        for (int i = 0; i < 20; ++i) messages.push_back(gen.message());
    }
    for (const auto& m : messages) {
        auto bytes = encode_value(m);
        // Each message must decode from its own encoding and compare equal to the original: 914
        // checks that decoding succeeded, 915 that the value matches.
        auto back = decode_value<IpcMessage>(bytes);
        ASSERT_TRUE(back.has_value()) << to_hex(bytes);
        ASSERT_EQ(*back, m) << to_hex(bytes);
        // Trailing bytes after a complete message are ignored.
        auto padded = bytes;
        // A single extra 0xff after a complete message. Decoding must stop at the message's end
        // and return the same value.
        padded.push_back(0xff);
        ASSERT_EQ(decode_value<IpcMessage>(padded), m);
        // Every strict prefix, from the empty one up to one byte short. None may decode, so no
        // field is optional at the end of a message.
        for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
            auto prefix = std::span<const std::uint8_t>(bytes).first(cut);
            auto partial = decode_value<IpcMessage>(prefix);
            ASSERT_FALSE(partial.has_value()) << "cut at " << cut << " of " << to_hex(bytes);
            // The kind must be UnexpectedEnd. A cut must never be reported as a malformed field,
            // such as a varint that seems too long.
            ASSERT_EQ(partial.error(), CodecError::UnexpectedEnd);
        }
    }
}

// command_debug prints the fields of simple commands. SetSessionToken shows only whether a token
// is present, and SetConfig only its name, so neither the token nor the config reaches the printed
// form.
TEST(CommandDebug, PrintsFieldsButNoSecrets) {
    struct Row {
        Command command;
        std::string printed;
    };
    const std::vector<Row> table = {
        {command::GetStatus{}, "GetStatus"},
        {command::GetLogs{50}, "GetLogs { count: 50 }"},
        {command::SetCrashReporting{false}, "SetCrashReporting { enabled: false }"},
        {command::SetAllowLocalNetwork{true}, "SetAllowLocalNetwork { allow: true }"},
        {command::SetDnsFilters{{true, false, true, false, false, true}},
         "SetDnsFilters { filters: DnsFilters { ads: true, trackers: false, malware: true, "
         "adult: false, gambling: false, social: true } }"},
        {command::SetSessionToken{"secret-token"}, "SetSessionToken { has_token: true }"},
        {command::SetSessionToken{}, "SetSessionToken { has_token: false }"},
        {command::SetConfig{testing::sample_config()}, "SetConfig"},
    };
    for (const auto& row : table) EXPECT_EQ(command_debug(row.command), row.printed);
    // command_name gives the bare alternative name, here for the last command.
    EXPECT_EQ(command_name(Command{command::GetState{}}), "GetState");
}

// Equality takes the error text into account. debug() prints the text quoted, with its quotes and
// newline escaped.
TEST(VpnStateTest, EqualityAndDebugForm) {
    EXPECT_EQ(VpnState::error("a"), VpnState::error("a"));
    EXPECT_NE(VpnState::error("a"), VpnState::error("b"));
    EXPECT_NE(VpnState::connected(), VpnState::connecting());
    // A default-constructed VpnState equals the disconnected one.
    EXPECT_EQ(VpnState{}, VpnState::disconnected());
    EXPECT_EQ(VpnState::connected().debug(), "Connected");
    EXPECT_EQ(VpnState::error("no \"route\"\n").debug(), R"(Error("no \"route\"\n"))");
}

}  // namespace
}  // namespace qorb::transport
