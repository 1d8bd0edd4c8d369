/*
 * Generates the JavaScript injected into pages for the bridge, and the strings the native side
 * sends through it. The relay and page templates are plain text holding the placeholders PROTOCOLS
 * and HANDLER, which fill() replaces with a JSON array of trusted protocols and the message
 * handler's name. page's invoke dispatches a __qorb_invoke DOM event carrying an id. The relay
 * posts that call to the handler and answers with a __qorb_settle event holding a reply_envelope.
 * emit_script calls the relay's emit, which dispatches __qorb_event to the page's listeners.
 */
#include "platform/webview/bridge_script.hpp"

#include <fmt/format.h>

#include <cctype>
#include <nlohmann/json.hpp>

namespace qorb::webview {
namespace {

std::string js_string(std::string_view text) {
    // JSON encoding yields a quoted, escaped JavaScript string literal; invalid UTF-8 is replaced
    // instead of throwing.
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string protocol_list(const std::vector<std::string>& schemes) {
    nlohmann::json list = nlohmann::json::array();
    // The colon matches the form of window.location.protocol: {"qorb", "ota"} becomes
    // ["qorb:","ota:"].
    for (const auto& s : schemes) list.push_back(s + ":");
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The relay turns a rejected postMessage into a failure envelope, so the page's promise always
// settles. A detail that fails to parse is ignored, which leaves that call pending.
constexpr std::string_view kRelay = R"JS((function () {
  if (!PROTOCOLS.includes(window.location.protocol)) return;
  const handler = window.webkit.messageHandlers.HANDLER;
  const settle = (id, reply) => document.dispatchEvent(
      new CustomEvent('__qorb_settle', { detail: JSON.stringify({ id, reply }) }));
  document.addEventListener('__qorb_invoke', (e) => {
    let call;
    try { call = JSON.parse(e.detail); } catch (_) { return; }
    handler.postMessage(JSON.stringify({ cmd: call.cmd, args: call.args })).then(
        (reply) => settle(call.id, reply),
        (err) => settle(call.id, JSON.stringify({ ok: false, error: String(err && err.message || err) })));
  });
  window.__qorbRelay = Object.freeze({
    emit(event, payload) {
      document.dispatchEvent(new CustomEvent('__qorb_event', { detail: JSON.stringify({ event, payload }) }));
    },
  });
})();
)JS";

// Ids start at 1 and key the pending promises. Args that are not a plain object are sent as {}. An
// event's payload is parsed twice, first the detail and then the payload's own JSON text.
// Listeners are copied before the loop so that unlistening during a callback does not disturb
// iteration.
constexpr std::string_view kPage = R"JS((function () {
  if (!PROTOCOLS.includes(window.location.protocol)) return;
  let next = 1;
  const pending = new Map();
  const listeners = new Map();
  document.addEventListener('__qorb_settle', (e) => {
    const { id, reply } = JSON.parse(e.detail);
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    let r;
    try { r = JSON.parse(reply); } catch (_) { r = { ok: false, error: 'malformed reply' }; }
    if (r.ok) call.resolve(r.value); else call.reject(r.error);
  });
  document.addEventListener('__qorb_event', (e) => {
    const { event, payload } = JSON.parse(e.detail);
    const value = JSON.parse(payload);
    for (const cb of Array.from(listeners.get(event) || [])) {
      try { cb({ event, payload: value }); } catch (err) { console.error(err); }
    }
  });
  const bridge = Object.freeze({
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = next++;
        pending.set(id, { resolve, reject });
        const body = (args && typeof args === 'object' && !Array.isArray(args)) ? args : {};
        document.dispatchEvent(new CustomEvent('__qorb_invoke',
            { detail: JSON.stringify({ id, cmd: String(cmd), args: body }) }));
      });
    },
    listen(event, cb) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      const entry = (e) => cb(e);
      listeners.get(event).add(entry);
      return () => { const set = listeners.get(event); if (set) set.delete(entry); };
    },
  });
  Object.defineProperty(window, '__QORB__', { value: bridge, writable: false, configurable: false });
})();
)JS";

std::string fill(std::string_view tmpl, const std::vector<std::string>& schemes) {
    std::string out(tmpl);
    const auto replace = [&out](std::string_view what, const std::string& with) {
        // The search resumes after the inserted text, so a replacement is never scanned again for
        // the placeholder.
        for (auto pos = out.find(what); pos != std::string::npos;
             pos = out.find(what, pos + with.size()))
            out.replace(pos, what.size(), with);
    };
    replace("PROTOCOLS", protocol_list(schemes));
    replace("HANDLER", std::string(kBridgeHandler));
    return out;
}

}  // namespace

std::string relay_script(const std::vector<std::string>& trusted_schemes) {
    return fill(kRelay, trusted_schemes);
}

std::string page_script(const std::vector<std::string>& trusted_schemes) {
    return fill(kPage, trusted_schemes);
}

// Both values go in as string literals, so the payload reaches the page as JSON text: ("tick",
// "{\"n\":1}") gives emit("tick", "{\"n\":1}"). The guard does nothing in documents that have no
// relay.
std::string emit_script(std::string_view event, std::string_view payload_json) {
    return fmt::format("window.__qorbRelay && window.__qorbRelay.emit({}, {});", js_string(event),
                       js_string(payload_json));
}

std::string reply_envelope(bool ok, std::string_view value_json_or_error) {
    // The value is inserted raw and must already be JSON: (true, "42") gives
    // {"ok":true,"value":42}, while (false, "no") gives {"ok":false,"error":"no"}. The doubled
    // braces are fmt escapes.
    if (ok) return fmt::format(R"({{"ok":true,"value":{}}})", value_json_or_error);
    return fmt::format(R"({{"ok":false,"error":{}}})", js_string(value_json_or_error));
}

bool uri_has_scheme(std::string_view uri, const std::vector<std::string>& schemes) {
    for (const auto& scheme : schemes) {
        // The colon must sit right after the scheme: "qorb:x" matches "qorb", but "qorb" alone or
        // "qorbx:" does not.
        if (uri.size() <= scheme.size() || uri[scheme.size()] != ':') continue;
        bool same = true;
        for (std::size_t i = 0; i < scheme.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(uri[i])) ==
                   std::tolower(static_cast<unsigned char>(scheme[i]));
        if (same) return true;
    }
    return false;
}

}  // namespace qorb::webview
