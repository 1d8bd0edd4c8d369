/*
 * Maps the page's named VPN commands onto the service's transport commands and turns each answer
 * into the JSON the page receives, or into a rejection text. Every sending command goes through
 * ask, which fetches the client from the source at call time and awaits send_command; acknowledge
 * and query then apply one of two rules to the answer. Commands without arguments are closures
 * holding a prepared transport command, while commands with arguments read them from the
 * CommandCall first and reject before anything is sent. vpn_is_daemon_connected sends nothing and
 * reads only the connected flag.
 */
#include "app/src/vpn/vpn_commands.hpp"

#include "app/src/vpn/status_view.hpp"
#include "transport/message_json.hpp"

namespace qorb::app::vpn {
namespace {

using Json = nlohmann::ordered_json;
namespace command = transport::command;
namespace data = transport::data;

// Rejection when the source yields no client; no command is sent then.
constexpr const char* kNoClient = "VPN client not initialized";
// query's rejection when the answer is neither an error nor data of the expected kind.
constexpr const char* kUnexpected = "Unexpected response";

// g++ 12 destroys temporaries inside a co_await expression twice: every argument of an awaited
// call below is a named local (moved) or a reference.

// Sends one command and hands back the service's answer, or the text to reject with.
asio::awaitable<std::expected<transport::Response, std::string>> ask(const ClientSource& source,
                                                                     transport::Command cmd) {
    // The source is asked on every call, so a client published or released later is seen by the
    // next call.
    auto client = source();
    if (!client) co_return std::unexpected(std::string(kNoClient));
    // send_command's own texts, such as "Daemon not connected" or "Command timed out", pass
    // through unchanged as the rejection.
    co_return co_await client->send_command(std::move(cmd));
}

// The acknowledgement rule: any success gives `result`, an error answer its own text.
asio::awaitable<Outcome> acknowledge(ClientSource source, transport::Command cmd, Json result) {
    auto answer = co_await ask(source, std::move(cmd));
    if (!answer) co_return std::unexpected(answer.error());
    // An error answer from the service wins; any other answer, with data or without, acknowledges
    // with the fixed result.
    if (auto* text = answer->error_text()) co_return std::unexpected(*text);
    co_return result;
}

// The query rule: data of kind D mapped by `view`, an error answer its own text, anything else
// "Unexpected response".
template <class D, class View>
asio::awaitable<Outcome> query(ClientSource source, transport::Command cmd, View view) {
    auto answer = co_await ask(source, std::move(cmd));
    if (!answer) co_return std::unexpected(answer.error());
    if (auto* text = answer->error_text()) co_return std::unexpected(*text);
    const auto* any = answer->data();
    // A response without data gives null here and falls through to "Unexpected response", the same
    // as data of another kind.
    const auto* wanted = any ? std::get_if<D>(any) : nullptr;
    if (!wanted) co_return std::unexpected(std::string(kUnexpected));
    co_return view(*wanted);
}

// A record argument read by its own JSON form; its reader's reason goes into the framework's
// argument-error text.
template <class Reader>
auto record_argument(const CommandCall& call, std::string_view key, Reader read)
    -> std::expected<typename decltype(read(nlohmann::json()))::value_type, std::string> {
    // Read as plain JSON first, so a missing key rejects with argument's own text before the
    // reader runs.
    auto raw = argument<nlohmann::json>(call, key);
    if (!raw) return std::unexpected(raw.error());
    auto value = read(*raw);
    // Only the reader's reason is wrapped with the command's name and the key by
    // argument_error_text.
    if (!value)
        return std::unexpected(webview::argument_error_text(call.command, key, value.error()));
    return std::move(*value);
}

TaskCommand unit_ack(ClientSource source, transport::Command cmd, std::string result) {
    // cmd and result are copied into the closure, so each call sends its own copy and the
    // CommandCall is ignored.
    return [source, cmd, result](CommandCall) { return acknowledge(source, cmd, Json(result)); };
}

template <class D, class View>
TaskCommand unit_query(ClientSource source, transport::Command cmd, View view) {
    // As in unit_ack, cmd and view live in the closure and the call's arguments are never read.
    return [source, cmd, view](CommandCall) { return query<D>(source, cmd, view); };
}

asio::awaitable<Outcome> set_config(ClientSource source, CommandCall call) {
    auto config = record_argument(call, "config", transport::vpn_config_from_json);
    if (!config) co_return std::unexpected(config.error());
    // The config arrives as the page's parsed JSON; if vpn_config_from_json refuses it, nothing is
    // sent.
    transport::Command cmd = command::SetConfig{std::move(*config)};
    // The success text is fixed here, not taken from the service: the page receives the JSON
    // string "Config set".
    Json result = "Config set";
    co_return co_await acknowledge(std::move(source), std::move(cmd), std::move(result));
}

asio::awaitable<Outcome> set_dns_filters(ClientSource source, CommandCall call) {
    auto filters = record_argument(call, "filters", transport::dns_filters_from_json);
    if (!filters) co_return std::unexpected(filters.error());
    transport::Command cmd = command::SetDnsFilters{*filters};
    // A default Json is null, so success reaches the page as the text null, as
    // vpn_set_session_token returns in the system test.
    Json none;
    co_return co_await acknowledge(std::move(source), std::move(cmd), std::move(none));
}

asio::awaitable<Outcome> set_allow_local_network(ClientSource source, CommandCall call) {
    auto allow = argument<bool>(call, "allow");
    if (!allow) co_return std::unexpected(allow.error());
    transport::Command cmd = command::SetAllowLocalNetwork{*allow};
    Json none;
    co_return co_await acknowledge(std::move(source), std::move(cmd), std::move(none));
}

asio::awaitable<Outcome> set_session_token(ClientSource source, CommandCall call) {
    auto token = argument<std::optional<std::string>>(call, "token");
    if (!token) co_return std::unexpected(token.error());
    transport::Command cmd = command::SetSessionToken{std::move(*token)};
    Json none;
    co_return co_await acknowledge(std::move(source), std::move(cmd), std::move(none));
}

asio::awaitable<Outcome> get_daemon_logs(ClientSource source, CommandCall call) {
    auto count = argument<std::uint32_t>(call, "count");
    if (!count) co_return std::unexpected(count.error());
    transport::Command cmd = command::GetLogs{*count};
    // Each log entry is turned into its page form by log_entry_views; the system test sees an
    // array whose first object starts with "timestamp".
    auto view = [](const data::Logs& d) { return log_entry_views(d.entries); };
    co_return co_await query<data::Logs>(std::move(source), std::move(cmd), view);
}

asio::awaitable<Outcome> set_crash_reporting(ClientSource source, CommandCall call) {
    auto enabled = argument<bool>(call, "enabled");
    if (!enabled) co_return std::unexpected(enabled.error());
    transport::Command cmd = command::SetCrashReporting{*enabled};
    // The success text follows the requested value, not anything in the answer.
    Json result = *enabled ? "Crash reporting enabled" : "Crash reporting disabled";
    co_return co_await acknowledge(std::move(source), std::move(cmd), std::move(result));
}

asio::awaitable<Outcome> is_daemon_connected(ClientSource source) {
    auto client = source();
    // No client and a client whose flag is false both give false; this command never rejects.
    co_return Json(client && client->daemon_connected());
}

template <class F>
TaskCommand with_call(ClientSource source, F body) {
    // The body receives the call by move, so its argument readers work on their own copy.
    return [source, body](CommandCall call) { return body(source, std::move(call)); };
}

}  // namespace

// The view puts the version into a JSON string and this unwraps it, so a version the page would
// see as "0.9.2" in quotes comes back as the plain text 0.9.2.
asio::awaitable<std::expected<std::string, std::string>> get_daemon_version(
    const ClientSource& source) {
    transport::Command cmd = command::GetDaemonVersion{};
    auto view = [](const data::DaemonVersion& d) { return Json(d.version); };
    auto version = co_await query<data::DaemonVersion>(source, std::move(cmd), view);
    if (!version) co_return std::unexpected(version.error());
    // version holds the string the view built, so get<std::string> always meets a string.
    co_return version->get<std::string>();
}

std::vector<NamedCommand> vpn_commands(ClientSource source) {
    // The names are the page's command names; a lookup that stops at the first match, as the
    // system test's does, would hide a later entry with the same name.
    return {
        {"vpn_connect", unit_ack(source, command::Connect{}, "Connected")},
        {"vpn_disconnect", unit_ack(source, command::Disconnect{}, "Disconnected")},
        {"vpn_get_status", unit_query<data::Status>(source, command::GetStatus{},
                                                    [](const data::Status& d) {
                                                        // The page's status object comes from
                                                        // connection_status_view; in the system test a
                                                        // connected tunnel's status has 14 members.
                                                        return connection_status_view(d.status);
                                                    })},
        {"vpn_set_config", with_call(source, set_config)},
        {"vpn_generate_keypair",
         unit_query<data::Keypair>(source, command::GenerateKeypair{},
                                   [](const data::Keypair& d) { return keypair_result(d); })},
        {"vpn_get_public_key",
         unit_query<data::PublicKey>(source, command::GetPublicKey{},
                                     [](const data::PublicKey& d) { return Json(d.key); })},
        {"vpn_get_dns_filters",
         unit_query<data::DnsFilters>(
             source, command::GetDnsFilters{},
             [](const data::DnsFilters& d) { return transport::to_json(d.filters); })},
        {"vpn_set_dns_filters", with_call(source, set_dns_filters)},
        {"vpn_get_allow_local_network",
         unit_query<data::AllowLocalNetwork>(
             source, command::GetAllowLocalNetwork{},
             [](const data::AllowLocalNetwork& d) { return Json(d.allow); })},
        {"vpn_set_allow_local_network", with_call(source, set_allow_local_network)},
        {"vpn_get_session_token", unit_query<data::SessionToken>(source, command::GetSessionToken{},
                                                                 [](const data::SessionToken& d) {
                                                                     // A token the service does not have becomes JSON
                                                                     // null rather than an empty string.
                                                                     return d.token ? Json(*d.token)
                                                                                    : Json(nullptr);
                                                                 })},
        {"vpn_set_session_token", with_call(source, set_session_token)},
        {"vpn_get_state", unit_query<data::State>(
                              source, command::GetState{},
                              [](const data::State& d) { return daemon_state_view(d.snapshot); })},
        {"vpn_is_daemon_connected", [source](CommandCall) { return is_daemon_connected(source); }},
        {"vpn_get_daemon_logs", with_call(source, get_daemon_logs)},
        {"vpn_set_crash_reporting", with_call(source, set_crash_reporting)},
        {"vpn_get_daemon_version",
         unit_query<data::DaemonVersion>(
             source, command::GetDaemonVersion{},
             [](const data::DaemonVersion& d) { return Json(d.version); })},
    };
}

}  // namespace qorb::app::vpn
