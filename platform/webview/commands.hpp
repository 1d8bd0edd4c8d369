#pragma once
// Commands the page calls with window.__QORB__.invoke(name, args). Each call becomes one
// Invocation whose Responder answers it exactly once, from any thread: resolve() fulfils the
// page's promise with a JSON value, reject() rejects it with a text.
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qorb::webview {

using Outcome = std::expected<nlohmann::json, std::string>;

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

    void resolve(nlohmann::json value);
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

// Dispatch by exact name; a name without its own handler goes to the fallback, which
// returns false when it does not know the name either.
class Commands {
  public:
    using Handler = std::function<void(Invocation)>;
    using Fallback = std::function<bool(Invocation&)>;

    // Replaces an earlier handler of the same name.
    void add(std::string name, Handler handler);
    void set_fallback(Fallback fallback);
    void dispatch(Invocation invocation) const;

  private:
    std::map<std::string, Handler, std::less<>> handlers_;
    Fallback fallback_;
};

}  // namespace qorb::webview
