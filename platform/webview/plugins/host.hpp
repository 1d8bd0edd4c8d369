#pragma once
// What every plug-in service shares: the application, the options, the resource table and the
// runtime for work that must not hold up the window's loop. Services register their commands
// through the Host under "plugin:<service>|<command>".
//
// Handlers come in three kinds:
//   add()          answers on the main thread at once (window, menu and tray work; queries);
//   add_blocking() runs on the runtime's blocking pool, within its kind's share of the pool
//                  (files and fsync, the desktop's services);
//   add_task()     runs as a coroutine on the runtime (network transfers, child processes).
// A handler returns its answer; an exception it throws rejects the call with its text.
//
// End: what the services hold that posts to the runtime (HTTP clients and their transfers, the
// page's open resources with their bodies' channels) must be gone before the runtime ends, yet
// the Host lives as long as the App's commands, which hold it. The program therefore calls
// release() once the runtime's threads have stopped and before the runtime is destroyed.
#include <asio.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/app.hpp"
#include "platform/webview/commands.hpp"
#include "platform/webview/plugins/http_request.hpp"
#include "platform/webview/plugins/options.hpp"
#include "platform/webview/plugins/resources.hpp"
#include "runtime/blocking_kinds.hpp"

namespace qorb::webview::plugins {

// "plugin:<service>|<command>", the name the page invokes.
std::string command_name(std::string_view service, std::string_view command);

// Thrown by a handler to reject its call with exactly this text.
struct Refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A command's name and arguments, as a handler sees them.
struct Call {
    std::string command;
    nlohmann::json args;
    std::string origin;
    // When the page's call came: a bound on the whole call (waiting for a thread included)
    // counts from here.
    std::chrono::steady_clock::time_point received = std::chrono::steady_clock::now();

    // The argument `key` as T, or the call's rejection text (see webview::argument).
    template <class T>
    T arg(std::string_view key) const {
        auto value = argument<T>(command, args, key);
        if (!value) throw Refusal(std::move(value.error()));
        return std::move(*value);
    }
};

class Host : public std::enable_shared_from_this<Host> {
  public:
    using Sync = std::function<Outcome(const Call&)>;
    using Task = std::function<asio::awaitable<Outcome>(Call)>;

    Host(App& app, PluginOptions options);

    App& app() { return app_; }
    const PluginOptions& options() const { return options_; }
    Resources& resources() { return resources_; }
    asio::any_io_executor executor() const { return options_.executor; }

    void add(std::string_view service, std::string_view command, Sync handler);
    void add_blocking(std::string_view service, std::string_view command,
                      runtime::BlockingKind kind, Sync handler);
    void add_task(std::string_view service, std::string_view command, Task handler);

    // A service's HTTP client, ended by release().
    std::shared_ptr<LazyHttpClient> http_client(http::ClientOptions options = {});
    // Run by release() once the HTTP clients have ended: a service's own end of what it holds
    // that waits on the runtime.
    void on_release(std::function<void()> action);
    // Shuts every service's HTTP client down (their transfers end, completions are posted to the
    // stopped runtime), runs the services' release actions, then drops every open resource.
    // Main thread, after the runtime has stopped: no handler runs meanwhile. Commands that come
    // later find no resource, and their requests are refused.
    void release();

  private:
    App& app_;
    PluginOptions options_;
    Resources resources_;
    std::mutex release_mu_;
    std::vector<std::shared_ptr<LazyHttpClient>> clients_;
    std::vector<std::function<void()>> release_actions_;
};

// Bytes travel to and from the page as arrays of numbers 0..255.
nlohmann::json bytes_json(std::string_view bytes);
// The bytes of `value`: an array of numbers 0..255, or a text taken as its UTF-8 bytes; any
// other value is refused as the argument `key` of the call.
std::string bytes_of(const Call& c, std::string_view key, const nlohmann::json& value);
inline std::string bytes_arg(const Call& c, std::string_view key) {
    return bytes_of(c, key, c.arg<nlohmann::json>(key));
}

// Runs a handler and turns an escaping exception into the call's rejection text.
Outcome guarded(const Host::Sync& handler, const Call& call);

}  // namespace qorb::webview::plugins
