/*
 * Connects page commands named "plugin:SERVICE|COMMAND" to handlers, which run inline, on the
 * blocking pool or as coroutines. In each case the handler's value resolves the invocation's
 * responder, and its error text or the text of a caught std::exception rejects it. Host fills
 * every unset PluginOptions field with defaults from the environment and system once, at
 * construction. It hands out HTTP clients it remembers, and on release it shuts those down, runs
 * the registered actions and clears its resources. Helpers convert bytes between JSON number
 * arrays and strings.
 */
#include "platform/webview/plugins/host.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>

#include "common/log.hpp"
#include "platform/process/executable.hpp"
#include "platform/webview/main_loop.hpp"
#include "runtime/runtime.hpp"

namespace qorb::webview::plugins {
namespace {

constexpr std::string_view kTarget = "qorb::webview::plugins";

// Unset and empty variables both give an empty path, so "HOME=" counts as unset for the defaults
// below.
std::filesystem::path env_path(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? std::filesystem::path(value) : std::filesystem::path();
}

// Only command, args and origin are copied; the responder stays in the invocation for the caller
// to move out.
Call call_of(const Invocation& invocation) {
    return Call{invocation.command, invocation.args, invocation.origin};
}

}  // namespace

// ("fs", "read_file") gives "plugin:fs|read_file".
std::string command_name(std::string_view service, std::string_view command) {
    return fmt::format("plugin:{}|{}", service, command);
}

std::string Resources::invalid(Rid rid) {
    return fmt::format("resource id {} is invalid", rid);
}

PluginOptions resolved(PluginOptions options) {
    std::error_code ec;
    if (options.executable.empty())
        options.executable = process::current_executable().value_or(std::filesystem::path());
    if (options.home.empty()) options.home = env_path("HOME");
    // On failure the error is dropped and temp_dir stays empty, which leaves the page's fs scope
    // with no files.
    if (options.temp_dir.empty()) options.temp_dir = std::filesystem::temp_directory_path(ec);
    if (options.data_dir.empty()) {
        std::filesystem::path base = env_path("XDG_DATA_HOME");
        if (base.empty()) base = options.home / ".local/share";
        options.data_dir = base / options.identifier;
    }
    if (options.updater.executable.empty()) options.updater.executable = options.executable;
    if (!options.open_uri)
        options.open_uri = [](const std::string& uri) -> std::expected<void, std::string> {
            GError* error = nullptr;
            if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
            std::string text = error ? error->message : "no application opens this link";
            g_clear_error(&error);
            return std::unexpected(std::move(text));
        };
    if (!options.exit)
        options.exit = [](int status) {
            // The main loop is told to quit first; std::exit then ends the process without
            // returning.
            quit();
            std::exit(status);
        };
    if (!options.restart)
        options.restart = [exe = options.executable] {
            const std::string path = exe.string();
            char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
            ::execv(path.c_str(), argv);
            // execv returns only when it fails, so reaching this line means the restart did not
            // happen and the program keeps running.
            log::error(kTarget, "Restart failed: cannot run {}", path);
        };
    return options;
}

// Iterating as unsigned char keeps each number in 0 to 255, so a byte 0xFF becomes 255, not -1.
nlohmann::json bytes_json(std::string_view bytes) {
    nlohmann::json out = nlohmann::json::array();
    for (const unsigned char b : bytes) out.push_back(b);
    return out;
}

// A JSON string passes through unchanged; an array needs unsigned numbers up to 255, so [72, 256]
// and [-1] are refused and [] gives an empty string.
std::string bytes_of(const Call& c, std::string_view key, const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    const auto refused = [&] {
        return Refusal(argument_error_text(c.command, key, "expected bytes"));
    };
    if (!value.is_array()) throw refused();
    std::string out;
    out.reserve(value.size());
    for (const auto& b : value) {
        if (!b.is_number_unsigned() || b.get<unsigned>() > 255) throw refused();
        out.push_back(static_cast<char>(b.get<unsigned>()));
    }
    return out;
}

// Only exceptions derived from std::exception become rejections, carrying what() as the text.
Outcome guarded(const Host::Sync& handler, const Call& call) {
    try {
        return handler(call);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

Host::Host(App& app, PluginOptions options) : app_(app), options_(resolved(std::move(options))) {}

void Host::add(std::string_view service, std::string_view command, Sync handler) {
    app_.commands().add(command_name(service, command),
                        [handler = std::move(handler)](Invocation invocation) {
                            Outcome outcome = guarded(handler, call_of(invocation));
                            if (outcome)
                                invocation.responder.resolve(std::move(*outcome));
                            else
                                invocation.responder.reject(std::move(outcome.error()));
                        });
}

void Host::add_blocking(std::string_view service, std::string_view command,
                        runtime::BlockingKind kind, Sync handler) {
    app_.commands().add(command_name(service, command), [handler = std::move(handler), kind,
                                                         executor = options_.executor](
                                                            Invocation invocation) {
        // The answer is the call's completion: a call still running when the program ends
        // answers nobody (the page has gone).
        runtime::run_blocking(
            asio::query(executor, asio::execution::context), kind,
            [handler, call = call_of(invocation),
             responder = std::move(invocation.responder)]() mutable -> runtime::BlockingCompletion {
                // The handler runs here on the pool thread while the completion is built; the
                // returned callable only delivers the finished outcome.
                return
                    [outcome = guarded(handler, call), responder = std::move(responder)]() mutable {
                        if (outcome)
                            responder.resolve(std::move(*outcome));
                        else
                            responder.reject(std::move(outcome.error()));
                    };
            });
    });
}

void Host::add_task(std::string_view service, std::string_view command, Task handler) {
    app_.commands().add(
        command_name(service, command),
        [handler = std::move(handler), executor = options_.executor](Invocation invocation) {
            // Shared so the copyable coroutine lambda keeps a single responder that answers once.
            auto responder = std::make_shared<Responder>(std::move(invocation.responder));
            Call call = call_of(invocation);
            asio::co_spawn(
                executor,
                [handler, call = std::move(call), responder]() -> asio::awaitable<void> {
                    Outcome outcome;
                    try {
                        // An exception from the awaited handler is turned into a rejection here,
                        // since the detached coroutine would otherwise report it to nobody.
                        outcome = co_await handler(call);
                    } catch (const std::exception& e) {
                        outcome = std::unexpected(std::string(e.what()));
                    }
                    if (outcome)
                        responder->resolve(std::move(*outcome));
                    else
                        responder->reject(std::move(outcome.error()));
                },
                asio::detached);
        });
}

// Each client is kept so release can shut it down; the lock guards against calls from several
// threads.
std::shared_ptr<LazyHttpClient> Host::http_client(http::ClientOptions options) {
    auto client = std::make_shared<LazyHttpClient>(
        asio::query(options_.executor, asio::execution::context), std::move(options));
    std::lock_guard lock(release_mu_);
    clients_.push_back(client);
    return client;
}

void Host::on_release(std::function<void()> action) {
    std::lock_guard lock(release_mu_);
    release_actions_.push_back(std::move(action));
}

// Both lists are copied under the lock and used outside it, so an action may itself call
// on_release or http_client without deadlocking. Clients shut down before the actions run, and
// resources are cleared last.
void Host::release() {
    std::vector<std::shared_ptr<LazyHttpClient>> clients;
    std::vector<std::function<void()>> actions;
    {
        std::lock_guard lock(release_mu_);
        clients = clients_;
        actions = release_actions_;
    }
    for (const auto& client : clients) client->shutdown();
    for (const auto& action : actions) action();
    resources_.clear();
}

}  // namespace qorb::webview::plugins
