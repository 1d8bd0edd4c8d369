// qorbctl: a small command-line client of the service's socket, for tests and the demo.
// Prints each answer as one JSON line. Exit status: 0 for a success answer, 1 for an error
// answer, 2 when the service cannot be reached or the command line is wrong.
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "tests/tools/response_json.hpp"
#include "transport/client.hpp"
#include "transport/message_json.hpp"

namespace {

using namespace qorb;
using transport::Command;

// The service's fixed socket; --socket reaches one in a sandbox.
constexpr std::string_view kDefaultSocket = "/var/run/qorb-daemon/daemon.sock";
namespace cmd = transport::command;

// The help text printed for -h or --help, and after every parse error.
constexpr std::string_view kUsage =
    "usage: qorbctl [--socket PATH] COMMAND [ARG]\n"
    "commands:\n"
    "  get-public-key | generate-keypair | connect | disconnect | status | shutdown\n"
    "  version | state | get-dns-filters | get-allow-local-network | get-crash-reporting\n"
    "  get-session-token\n"
    "  set-config JSON             the VpnConfig as the front-end sends it\n"
    "  logs N                      the newest N log entries\n"
    "  set-dns-filters JSON        e.g. {\"ads\":true}\n"
    "  set-allow-local-network true|false\n"
    "  set-crash-reporting true|false\n"
    "  set-session-token [TOKEN]   no TOKEN clears it\n";

// Only the exact lowercase words are accepted; "True" or "1" give an error naming the text.
std::expected<bool, std::string> parse_flag(const std::string& text) {
    if (text == "true") return true;
    if (text == "false") return false;
    return std::unexpected(fmt::format("expected true or false, got '{}'", text));
}

// Turns the words after the options into one Command, or into an error message that main prints
// before the usage text.
std::expected<Command, std::string> parse_command(const std::vector<std::string>& args) {
    if (args.empty()) return std::unexpected(std::string("missing command"));
    const std::string& name = args[0];
    static const std::map<std::string, Command> simple = {
        {"get-public-key", cmd::GetPublicKey{}},
        {"generate-keypair", cmd::GenerateKeypair{}},
        {"connect", cmd::Connect{}},
        {"disconnect", cmd::Disconnect{}},
        {"status", cmd::GetStatus{}},
        {"shutdown", cmd::Shutdown{}},
        {"version", cmd::GetDaemonVersion{}},
        {"state", cmd::GetState{}},
        {"get-dns-filters", cmd::GetDnsFilters{}},
        {"get-allow-local-network", cmd::GetAllowLocalNetwork{}},
        {"get-crash-reporting", cmd::GetCrashReporting{}},
        {"get-session-token", cmd::GetSessionToken{}},
    };
    // Commands without parameters come from this table, which is built once; each lookup returns a
    // copy of the stored Command.
    if (auto it = simple.find(name); it != simple.end()) {
        if (args.size() != 1) return std::unexpected(fmt::format("{} takes no argument", name));
        return it->second;
    }
    // This command alone takes an optional argument, so it is handled before the rule that every
    // other command has exactly one argument.
    if (name == "set-session-token") {
        if (args.size() > 2)
            return std::unexpected(std::string("set-session-token takes at most one argument"));
        cmd::SetSessionToken c;
        if (args.size() == 2) c.token = args[1];
        return c;
    }
    // From here on, exactly one argument is required; a name that is neither in the table nor
    // below, given with the wrong count, ends here with this message.
    if (args.size() != 2)
        return std::unexpected(fmt::format("unknown command or wrong arguments: {}", name));
    const std::string& arg = args[1];
    if (name == "set-config") {
        auto config = transport::parse_vpn_config(arg);
        if (!config) return std::unexpected(config.error());
        return cmd::SetConfig{std::move(*config)};
    }
    if (name == "logs") {
        std::uint32_t count = 0;
        // from_chars rejects a sign, an empty string and a value above the uint32 range
        // (result_out_of_range); the end check rejects trailing text, so "10x" fails.
        auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), count);
        if (ec != std::errc() || end != arg.data() + arg.size())
            return std::unexpected(fmt::format("not a count: '{}'", arg));
        return cmd::GetLogs{count};
    }
    if (name == "set-dns-filters") {
        auto filters = transport::parse_dns_filters(arg);
        if (!filters) return std::unexpected(filters.error());
        return cmd::SetDnsFilters{*filters};
    }
    if (name == "set-allow-local-network" || name == "set-crash-reporting") {
        auto flag = parse_flag(arg);
        if (!flag) return std::unexpected(flag.error());
        if (name == "set-crash-reporting") return cmd::SetCrashReporting{*flag};
        return cmd::SetAllowLocalNetwork{*flag};
    }
    return std::unexpected(fmt::format("unknown command: {}", name));
}

// The socket is taken by value because a coroutine's parameters are copied into its frame, which
// keeps the string alive across the suspensions below.
asio::awaitable<int> exchange(std::string socket, Command command) {
    std::filesystem::path path = socket;
    auto client = co_await transport::TransportClient::connect(path);
    if (!client) {
        fmt::print(stderr, "qorbctl: cannot reach the service at {}: {}\n", socket,
                   client.error().message());
        co_return 2;
    }
    auto response = co_await client->send_request(std::move(command));
    if (!response) {
        fmt::print(stderr, "qorbctl: {}\n", response.error().message());
        co_return 2;
    }
    fmt::print("{}\n", tools::response_json(*response).dump());
    // A reply arrived, so the exit status is 1 for an error answer and 0 otherwise; a transport
    // failure has already returned 2.
    co_return response->is_success() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string socket(kDefaultSocket);
    // --socket is recognised only as the first two words, before the command.
    if (args.size() >= 2 && args[0] == "--socket") {
        socket = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
        fmt::print("{}", kUsage);
        return 0;
    }
    auto command = parse_command(args);
    if (!command) {
        fmt::print(stderr, "qorbctl: {}\n{}", command.error(), kUsage);
        return 2;
    }
    asio::io_context io;
    // Stays 2 if the completion handler never stores a result.
    int status = 2;
    auto task = exchange(socket, std::move(*command));
    // An exception thrown inside the coroutine is rethrown from this handler, so it leaves
    // io.run() and main instead of being lost.
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, int result) {
        if (error) std::rethrow_exception(error);
        status = result;
    });
    io.run();
    return status;
}
