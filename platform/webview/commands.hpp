#pragma once
// Commands the page calls with window.__QORB__.invoke(name, args). Each call becomes one
// Invocation whose Responder answers it exactly once, from any thread: resolve() fulfils the
// page's promise with a JSON value, reject() rejects it with a text.
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace qorb::webview {

// Results keep the key order they were built in: the page sees the records' fields in order.
using Outcome = std::expected<nlohmann::ordered_json, std::string>;

class Responder {
  public:
    // `deliver` receives the one outcome; it is called on whichever thread answers.
    explicit Responder(std::function<void(Outcome)> deliver, std::string command = {});
    Responder(Responder&&) noexcept;
    Responder& operator=(Responder&&) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    // A call nobody answered would leave the page's promise pending for ever: reject it.
    ~Responder();

    void resolve(nlohmann::ordered_json value);
    void reject(std::string text);
    bool answered() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

struct Invocation {
    std::string command;
    nlohmann::json args;  // always an object
    std::string origin;   // address of the page that called
    Responder responder;
};

// "command NAME not found", the rejection of a name no handler takes.
std::string not_found_text(std::string_view command);

// "invalid args `KEY` for command `NAME`: DETAIL", the rejection of an argument that is
// missing or of the wrong JSON type.
std::string argument_error_text(std::string_view command, std::string_view key,
                                std::string_view detail);

// The argument `key` of a call as T; an absent key is an error unless T can hold null
// (std::optional<...>), in which case absent and null both give an empty value.
template <class T>
std::expected<T, std::string> argument(std::string_view command, const nlohmann::json& args,
                                       std::string_view key);
template <class T>
std::expected<T, std::string> argument(const Invocation& call, std::string_view key) {
    return argument<T>(call.command, call.args, key);
}

// Plug-in services name their commands "plugin:<service>|<command>"
// ("plugin:http|fetch"); every other name is the application's own.
inline constexpr std::string_view kPluginPrefix = "plugin:";

// "command NAME not allowed", the rejection of a plug-in command outside the permitted set.
std::string not_allowed_text(std::string_view command);

// Dispatch by exact name; a name without its own handler goes to the fallback, which
// returns false when it does not know the name either. When a permission check is set, a
// plug-in command it refuses is rejected before any handler or the fallback runs.
class Commands {
  public:
    using Handler = std::function<void(Invocation)>;
    using Fallback = std::function<bool(Invocation&)>;
    using Permission = std::function<bool(std::string_view plugin_command)>;

    // Replaces an earlier handler of the same name.
    void add(std::string name, Handler handler);
    void set_fallback(Fallback fallback);
    void set_plugin_permission(Permission permitted);
    void dispatch(Invocation invocation) const;

  private:
    std::map<std::string, Handler, std::less<>> handlers_;
    Fallback fallback_;
    Permission plugin_permitted_;
};

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// nlohmann converts any number to any arithmetic type, truncating and wrapping; an argument
// must be an integer that fits its type.
template <class T>
T decode(const nlohmann::json& value) {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        if (!value.is_number_integer()) throw std::invalid_argument("expected an integer");
        bool fits;
        if (value.is_number_unsigned()) {
            fits = value.get<std::uint64_t>() <= std::uint64_t{std::numeric_limits<T>::max()};
        } else {
            const std::int64_t v = value.get<std::int64_t>();
            fits = v < 0 ? std::is_signed_v<T> && v >= std::int64_t{std::numeric_limits<T>::min()}
                         : static_cast<std::uint64_t>(v) <=
                               std::uint64_t{std::numeric_limits<T>::max()};
        }
        if (!fits) throw std::invalid_argument("integer out of range");
        return static_cast<T>(value.get<std::int64_t>());
    } else {
        return value.get<T>();
    }
}
}  // namespace detail

template <class T>
std::expected<T, std::string> argument(std::string_view command, const nlohmann::json& args,
                                       std::string_view key) {
    const auto it = args.find(key);
    try {
        if constexpr (detail::IsOptional<T>::value) {
            if (it == args.end() || it->is_null()) return T{};
            return T{detail::decode<typename T::value_type>(*it)};
        } else {
            if (it == args.end())
                return std::unexpected(argument_error_text(command, key, "missing required key"));
            return detail::decode<T>(*it);
        }
    } catch (const std::exception& e) {
        return std::unexpected(argument_error_text(command, key, e.what()));
    }
}

}  // namespace qorb::webview
