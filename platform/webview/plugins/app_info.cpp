// The app service: the application's identity.
//
// Page contract ("plugin:app|<command>"):
//   name, version, identifier -> strings from the application's configuration
//   bundle_type               -> the package kind this program was installed from; null, this
//                                build is not installed from a package
//   framework_version         -> the web engine's version ("2.50.1")
//   default_window_icon       -> the resource id of the application's icon as an image
//                                (see image), or null when it has none
//   register_listener {event: string, handler: number} -> listener id (number)
//   remove_listener {event: string, id: number}         -> null; an unknown id is not an error
//   Application-level events (the desktop asking the app to reopen, for one) reach the page
//   through window.__QORB__.listen; the registration is the page's book-keeping.
#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include <map>
#include <mutex>

#include "platform/webview/plugins/plugins.hpp"

namespace qorb::webview::plugins {

void install_app(Host& host) {
    constexpr std::string_view kService = "app";
    auto h = host.shared_from_this();
    host.add(kService, "name", [h](const Call&) -> Outcome { return h->options().product_name; });
    host.add(kService, "version", [h](const Call&) -> Outcome { return h->options().version; });
    host.add(kService, "identifier",
             [h](const Call&) -> Outcome { return h->options().identifier; });
    host.add(kService, "bundle_type", [](const Call&) -> Outcome { return nullptr; });
    host.add(kService, "framework_version", [](const Call&) -> Outcome {
        return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                           webkit_get_micro_version());
    });
    host.add(kService, "default_window_icon", [h](const Call&) -> Outcome {
        const auto& icon = h->options().window_icon;
        if (!icon) return nullptr;
        return h->resources().add(std::make_shared<RgbaImage>(*icon));
    });

    struct Registry {
        std::mutex mu;
        std::uint32_t next = 1;
        std::map<std::uint32_t, std::string> events;
    };
    auto registry = std::make_shared<Registry>();
    host.add(kService, "register_listener", [registry](const Call& c) -> Outcome {
        std::string event = c.arg<std::string>("event");
        c.arg<std::int64_t>("handler");
        std::lock_guard lock(registry->mu);
        const auto id = registry->next++;
        registry->events.emplace(id, std::move(event));
        return id;
    });
    host.add(kService, "remove_listener", [registry](const Call& c) -> Outcome {
        c.arg<std::string>("event");
        const auto id = c.arg<std::uint32_t>("id");
        std::lock_guard lock(registry->mu);
        registry->events.erase(id);
        return nullptr;
    });
}

}  // namespace qorb::webview::plugins
