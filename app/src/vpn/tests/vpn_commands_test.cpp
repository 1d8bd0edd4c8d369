// The seventeen VPN commands through the real client and a scripted stand-in of the service:
// for each command and each kind of answer, the value the page receives (golden JSON for the
// records) or the text its call is rejected with, and what was sent.
#include "app/src/vpn/vpn_commands.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/src/vpn/tests/fake_service.hpp"
#include "app/src/vpn/tests/link_kit.hpp"
#include "transport/message_json.hpp"

namespace qorb::app::vpn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using runtime::testing::eventually;
using testing::Action;
using testing::FakeService;
using testing::TestLink;
using transport::Response;
namespace command = transport::command;
namespace data = transport::data;

// Linear search by name over the registered commands, returning a reference to the matching
// entry's run member. The reference points into the vector, so it is valid only while that vector
// lives unchanged. An unknown name throws logic_error, so a misspelt name in a table stops the
// test instead of running the wrong command.
const TaskCommand& find(const std::vector<NamedCommand>& commands, std::string_view name) {
    for (auto& c : commands)
        if (c.name == name) return c.run;
    throw std::logic_error("no command " + std::string(name));
}

// The page's view of an outcome: the resolved JSON text, or "rejected: TEXT".
std::string seen(const Outcome& outcome) {
    // A resolved value is dumped as compact JSON, so a resolved string "Connected" is seen as
    // "\"Connected\"" with its quotes. That is why the expected texts of string results carry
    // quotes and a null result reads null.
    return outcome ? outcome->dump() : "rejected: " + outcome.error();
}

// Sets every optional field to a distinct value, so a golden text shows each field in its own
// place and a swapped pair of fields would not match.
transport::ConnectionStatus full_status() {
    transport::ConnectionStatus s;
    s.state = transport::VpnState::connected();
    s.error = std::nullopt;
    s.connected_at = 1'700'000'000;
    s.endpoint = common::SocketAddr::parse("198.19.0.2:51820").value();
    s.last_handshake = 1'700'000'100;
    s.tx_bytes = 1234;
    s.rx_bytes = 5678;
    s.tx_bandwidth = 10;
    s.rx_bandwidth = 20;
    s.handshake_count = 3;
    s.time_since_last_handshake_secs = 12;
    s.estimated_rtt_ms = 4;
    s.packet_loss_ratio = 0.25;
    s.connection_duration_secs = 100;
    return s;
}

// Wraps a record as a successful answer carrying Status data, which is the only kind of success
// vpn_get_status resolves with in the table below.
Response status(transport::ConnectionStatus s) {
    return Response::success(data::Status{std::move(s)});
}

// Written as the page would send it, with no keepalive key. The check after the table relies on
// that to see keepalive come out as null. The text is spliced inside {"config": ...} by string
// concatenation, so it must stay one complete JSON object.
constexpr const char* kConfig =
    R"({"private_key":"","public_key":"pub","preshared_key":"psk","endpoint":"198.19.0.2:51820",)"
    R"("addresses":["10.66.0.2/32"],"allowed_ips":[],"dns":["10.66.0.1"],"mtu":1420})";

// One line of the table: which command, with which argument text, meets which service answer, and
// what the page must see.
struct Row {
    const char* name;
    const char* command;
    std::string args;  // JSON text
    // Returned by the service script for the command under test, whatever that command is.
    Response answer;
    const char* expected;                    // JSON text of the resolved value, or "rejected: TEXT"
    std::optional<transport::Command> sent;  // nothing: the command is not checked
};

// Members are built in declaration order. The link needs the service's socket, so service must
// come first. The getter captures this and asks the link for its client on every call rather than
// once.
class VpnCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        // Waits up to ten seconds until the link has raised exactly one status sync event. Then
        // the service's records are cleared, so each test's request counts start from zero and do
        // not include the sync's exchange.
        ASSERT_TRUE(eventually([&] { return link.count(kStatusSyncEvent) == 1; }, 10s));
        service.clear();
    }

    // The argument text is parsed with nlohmann::json::parse, which throws on malformed text. The
    // command runs on the link's runtime, and the call blocks until its Outcome is ready.
    Outcome call(std::string_view name, const char* args) {
        return runtime::testing::run(link.runtime(), find(commands, name)(CommandCall{
                                                         std::string(name), json::parse(args)}));
    }

    FakeService service;
    TestLink link{service.socket()};
    std::vector<NamedCommand> commands = vpn_commands([this] { return link.client(); });
};

TEST_F(VpnCommands, EachAnswerOfTheServiceBecomesTheValueOrTheRejectionThePageSees) {
    // The state carries one text and the error field another. The golden record below shows the
    // state's text in "error", so the state wins over the field.
    auto error_state = full_status();
    error_state.state = transport::VpnState::error("Handshake timeout");
    error_state.error = "an older text";
    // Everything except state, error, endpoint and loss is left default. The IPv6 endpoint keeps
    // its brackets in the output, and the NaN loss becomes null, since JSON has no NaN.
    auto connecting_v6 = transport::ConnectionStatus{};
    connecting_v6.state = transport::VpnState::connecting();
    connecting_v6.error = "still trying";
    connecting_v6.endpoint = common::SocketAddr::parse("[2001:db8::7]:443").value();
    connecting_v6.packet_loss_ratio = std::numeric_limits<double>::quiet_NaN();
    // A default record apart from an infinite loss. The golden text shows the default state as
    // "Disconnected", with the infinity reported as null like the NaN.
    auto infinite_loss = transport::ConnectionStatus{};
    infinite_loss.packet_loss_ratio = std::numeric_limits<double>::infinity();
    // Per the "state" row's golden text, this holds public key, no session token, ads and social
    // filters on, and local network allowed, in that order.
    transport::StateSnapshot snapshot{"PUB=", std::nullopt, {.ads = true, .social = true}, true};
    // The second message embeds quotes, which must come out escaped in the logs row's golden text.
    std::vector<transport::LogEntry> logs{{1700000000123, "INFO", "qorb_daemon::listener", "up"},
                                          {1700000000456, "WARN", "qorb_daemon", "a \"quote\""}};
    // A refusal, a success carrying no data, and the argument text of a valid configuration, each
    // shared by several rows.
    const Response refused = Response::error("no configuration has been set");
    const Response bare = Response::success();
    const std::string config_args = std::string(R"({"config":)") + kConfig + "}";

    // Notable rows: data attached to an acknowledgement is ignored. Unknown filter keys are
    // dropped, and absent flags are false. An array of filters is read by position, so
    // [false,true] sets only trackers. A session token of {} and of null both clear it. For logs,
    // the count goes out unchanged up to 4294967295. A success of the wrong data kind, or with
    // none where a record is due, is rejected as "Unexpected response".
    const std::vector<Row> rows{
        // Acknowledgements: a refusal of the service is the page's rejection, never a success.
        {"connect", "vpn_connect", "{}", bare, R"("Connected")", command::Connect{}},
        {"connect with data", "vpn_connect", "{}", Response::success(data::PublicKey{"x"}),
         R"("Connected")", command::Connect{}},
        {"connect refused", "vpn_connect", "{}", refused, "rejected: no configuration has been set",
         command::Connect{}},
        {"disconnect", "vpn_disconnect", "{}", bare, R"("Disconnected")", command::Disconnect{}},
        {"disconnect refused", "vpn_disconnect", "{}", Response::error("Not connected"),
         "rejected: Not connected", command::Disconnect{}},
        {"set config", "vpn_set_config", config_args, bare, R"("Config set")", {}},
        {"set config refused",
         "vpn_set_config",
         config_args,
         Response::error("Invalid endpoint"),
         "rejected: Invalid endpoint",
         {}},
        // Settings.
        {"dns filters, missing flags false", "vpn_set_dns_filters",
         R"({"filters":{"ads":true,"extra":1}})", bare, "null",
         command::SetDnsFilters{{.ads = true}}},
        {"dns filters as an array", "vpn_set_dns_filters", R"({"filters":[false,true]})", bare,
         "null", command::SetDnsFilters{{.trackers = true}}},
        {"dns filters refused", "vpn_set_dns_filters", R"({"filters":{}})",
         Response::error("Failed to save"), "rejected: Failed to save", command::SetDnsFilters{}},
        {"allow local network", "vpn_set_allow_local_network", R"({"allow":true})",
         Response::success(data::AllowLocalNetwork{false}), "null",
         command::SetAllowLocalNetwork{true}},
        {"token cleared by an empty object", "vpn_set_session_token", "{}", bare, "null",
         command::SetSessionToken{std::nullopt}},
        {"token cleared by null", "vpn_set_session_token", R"({"token":null})", bare, "null",
         command::SetSessionToken{std::nullopt}},
        {"token set", "vpn_set_session_token", R"({"token":""})", bare, "null",
         command::SetSessionToken{std::string()}},
        {"crash reporting off", "vpn_set_crash_reporting", R"({"enabled":false})", bare,
         R"("Crash reporting disabled")", command::SetCrashReporting{false}},
        {"crash reporting on", "vpn_set_crash_reporting", R"({"enabled":true})", bare,
         R"("Crash reporting enabled")", command::SetCrashReporting{true}},
        {"crash reporting refused",
         "vpn_set_crash_reporting",
         R"({"enabled":true})",
         Response::error("read-only file system"),
         "rejected: read-only file system",
         {}},
        // Queries.
        {"status, every field", "vpn_get_status", "{}", status(full_status()),
         R"({"state":"Connected","error":null,"connected_at":1700000000,)"
         R"("endpoint":"198.19.0.2:51820","last_handshake":1700000100,"tx_bytes":1234,)"
         R"("rx_bytes":5678,"tx_bandwidth":10,"rx_bandwidth":20,"handshake_count":3,)"
         R"("time_since_last_handshake_secs":12,"estimated_rtt_ms":4,"packet_loss_ratio":0.25,)"
         R"("connection_duration_secs":100})",
         command::GetStatus{}},
        {"status in Error: the state's text wins",
         "vpn_get_status",
         "{}",
         status(error_state),
         R"({"state":"Error","error":"Handshake timeout","connected_at":1700000000,)"
         R"("endpoint":"198.19.0.2:51820","last_handshake":1700000100,"tx_bytes":1234,)"
         R"("rx_bytes":5678,"tx_bandwidth":10,"rx_bandwidth":20,"handshake_count":3,)"
         R"("time_since_last_handshake_secs":12,"estimated_rtt_ms":4,"packet_loss_ratio":0.25,)"
         R"("connection_duration_secs":100})",
         {}},
        {"status connecting over IPv6, loss not a number",
         "vpn_get_status",
         "{}",
         status(connecting_v6),
         R"({"state":"Connecting","error":"still trying","connected_at":null,)"
         R"("endpoint":"[2001:db8::7]:443","last_handshake":null,"tx_bytes":null,)"
         R"("rx_bytes":null,"tx_bandwidth":null,"rx_bandwidth":null,"handshake_count":null,)"
         R"("time_since_last_handshake_secs":null,"estimated_rtt_ms":null,)"
         R"("packet_loss_ratio":null,"connection_duration_secs":null})",
         {}},
        {"status, infinite loss",
         "vpn_get_status",
         "{}",
         status(infinite_loss),
         R"({"state":"Disconnected","error":null,"connected_at":null,"endpoint":null,)"
         R"("last_handshake":null,"tx_bytes":null,"rx_bytes":null,"tx_bandwidth":null,)"
         R"("rx_bandwidth":null,"handshake_count":null,"time_since_last_handshake_secs":null,)"
         R"("estimated_rtt_ms":null,"packet_loss_ratio":null,"connection_duration_secs":null})",
         {}},
        {"status without data", "vpn_get_status", "{}", bare, "rejected: Unexpected response", {}},
        {"status with other data",
         "vpn_get_status",
         "{}",
         Response::success(data::PublicKey{"k"}),
         "rejected: Unexpected response",
         {}},
        {"status refused", "vpn_get_status", "{}", Response::error("busy"), "rejected: busy", {}},
        {"key pair", "vpn_generate_keypair", "{}",
         Response::success(data::Keypair{"PRIV=", "PUB="}),
         R"({"private_key":"PRIV=","public_key":"PUB="})", command::GenerateKeypair{}},
        {"public key", "vpn_get_public_key", "{}", Response::success(data::PublicKey{"PUB="}),
         R"("PUB=")", command::GetPublicKey{}},
        {"dns filters", "vpn_get_dns_filters", "{}",
         Response::success(data::DnsFilters{{.malware = true, .gambling = true}}),
         R"({"ads":false,"trackers":false,"malware":true,"adult":false,"gambling":true,"social":false})",
         command::GetDnsFilters{}},
        {"local network", "vpn_get_allow_local_network", "{}",
         Response::success(data::AllowLocalNetwork{true}), "true", command::GetAllowLocalNetwork{}},
        {"no session token is null", "vpn_get_session_token", "{}",
         Response::success(data::SessionToken{std::nullopt}), "null", command::GetSessionToken{}},
        {"session token",
         "vpn_get_session_token",
         "{}",
         Response::success(data::SessionToken{"tok"}),
         R"("tok")",
         {}},
        {"state", "vpn_get_state", "{}", Response::success(data::State{snapshot}),
         R"({"public_key":"PUB=","session_token":null,"dns_filters":{"ads":true,"trackers":false,)"
         R"("malware":false,"adult":false,"gambling":false,"social":true},"allow_local_network":true})",
         command::GetState{}},
        {"logs, count passed unchanged", "vpn_get_daemon_logs", R"({"count":0})",
         Response::success(data::Logs{logs}),
         R"([{"timestamp":1700000000123,"level":"INFO","target":"qorb_daemon::listener","message":"up"},)"
         R"({"timestamp":1700000000456,"level":"WARN","target":"qorb_daemon","message":"a \"quote\""}])",
         command::GetLogs{0}},
        {"logs, largest count", "vpn_get_daemon_logs", R"({"count":4294967295})",
         Response::success(data::Logs{}), "[]", command::GetLogs{4294967295u}},
        {"logs with the wrong data",
         "vpn_get_daemon_logs",
         R"({"count":5})",
         Response::success(data::DaemonVersion{"0.9.2"}),
         "rejected: Unexpected response",
         {}},
        {"daemon version", "vpn_get_daemon_version", "{}",
         Response::success(data::DaemonVersion{"0.9.2"}), R"("0.9.2")",
         command::GetDaemonVersion{}},
        {"daemon version refused",
         "vpn_get_daemon_version",
         "{}",
         Response::error("nope"),
         "rejected: nope",
         {}},
    };
    // The service is cleared per row, so each row's request count and sent command concern that
    // row's call alone.
    for (const auto& row : rows) {
        service.clear();
        service.set_script([&](int, const transport::Command& c) {
            // Any status request gets an ordinary answer unless the row itself tests
            // vpn_get_status. This keeps a row's answer, such as a refusal or a wrong data kind,
            // from reaching a request the row is not about.
            if (std::holds_alternative<command::GetStatus>(c) &&
                std::string_view(row.command) != "vpn_get_status")
                return testing::plain_answer(0, c);
            // Every other request, including the command under test, gets the row's answer with no
            // delay.
            return Action::answer(row.answer);
        });
        // Streaming the row name makes a failure name the row, since all rows share one test.
        EXPECT_EQ(seen(call(row.command, row.args.c_str())), row.expected) << row.name;
        auto requests = service.requests();
        // ASSERT stops the whole test here, before requests[0] could be read out of range on an
        // empty list.
        ASSERT_EQ(requests.size(), 1u) << row.name;
        // Rows whose sent field is empty check only that exactly one request went out, not its
        // content.
        if (row.sent) {
            EXPECT_TRUE(requests[0].value == *row.sent) << row.name;
        }
    }
    // The configuration arrives as the page wrote it; keep-alive absent when not given.
    service.clear();
    // plain_answer itself serves as the script, answering each request in the ordinary way.
    service.set_script(testing::plain_answer);
    // The extra "unknown" key beside config is ignored rather than rejected. No Outcome is checked
    // here, only the request.
    call("vpn_set_config", (std::string(R"({"config":)") + kConfig + R"(,"unknown":1})").c_str());
    // at(0) throws if nothing was sent, and std::get throws bad_variant_access if the first
    // request is not SetConfig, so either failure ends the test.
    auto sent = std::get<command::SetConfig>(service.requests().at(0).value).config;
    // Re-serialised from the sent value, the configuration matches the page's text field by field,
    // followed by keepalive as null.
    EXPECT_EQ(transport::to_json(sent).dump(),
              R"({"private_key":"","public_key":"pub","preshared_key":"psk",)"
              R"("endpoint":"198.19.0.2:51820","addresses":["10.66.0.2/32"],"allowed_ips":[],)"
              R"("dns":["10.66.0.1"],"mtu":1420,"keepalive":null})");

    // The flag resolves true from the link's own state. The request list still holds only the one
    // SetConfig from above, so the flag query sent nothing.
    EXPECT_EQ(seen(call("vpn_is_daemon_connected", "{}")), "true");
    EXPECT_TRUE(service.requests().size() == 1) << "asking for the flag sends nothing";
}

TEST_F(VpnCommands, ArgumentsThatDoNotDecodeAreRejectedAndNothingIsSent) {
    struct Case {
        const char* command;
        std::string args;
        std::string rejection;
    };
    // Builds a config argument with one key removed, so its rejection names that key as a missing
    // field.
    auto config_without = [](std::string_view key) {
        auto c = json::parse(kConfig);
        c.erase(std::string(key));
        return json{{"config", c}}.dump();
    };
    // Builds a config argument with one key replaced by the given JSON value.
    auto config_with = [](std::string_view key, json value) {
        auto c = json::parse(kConfig);
        c[std::string(key)] = value;
        return json{{"config", c}}.dump();
    };
    // Every rejection reads "invalid args `NAME` for command `CMD`: REASON". These prefixes name
    // the argument and command, and each case appends the reason.
    const std::string logs = "invalid args `count` for command `vpn_get_daemon_logs`: ";
    const std::string config = "invalid args `config` for command `vpn_set_config`: ";
    const std::string filters = "invalid args `filters` for command `vpn_set_dns_filters`: ";
    // Count accepts integers from 0 to 4294967295, so -1 and 4294967296 are out of range, and 1.5,
    // "5" and null are not integers. An mtu of 70000 exceeds 65535. An endpoint without a port
    // fails. Array forms must hold exactly 9 config or 6 filter elements.
    const std::vector<Case> cases{
        {"vpn_get_daemon_logs", "{}", logs + "missing required key"},
        {"vpn_get_daemon_logs", R"({"count":-1})", logs + "integer out of range"},
        {"vpn_get_daemon_logs", R"({"count":4294967296})", logs + "integer out of range"},
        {"vpn_get_daemon_logs", R"({"count":1.5})", logs + "expected an integer"},
        {"vpn_get_daemon_logs", R"({"count":"5"})", logs + "expected an integer"},
        {"vpn_get_daemon_logs", R"({"count":null})", logs + "expected an integer"},
        {"vpn_set_allow_local_network", "{}",
         "invalid args `allow` for command `vpn_set_allow_local_network`: missing required key"},
        {"vpn_set_allow_local_network", R"({"allow":1})",
         "invalid args `allow` for command `vpn_set_allow_local_network`: "
         "[json.exception.type_error.302] type must be boolean, but is number"},
        {"vpn_set_crash_reporting", R"({"enabled":"true"})",
         "invalid args `enabled` for command `vpn_set_crash_reporting`: "
         "[json.exception.type_error.302] type must be boolean, but is string"},
        {"vpn_set_session_token", R"({"token":5})",
         "invalid args `token` for command `vpn_set_session_token`: "
         "[json.exception.type_error.302] type must be string, but is number"},
        {"vpn_set_config", "{}", config + "missing required key"},
        {"vpn_set_config", config_without("mtu"), config + "missing field `mtu`"},
        {"vpn_set_config", config_with("mtu", 70000),
         config + "invalid value: integer `70000`, expected u16"},
        {"vpn_set_config", config_with("endpoint", "198.19.0.2"),
         config + "invalid socket address syntax"},
        {"vpn_set_config", config_with("dns", json::array({"ten"})),
         config + "invalid IP address syntax"},
        {"vpn_set_config", R"({"config":"x"})",
         config + "invalid type: string \"x\", expected struct VpnConfig"},
        {"vpn_set_config", R"({"config":[1,2]})",
         config + "invalid length 2, expected struct VpnConfig with 9 elements"},
        {"vpn_set_dns_filters", "{}", filters + "missing required key"},
        {"vpn_set_dns_filters", R"({"filters":{"ads":"yes"}})",
         filters + "invalid type: string \"yes\", expected a boolean"},
        {"vpn_set_dns_filters", R"({"filters":[true,true,true,true,true,true,true]})",
         filters + "invalid length 7, expected struct DnsFilters with 6 elements"},
        {"vpn_set_dns_filters", R"({"filters":true})",
         filters + "invalid type: boolean `true`, expected struct DnsFilters"},
    };
    // Runs against the fixture's linked service with its default script. Every case is expected to
    // be rejected before anything reaches the service.
    for (const auto& c : cases)
        EXPECT_EQ(seen(call(c.command, c.args.c_str())), "rejected: " + c.rejection) << c.args;
    // No request was recorded across all cases, so argument decoding finishes before anything is
    // sent.
    EXPECT_TRUE(service.requests().empty());
}

// Builds its own runtime and no link at first. A link is later created only toward a socket where
// nothing listens.
TEST(VpnCommandsWithoutLink, NoClientYetAndNoServiceYet) {
    runtime::Runtime rt(4);
    auto run = [&](const std::vector<NamedCommand>& commands, std::string_view name,
                   const char* args) {
        return seen(runtime::testing::run(
            rt, find(commands, name)(CommandCall{std::string(name), json::parse(args)})));
    };
    // Sixteen commands with arguments that decode, which is every command except
    // vpn_is_daemon_connected. The nullptr entry marks vpn_set_config, whose config_args are
    // substituted at the call.
    const std::vector<std::pair<const char*, const char*>> valid_args{
        {"vpn_connect", "{}"},
        {"vpn_disconnect", "{}"},
        {"vpn_get_status", "{}"},
        {"vpn_set_config", nullptr},
        {"vpn_generate_keypair", "{}"},
        {"vpn_get_public_key", "{}"},
        {"vpn_get_dns_filters", "{}"},
        {"vpn_set_dns_filters", R"({"filters":{}})"},
        {"vpn_get_allow_local_network", "{}"},
        {"vpn_set_allow_local_network", R"({"allow":true})"},
        {"vpn_get_session_token", "{}"},
        {"vpn_set_session_token", "{}"},
        {"vpn_get_state", "{}"},
        {"vpn_get_daemon_logs", R"({"count":100})"},
        {"vpn_set_crash_reporting", R"({"enabled":true})"},
        {"vpn_get_daemon_version", "{}"},
    };
    const std::string config_args = std::string(R"({"config":)") + kConfig + "}";
    // The getter yields an empty pointer, so each command finds no client at all.
    auto none = vpn_commands([] { return std::shared_ptr<VpnClient>(); });
    // Seventeen commands are registered: the sixteen listed plus vpn_is_daemon_connected.
    ASSERT_EQ(none.size(), 17u);
    for (auto [name, args] : valid_args)
        EXPECT_EQ(run(none, name, args ? args : config_args.c_str()),
                  "rejected: VPN client not initialized")
            << name;
    // The connected flag resolves false instead of rejecting when there is no client.
    EXPECT_EQ(run(none, "vpn_is_daemon_connected", "{}"), "false");
    // An argument error comes before the missing client.
    EXPECT_EQ(run(none, "vpn_get_daemon_logs", "{}"),
              "rejected: invalid args `count` for command `vpn_get_daemon_logs`: missing "
              "required key");

    // The socket path lies in a fresh temporary directory where nothing listens, so the link holds
    // a client that never connects.
    testkit::TempDir dir;
    TestLink unreachable(dir.path / "daemon.sock");
    auto unconnected = vpn_commands([&] { return unreachable.client(); });
    // Here a client exists, so the rejection changes from the missing client to the daemon not
    // being connected.
    for (auto [name, args] : valid_args)
        EXPECT_EQ(run(unconnected, name, args ? args : config_args.c_str()),
                  "rejected: Daemon not connected")
            << name;
    // The flag again resolves false rather than rejecting.
    EXPECT_EQ(run(unconnected, "vpn_is_daemon_connected", "{}"), "false");
}

TEST(VpnCommandsOnASlowService, AnAnswerLaterThanTheHeartbeatsLimitReachesThePage) {
    // The service takes each command and answers it after twice the heartbeat's limit: only the
    // caller's own limit bounds a command, and the link stays up throughout.
    FakeService service([](int, const transport::Command& c) {
        // Status is answered at once so the link's first sync completes. Every other command waits
        // 400ms, twice the 200ms heartbeat limit.
        if (std::holds_alternative<command::GetStatus>(c)) return testing::plain_answer(0, c);
        return Action::answer(Response::success(), 400ms);
    });
    // The ten-second command limit exceeds the 400ms delay, and the 60-second idle period keeps
    // idle handling out of the run.
    TestLink link(service.socket(),
                  {.command_limit = 10s, .idle_period = 60s, .heartbeat_limit = 200ms});
    ASSERT_TRUE(eventually([&] { return link.count(kStatusSyncEvent) == 1; }, 10s));
    auto commands = vpn_commands([&] { return link.client(); });
    auto call = [&](std::string_view name, const std::string& args) {
        return seen(runtime::testing::run(
            link.runtime(),
            find(commands, name)(CommandCall{std::string(name), json::parse(args)})));
    };
    const std::vector<std::tuple<const char*, std::string, const char*>> calls{
        {"vpn_set_config", std::string(R"({"config":)") + kConfig + "}", R"("Config set")"},
        {"vpn_connect", "{}", R"("Connected")"},
        {"vpn_set_dns_filters", R"({"filters":{"ads":true}})", "null"},
        {"vpn_disconnect", "{}", R"("Disconnected")"},
    };
    // After each slow answer, the connected flag is still true, so the delay did not take the link
    // down.
    for (const auto& [name, args, expected] : calls) {
        EXPECT_EQ(call(name, args), expected) << name;
        EXPECT_EQ(call("vpn_is_daemon_connected", "{}"), "true") << name;
    }
    // Only one status went out, from the first sync, followed by the four commands in order, with
    // nothing resent.
    EXPECT_EQ(service.commands(), (std::vector<std::string>{"GetStatus", "SetConfig", "Connect",
                                                            "SetDnsFilters", "Disconnect"}));
    // A single connection for the whole run shows the link never reconnected.
    EXPECT_EQ(service.connections(), 1);
}

TEST(VpnCommandsAtExit, CallsPendingWhenTheRuntimeEndsAreFreedWithIt) {
    // The service answers the first status and nothing after it: of 42 calls, one is on the
    // wire, 32 are queued and 9 wait for room when the runtime ends as the application's does
    // (stopped, the client released, then destroyed). Every call's task must go with it,
    // and with them the last hold on the client.
    FakeService service([](int, const transport::Command& c) {
        // After the first status, every request stays unanswered, so calls pile up behind the one
        // on the wire.
        if (std::holds_alternative<command::GetStatus>(c)) return testing::plain_answer(0, c);
        return Action::silence();
    });
    auto link = std::make_unique<TestLink>(service.socket());
    ASSERT_TRUE(eventually([&] { return link->count(kStatusSyncEvent) == 1; }, 10s));
    // Only a weak reference is held, so the test itself does not keep the client alive. The getter
    // locks it anew on each call.
    std::weak_ptr<VpnClient> client = link->client();
    auto commands = vpn_commands([client] { return client.lock(); });
    std::vector<std::future<Outcome>> calls;
    {
        // The strand goes before the runtime it belongs to.
        const auto strand = runtime::new_strand(link->runtime().executor());
        // Each call is spawned with use_future, so its Outcome can be checked afterwards without
        // running the runtime.
        for (int i = 0; i < 42; ++i)
            calls.push_back(asio::co_spawn(
                strand, find(commands, "vpn_get_public_key")(CommandCall{"vpn_get_public_key", {}}),
                asio::use_future));
        TestLink::passed(strand);
    }
    // Two commands seen means the first sync's status and the first public key request are on the
    // wire. The others are still waiting at this point.
    ASSERT_TRUE(eventually([&] { return service.commands().size() == 2; }, 10s));

    // Destroying the link ends its runtime and releases its client.
    link.reset();
    // Expiry shows that no pending call's task still held a strong reference to the client.
    EXPECT_TRUE(client.expired());
    // A zero wait means every future has already settled, with a value or an exception, so no task
    // was left unfinished when the runtime went.
    for (auto& call : calls) EXPECT_EQ(call.wait_for(0s), std::future_status::ready);
}

}  // namespace
}  // namespace qorb::app::vpn
