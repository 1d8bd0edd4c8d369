// The shell service: runs the service program beside the application and opens links.
// Programs are started with an argument vector, never through a shell.
//
// Page contract ("plugin:shell|<command>"):
//   execute {program: string, args?: string[] | string, options?: {sidecar?: boolean}}
//       -> {code: number | null, signal: number | null, stdout: string, stderr: string}
//       once the program has ended. Only `program` "sidecar/daemon" with exactly one argument
//       that is "--daemon", "--install" or "--uninstall" runs; any other program rejects
//       "program not allowed on the configured shell scope: PROGRAM", any other argument list
//       "args not allowed on the configured shell scope: ARGS" (the list as JSON), and
//       options other than `sidecar` (a working directory, an environment) reject
//       "options not allowed on the configured shell scope". Nothing is started then.
//   open {path: string, with?: null} -> null; hands an http://, https:// or mailto: link to the
//       desktop's opener. A mailto: link with an attachment parameter ("attach", "attachment",
//       in any letter case or percent-encoding) and any other link reject "link not allowed on the
//       configured shell scope: PATH"; naming a program with `with` rejects "opening with a named
//       program is not allowed"; the opener's failure rejects with its text.
#include <regex>

#include "common/utf8.hpp"
#include "platform/process/process.hpp"
#include "platform/webview/plugins/plugins.hpp"
#include "platform/webview/plugins/shell_scope.hpp"

namespace qorb::webview::plugins {

namespace shell_scope {

std::expected<process::Invocation, std::string> sidecar_invocation(
    const std::string& program, const std::vector<std::string>& args,
    const std::filesystem::path& executable) {
    if (program != kSidecar)
        return std::unexpected("program not allowed on the configured shell scope: " + program);
    // ECMAScript alternation inside a group, matched against the whole argument.
    static const std::regex validator("^(" + std::string(kArgumentValidator) + ")$");
    if (args.size() != 1 || args[0].find('\0') != std::string::npos ||
        !std::regex_match(args[0], validator))
        return std::unexpected(
            "args not allowed on the configured shell scope: " +
            nlohmann::json(args).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return process::Invocation{(executable.parent_path() / kSidecarFile).string(), args, {}, {}};
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int high = text[i] == '%' && i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
        const int low = high >= 0 ? hex_value(text[i + 2]) : -1;
        if (low >= 0) {
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Desktop mail programs attach the files that "attach" or "attachment" parameters name: a
// link from the page would mail the user's files away. The text is decoded until it no longer
// changes, as a handler may decode it more than once.
bool mails_an_attachment(std::string_view uri) {
    std::string text(uri);
    for (int i = 0; i < 8; ++i) {
        std::string decoded = percent_decoded(text);
        if (decoded == text) break;
        text = std::move(decoded);
    }
    static const std::regex attachment(R"([?&;][\s]*attach)", std::regex::icase);
    return std::regex_search(text, attachment);
}

}  // namespace

bool may_open(const std::string& uri) {
    static const std::regex links(R"(^((mailto:\w+)|(https?://\w+)).+)", std::regex::icase);
    if (uri.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos ||
        !std::regex_match(uri, links))
        return false;
    static const std::regex mail("^mailto:", std::regex::icase);
    return !(std::regex_search(uri, mail) && mails_an_attachment(uri));
}

}  // namespace shell_scope

namespace {

std::vector<std::string> args_of(const Call& c) {
    const auto args = c.args.value("args", nlohmann::json());
    if (args.is_null()) return {};
    if (args.is_string()) return {args.get<std::string>()};
    if (args.is_array()) {
        std::vector<std::string> out;
        for (const auto& a : args) {
            if (!a.is_string())
                throw Refusal(argument_error_text(c.command, "args", "expected strings"));
            out.push_back(a.get<std::string>());
        }
        return out;
    }
    throw Refusal(argument_error_text(c.command, "args", "expected strings"));
}

}  // namespace

void install_shell(Host& host) {
    constexpr std::string_view kService = "shell";
    auto h = host.shared_from_this();
    // The run is awaited on the runtime: a program that never ends holds no thread.
    host.add_task(kService, "execute", [h](Call c) -> asio::awaitable<Outcome> {
        const auto program = c.arg<std::string>("program");
        const auto args = args_of(c);
        const auto options = c.args.value("options", nlohmann::json::object());
        if (!options.is_null()) {
            if (!options.is_object())
                throw Refusal(argument_error_text(c.command, "options", "expected an object"));
            for (const auto& [key, value] : options.items())
                if (key != "sidecar" || !value.is_boolean())
                    co_return std::unexpected(
                        std::string("options not allowed on the configured shell scope"));
        }
        auto invocation = shell_scope::sidecar_invocation(program, args, h->options().executable);
        if (!invocation) co_return std::unexpected(invocation.error());
        auto running = process::run_child(std::move(*invocation));
        auto output = co_await std::move(running);
        if (!output) co_return std::unexpected(output.error());
        const bool exited = output->signal == 0 && output->wait_error.empty();
        co_return nlohmann::json{
            {"code", exited ? nlohmann::json(output->status) : nlohmann::json(nullptr)},
            {"signal", output->signal ? nlohmann::json(output->signal) : nlohmann::json(nullptr)},
            {"stdout", common::lossy_utf8(output->out)},
            {"stderr", common::lossy_utf8(output->err)}};
    });
    host.add_blocking(
        kService, "open", runtime::BlockingKind::links, [h](const Call& c) -> Outcome {
            const auto uri = c.arg<std::string>("path");
            if (!c.arg<std::optional<std::string>>("with").value_or("").empty())
                return std::unexpected(std::string("opening with a named program is not allowed"));
            if (!shell_scope::may_open(uri))
                return std::unexpected("link not allowed on the configured shell scope: " + uri);
            if (auto opened = h->options().open_uri(uri); !opened)
                return std::unexpected(opened.error());
            return nullptr;
        });
}

}  // namespace qorb::webview::plugins
