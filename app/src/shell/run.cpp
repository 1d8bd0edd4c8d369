#include "app/src/shell/run.hpp"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/src/core/app_paths.hpp"
#include "app/src/shell/config.hpp"
#include "app/src/shell/dispatcher.hpp"
#include "app/src/shell/inline_commands.hpp"
#include "app/src/shell/setup.hpp"
#include "app/src/shell/single_instance.hpp"
#include "app/src/shell/toolkit_handle.hpp"
#include "app/src/shell/tray.hpp"
#include "app/src/shell/wiring.hpp"
#include "common/log.hpp"
#include "common/settings.hpp"
#include "common/utf8.hpp"
#include "platform/crash/crash.hpp"
#include "platform/webview/assets.hpp"
#include "platform/webview/main_loop.hpp"
#include "platform/webview/scheme.hpp"

QORB_EMBEDDED_ASSETS(frontend)

namespace qorb::app::shell {
namespace {

constexpr std::string_view kTarget = "qorb::run";
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

// Crash reports wait in the application's data directory until the next start sends them.
std::unique_ptr<crash::Client> start_crash_reporting() {
    auto data_dir = app_data_dir();
    auto options = crash_reporting_options(
        common::crash_reporting_enabled(), std::getenv(crash::kDestinationVariable),
        data_dir ? *data_dir / "crash-reports" : std::filesystem::path());
    return options ? crash::Client::start(std::move(*options)) : nullptr;
}

// What the window starts from and the page may call, fixed at build time.
struct Context {
    const webview::AssetTable* frontend = nullptr;
    webview::WindowOptions main_window;
};

// Built on a thread of its own with a large stack, as the embedded tables may need.
Context materialise_context() {
    struct Job {
        Context context;
    } job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kContextStack);
    pthread_t thread;
    const int created = pthread_create(
        &thread, &attributes,
        [](void* raw) -> void* {
            auto* job = static_cast<Job*>(raw);
            job->context.frontend = &qorb::embedded::frontend();
            job->context.main_window = config::main_window_options(
                std::string(config::kAppOrigin) + std::string(config::kMainWindow.content));
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attributes);
    if (created != 0)
        fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(created));
    pthread_join(thread, nullptr);
    return std::move(job.context);
}

void install(webview::App& app, const webview::Plugin& plugin) {
    if (plugin.install) plugin.install(app);
}

webview::SchemeHandler not_found_scheme() {
    return [](webview::SchemeRequest, webview::SchemeResponder responder) {
        responder.respond(webview::SchemeResponse::text(404, "Not Found"));
    };
}

// Said on standard error: the application has no log of its own to say it in.
void without_single_instance(const std::string& why) {
    std::fprintf(stderr, "qorb: running without the single-instance check: %s\n", why.c_str());
}

std::string current_directory() {
    std::error_code error;
    auto cwd = std::filesystem::current_path(error);
    return error ? std::string() : cwd.string();
}

// How long the end waits for blocking calls still running (a child the page started, a call to
// a desktop service that does not answer) and, within the same bound, for the HTTP clients'
// workers (which end at once, a name lookup in flight included); the user's quit must not hang
// on them.
constexpr std::chrono::milliseconds kBlockingCallsBound{500};

// The one place where the runtime and everything bound to it end, in this order: no task runs
// any more; the runtime's exit owner ends what posts into it from threads of its own (every
// HTTP client: the page's services, the updater, the bundle manager's, a running speed test's)
// and releases the blocking pool, whose calls still running after a short bound are left to
// end on their own and answer nobody (a sidecar install or removal is not cut in half); then
// the page's open resources go and the process-wide objects made in the setup hook (their
// queues and timers need the runtime's services); then the runtime, which destroys the tasks
// still waiting. Their calls are rejected here, on the main thread, into a page that still
// exists.
void end_runtime(std::unique_ptr<runtime::Runtime> runtime, const Wiring& wiring,
                 const PluginServices& plugins) {
    runtime->stop();
    if (!runtime->end_owned(kBlockingCallsBound))
        log::info(kTarget, "Quitting without waiting for work still running");
    if (plugins.release) plugins.release();
    if (wiring.release_bundle_manager) wiring.release_bundle_manager();
    if (wiring.release_vpn_client) wiring.release_vpn_client();
    runtime.reset();
}

}  // namespace

const std::string& app_release_name() {
    static const std::string name =
        std::string(config::kIdentity.package_name) + "@" + std::string(config::kIdentity.version);
    return name;
}

std::optional<crash::Options> crash_reporting_options(bool setting_enabled, const char* variable,
                                                      std::filesystem::path spool_dir) {
    if (variable && !common::valid_utf8(variable)) return std::nullopt;
    auto destination = crash::destination_to_use(setting_enabled, variable);
    if (!destination) return std::nullopt;
    return crash::Options{
        .destination = std::move(*destination),
        .release = app_release_name(),
        .environment = {},
        .spool_dir = std::move(spool_dir),
        // The sender's flush at exit, beside the runtime's end, within the quit's 2 s.
        .shutdown_timeout = std::chrono::milliseconds(1000),
    };
}

bool automation_requested(const std::vector<std::string>& args, const char* inspector_server) {
    return args.size() == 2 && args[1] == kAutomationFlag && inspector_server != nullptr;
}

int run(std::unique_ptr<runtime::Runtime> runtime, const RunOptions& options) {
    // Before anything is written: the imported servers' keys lie in the web view's storage.
    for (const auto& problem : keep_user_files_private()) log::warn(kTarget, "{}", problem);

    // 1. Crash reporting, held until the event loop has returned.
    std::unique_ptr<crash::Client> crash_guard = start_crash_reporting();

    // 2. The application.
    if (!webview::init()) fatal("error while running application: cannot open the display");
    webview::App app({.automation = options.automation,
                      .name = std::string(config::kIdentity.package_name),
                      .version = std::string(config::kIdentity.version),
                      .data_dir = web_view_data_dir().value_or(std::filesystem::path()),
                      .cache_dir = web_view_cache_dir().value_or(std::filesystem::path())});
    auto handle = std::make_shared<ToolkitAppHandle>(app);
    Tray tray;
    const Services services{*handle, runtime->executor(), app,
                            [handle](int status) { handle->exit(status); }};
    Wiring wiring = wire_all(services);
    PluginServices plugins;
    wire_plugins(plugins, services);

    // 3. Plug-in services and the "ota" scheme, in this order.
    for (const auto& plugin : plugins.core) install(app, plugin);
    install(app, plugins.http);
    app.register_scheme(std::string(config::kOtaScheme),
                        wiring.ota_scheme ? wiring.ota_scheme : not_found_scheme());
    install(app, plugins.notification);
    install(app, plugins.shell);
    install(app, plugins.updater);
    install(app, plugins.process);
    install(app, plugins.os);
    install(app, plugins.fs);
    std::unique_ptr<SingleInstance> instance;
    if (auto dir = user_runtime_dir(std::getenv("XDG_RUNTIME_DIR")); !dir) {
        without_single_instance(dir.error());
    } else {
        auto acquired = SingleInstance::acquire(
            *dir, options.args, current_directory(), [&tray](SingleInstance::Launch launch) {
                // Taken only once a live main loop has brought the window forward: a launch
                // that the ending loop never reached is closed unanswered and comes up itself.
                auto pending = std::make_shared<SingleInstance::Launch>(std::move(launch));
                webview::run_on_main(
                    [&tray, pending] {
                        tray.on_second_instance();
                        pending->acknowledge();
                    },
                    {});
            });
        if (!acquired)
            without_single_instance(acquired.error());
        else if (!*acquired)
            return 0;  // the running instance takes over
        else
            instance = std::move(*acquired);
    }
    install(app, plugins.autostart);

    // 4. Hooks: the command dispatcher and its permission check.
    const Dispatcher dispatcher(runtime->executor(), std::move(wiring.tasks),
                                inline_commands(tray));
    app.commands().set_plugin_permission(config::plugin_command_permitted);
    app.commands().set_fallback(
        [&dispatcher](webview::Invocation& call) { return dispatcher.invoke_handler(call); });

    // 5. The context.
    const Context context = materialise_context();
    app.register_scheme(
        std::string(config::kAppScheme),
        webview::asset_scheme_handler(
            *context.frontend, "/index.html",
            {{"Content-Security-Policy", std::string(config::kContentSecurityPolicy)}}));

    // 6. The main window, the window-event hook, the setup hook, the event loop.
    auto window = app.create_window(context.main_window);
    window->on_close_requested([&tray] {
        return tray.on_main_window_close_requested() ? webview::CloseDecision::Keep
                                                     : webview::CloseDecision::Close;
    });
    setup_app(wiring, services, tray, handle);
    webview::run();
    // Crash reports still being sent get their flush from now, beside the runtime's end.
    if (crash_guard) crash_guard->finish_sending();
    // The window is gone: a launch from now on, and one not yet taken, waits for this process
    // to end and comes up as the first instance, instead of being handed to a window that will
    // not come back.
    if (instance) instance->stop_listening();

    // 7. Nothing may reach the page or the tray once they are gone.
    end_runtime(std::move(runtime), wiring, plugins);
    return handle->exit_status();
}

}  // namespace qorb::app::shell
