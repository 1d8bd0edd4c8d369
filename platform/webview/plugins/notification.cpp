// The notification service: desktop notifications through the session's notification service.
// This desktop needs no permission to show them; every permission query answers "granted".
//
// Page contract ("plugin:notification|<command>"):
//   is_permission_granted -> true
//   request_permission    -> "granted"
//   permission_state      -> "granted"
//   check_permissions     -> {display: "granted"}
//   notify {options: Options} and show {options: Options} -> null once shown; rejects with the
//       notification service's text when it cannot be reached, or "Timeout was reached" when
//       it has not answered within 5 s of the page's call (waiting for a thread and connecting
//       to the bus included). The call to the notification service is made off the window's
//       thread, within the notifications' share of the blocking pool: a bus or a service that
//       does not answer holds only these calls, never the window or the calls beside them.
//       Options = {id?: number, title: string, body?: string, channelId?: string, ...};
//       further fields are kept and handed back by get_active.
//   batch {notifications: Options[]} -> null; shows each in order, stops at the first failure;
//       the same 5 s for the whole batch
//   get_active   -> [Options with id, ...]: shown and not yet removed
//   remove_active {notifications: [{id}, ...]} -> null; closes those still shown
//   cancel {notifications: number[]} -> null; nothing is scheduled here, so nothing is pending
//   get_pending  -> []
//   create_channel {channel: {id: string, name: string, ...}} -> null (replaces the same id)
//   delete_channel {id: string} -> null
//   list_channels -> [channel, ...]
//   register_action_types {types: [...]} -> null; kept for the page, shown notifications carry
//       no actions on this desktop
//   register_listener {event: string, handler: number} -> listener id (number)

#include "platform/webview/notification.hpp"

#include <map>
#include <mutex>

#include "platform/webview/plugins/plugins.hpp"

namespace qorb::webview::plugins {
namespace {

using nlohmann::json;

struct Shown {
    json options;
    std::uint32_t note;  // the notification service's id
};

struct State {
    std::mutex mu;
    std::int64_t next_id = 1;
    std::map<std::int64_t, Shown> active;
    std::map<std::string, json> channels;
    json action_types = json::array();
    std::uint32_t next_listener = 1;
};

using Clock = std::chrono::steady_clock;

// The moment a notification call must have its answer by.
Clock::time_point deadline_of(const Call& c) {
    return c.received + kNotificationBound;
}

std::expected<void, std::string> show(State& state, const std::string& app_name, json options,
                                      Clock::time_point deadline) {
    if (!options.is_object() || !options.value("title", json()).is_string())
        throw Refusal("a notification needs a title");
    const std::string title = options["title"].get<std::string>();
    const std::string body =
        options.value("body", json()).is_string() ? options["body"].get<std::string>() : "";
    auto note = show_notification(app_name, title, body, deadline);
    if (!note) return std::unexpected(note.error());
    std::lock_guard lock(state.mu);
    std::int64_t id = options.value("id", json()).is_number_integer()
                          ? options["id"].get<std::int64_t>()
                          : state.next_id++;
    options["id"] = id;
    state.active.erase(id);
    state.active.emplace(id, Shown{std::move(options), *note});
    return {};
}

void close_active(State& state, std::int64_t id, Clock::time_point deadline) {
    std::uint32_t note = 0;
    {
        std::lock_guard lock(state.mu);
        auto it = state.active.find(id);
        if (it == state.active.end()) return;
        note = it->second.note;
        state.active.erase(it);
    }
    (void)close_notification(note, deadline);
}

}  // namespace

void install_notification(Host& host) {
    constexpr std::string_view kService = "notification";
    auto h = host.shared_from_this();
    auto state = std::make_shared<State>();

    host.add(kService, "is_permission_granted", [](const Call&) -> Outcome { return true; });
    host.add(kService, "request_permission", [](const Call&) -> Outcome { return "granted"; });
    host.add(kService, "permission_state", [](const Call&) -> Outcome { return "granted"; });
    host.add(kService, "check_permissions", [](const Call&) -> Outcome {
        return json{{"display", "granted"}};
    });

    const auto show_one = [h, state](const Call& c) -> Outcome {
        if (auto shown =
                show(*state, h->options().product_name, c.arg<json>("options"), deadline_of(c));
            !shown)
            return std::unexpected(shown.error());
        return nullptr;
    };
    // Each of these waits for the notification service's answer.
    host.add_blocking(kService, "notify", runtime::BlockingKind::notifications, show_one);
    host.add_blocking(kService, "show", runtime::BlockingKind::notifications, show_one);
    host.add_blocking(
        kService, "batch", runtime::BlockingKind::notifications,
        [h, state](const Call& c) -> Outcome {
            const auto list = c.arg<json>("notifications");
            if (!list.is_array())
                throw Refusal(argument_error_text(c.command, "notifications", "expected an array"));
            for (const auto& options : list)
                if (auto shown = show(*state, h->options().product_name, options, deadline_of(c));
                    !shown)
                    return std::unexpected(shown.error());
            return nullptr;
        });
    host.add(kService, "get_active", [state](const Call&) -> Outcome {
        std::lock_guard lock(state->mu);
        json list = json::array();
        for (const auto& [id, shown] : state->active) list.push_back(shown.options);
        return list;
    });
    host.add_blocking(
        kService, "remove_active", runtime::BlockingKind::notifications,
        [state](const Call& c) -> Outcome {
            for (const auto& entry : c.arg<json>("notifications"))
                if (entry.is_object() && entry.value("id", json()).is_number_integer())
                    close_active(*state, entry["id"].get<std::int64_t>(), deadline_of(c));
            return nullptr;
        });
    host.add(kService, "cancel", [](const Call& c) -> Outcome {
        c.arg<std::vector<std::int64_t>>("notifications");
        return nullptr;
    });
    host.add(kService, "get_pending", [](const Call&) -> Outcome { return json::array(); });
    host.add(kService, "create_channel", [state](const Call& c) -> Outcome {
        auto channel = c.arg<json>("channel");
        if (!channel.is_object() || !channel.value("id", json()).is_string() ||
            !channel.value("name", json()).is_string())
            throw Refusal(argument_error_text(c.command, "channel", "needs an id and a name"));
        std::lock_guard lock(state->mu);
        state->channels[channel["id"].get<std::string>()] = std::move(channel);
        return nullptr;
    });
    host.add(kService, "delete_channel", [state](const Call& c) -> Outcome {
        const auto id = c.arg<std::string>("id");
        std::lock_guard lock(state->mu);
        state->channels.erase(id);
        return nullptr;
    });
    host.add(kService, "list_channels", [state](const Call&) -> Outcome {
        std::lock_guard lock(state->mu);
        json list = json::array();
        for (const auto& [id, channel] : state->channels) list.push_back(channel);
        return list;
    });
    host.add(kService, "register_action_types", [state](const Call& c) -> Outcome {
        auto types = c.arg<json>("types");
        if (!types.is_array())
            throw Refusal(argument_error_text(c.command, "types", "expected an array"));
        std::lock_guard lock(state->mu);
        state->action_types = std::move(types);
        return nullptr;
    });
    host.add(kService, "register_listener", [state](const Call& c) -> Outcome {
        c.arg<std::string>("event");
        std::lock_guard lock(state->mu);
        return state->next_listener++;
    });
}

}  // namespace qorb::webview::plugins
