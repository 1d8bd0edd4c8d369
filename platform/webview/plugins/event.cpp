// The event service: the page's own events, to every window or to one.
//
// Page contract ("plugin:event|<command>"):
//   listen {event: string, handler: number, target?: any} -> the listener's id (number).
//       Records that the page listens to `event`; the events themselves reach the page's
//       window.__QORB__.listen callbacks, which `handler` names for the page's own book-keeping.
//   unlisten {event: string, eventId: number} -> null; an unknown id is not an error.
//   emit {event: string, payload?: any} -> null; every window's page receives {event, payload}.
//   emit_to {target: string | {label: string}, event: string, payload?: any} -> null; only the
//       window with that label receives it; rejects "window LABEL not found".
//   An event name must be non-empty and made only of letters, digits, "-", "/", ":" and "_";
//   another rejects "invalid event name".
#include <map>
#include <mutex>

#include "platform/webview/plugins/plugins.hpp"

namespace qorb::webview::plugins {
namespace {

bool valid_event_name(const std::string& name) {
    if (name.empty()) return false;
    for (const unsigned char c : name)
        if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
    return true;
}

std::string event_arg(const Call& c) {
    std::string name = c.arg<std::string>("event");
    if (!valid_event_name(name)) throw Refusal("invalid event name");
    return name;
}

struct Listeners {
    std::mutex mu;
    std::uint32_t next = 1;
    std::map<std::uint32_t, std::string> by_id;
};

}  // namespace

void install_event(Host& host) {
    constexpr std::string_view kService = "event";
    auto listeners = std::make_shared<Listeners>();
    host.add(kService, "listen", [listeners](const Call& c) -> Outcome {
        std::string event = event_arg(c);
        c.arg<std::int64_t>("handler");
        std::lock_guard lock(listeners->mu);
        const auto id = listeners->next++;
        listeners->by_id.emplace(id, std::move(event));
        return id;
    });
    host.add(kService, "unlisten", [listeners](const Call& c) -> Outcome {
        event_arg(c);
        const auto id = c.arg<std::uint32_t>("eventId");
        std::lock_guard lock(listeners->mu);
        listeners->by_id.erase(id);
        return nullptr;
    });
    host.add(kService, "emit", [h = host.shared_from_this()](const Call& c) -> Outcome {
        const std::string event = event_arg(c);
        h->app().emit(event, c.args.value("payload", nlohmann::json()));
        return nullptr;
    });
    host.add(kService, "emit_to", [h = host.shared_from_this()](const Call& c) -> Outcome {
        const std::string event = event_arg(c);
        const auto target = c.args.value("target", nlohmann::json());
        std::string label;
        if (target.is_string())
            label = target.get<std::string>();
        else if (target.is_object() && target.value("label", nlohmann::json()).is_string())
            label = target["label"].get<std::string>();
        else
            throw Refusal(argument_error_text(c.command, "target", "expected a window label"));
        auto window = h->app().window(label);
        if (!window) return std::unexpected("window " + label + " not found");
        window->emit(event, c.args.value("payload", nlohmann::json()));
        return nullptr;
    });
}

}  // namespace qorb::webview::plugins
