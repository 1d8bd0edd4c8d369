// The updater service: updates of the application's own executable.
//
// Page contract ("plugin:updater|<command>"):
//   check {headers?: [[name, value], ...], timeout?: number (ms)}
//       -> null when the update service offers nothing newer than the running version, else
//          {rid, currentVersion, version, date, body, rawJson}: `rid` names the found update.
//       The service is asked at the configured endpoint with {{target}} (the operating
//       system), {{arch}} (the processor) and {{current_version}} filled in; an answer 204
//       means no update. Rejects with the transfer's error, "update service answered STATUS",
//       or a text naming what is wrong with the answer.
//   download {rid} -> null; fetches the new executable and verifies its Minisign signature
//       with the configured public key. Progress goes to the pages as event
//       "updater://download" with {rid, event: "Started", data: {contentLength: number|null}},
//       then {rid, event: "Progress", data: {chunkLength}} per piece, then
//       {rid, event: "Finished"}. A download that does not verify is dropped and rejects
//       "signature verification failed: REASON".
//   install {rid} -> null; replaces the executable with the verified download (atomically:
//       the old file stays whole until the new one is complete). Rejects "the update has not
//       been downloaded" before a successful download.
//   download_and_install {rid} -> null; both of the above.
//   An older or equal version is never offered and never installed, and nothing unverified is
//   ever written. A valid signature by the configured key is what admits a build. When its
//   trusted comment also names a version ("version:X.Y.Z", signed with the file), that version
//   must be the offered one: a download whose signed version differs, or cannot be read,
//   rejects "signature verification failed: ...". A comment without one (the standard signer
//   writes the timestamp and the file name only) leaves the offered version to count.
#include <fmt/format.h>
#include <sys/utsname.h>

#include <mutex>

#include "platform/http/client.hpp"
#include "platform/webview/plugins/http_request.hpp"
#include "platform/webview/plugins/http_scope.hpp"
#include "platform/webview/plugins/plugins.hpp"
#include "platform/webview/plugins/updater/install.hpp"
#include "platform/webview/plugins/updater/minisign.hpp"
#include "platform/webview/plugins/updater/release.hpp"
#include "runtime/runtime.hpp"

namespace qorb::webview::plugins {
namespace {

using nlohmann::json;

struct Update {
    updater::Release release;
    std::mutex mu;
    std::optional<std::string> verified;  // the downloaded executable, once its signature holds
};

std::string arch() {
    struct utsname u {};
    ::uname(&u);
    return u.machine;
}

constexpr std::string_view kTarget = "linux";

}  // namespace

void install_updater(Host& host) {
    constexpr std::string_view kService = "updater";
    auto h = host.shared_from_this();
    const auto get_client = [client = host.http_client()] { return client->get(); };
    const auto update_of = [h](const Call& c) {
        auto update = h->resources().get<Update>(c.arg<Rid>("rid"));
        if (!update) throw Refusal(update.error());
        return *update;
    };

    host.add_task(kService, "check", [h, get_client](Call c) -> asio::awaitable<Outcome> {
        const auto& o = h->options();
        if (o.updater.endpoint.empty() || o.updater.public_key.empty())
            co_return std::unexpected(std::string("the updater is not configured"));
        const auto current = updater::parse_version(o.version);
        if (!current)
            co_return std::unexpected("the running version is not a version: " + o.version);
        http::Request request;
        request.url = updater::endpoint_url(o.updater.endpoint, kTarget, arch(), o.version);
        if (!http_scope::allowed(request.url))
            co_return std::unexpected("the update endpoint is not http or https: " + request.url);
        request.headers.emplace_back("Accept", "application/json");
        for (const auto& pair : c.args.value("headers", json::array()))
            if (auto header = header_pair(pair)) request.headers.push_back(std::move(*header));
        if (auto timeout = milliseconds(c.args.value("timeout", json())))
            request.timeout = *timeout;
        auto response = co_await get_client()->fetch(std::move(request));
        if (!response) co_return std::unexpected(response.error().message);
        if (response->head.status == 204) co_return nullptr;
        if (!response->head.success())
            co_return std::unexpected(
                fmt::format("update service answered {}", response->head.status));
        auto release =
            updater::parse_release(response->body, fmt::format("{}-{}", kTarget, arch()), *current);
        if (!release) co_return std::unexpected(release.error());
        if (!*release) co_return nullptr;
        auto update = std::make_shared<Update>();
        update->release = std::move(**release);
        const auto& r = update->release;
        json answer{{"currentVersion", o.version},
                    {"version", r.version.text},
                    {"date", r.date.empty() ? json(nullptr) : json(r.date)},
                    {"body", r.notes.empty() ? json(nullptr) : json(r.notes)},
                    {"rawJson", json::parse(r.raw_json, nullptr, false)}};
        answer["rid"] = h->resources().add(update);
        co_return answer;
    });

    // Fetches and verifies; the verified bytes stay with the update.
    const auto download = [h, get_client](std::shared_ptr<Update> update,
                                          Rid rid) -> asio::awaitable<std::optional<std::string>> {
        const auto key = minisign::parse_public_key(h->options().updater.public_key);
        if (!key) co_return key.error();
        const auto signature = minisign::parse_signature(update->release.signature);
        if (!signature) co_return "signature verification failed: " + signature.error();

        http::Request request;
        request.url = update->release.url;
        request.on_head = [h, rid](const http::Head& head) {
            json length = nullptr;
            if (auto text = head.header("Content-Length"))
                length = std::strtoull(text->c_str(), nullptr, 10);
            h->app().emit(
                "updater://download",
                {{"rid", rid}, {"event", "Started"}, {"data", {{"contentLength", length}}}});
            return true;
        };
        auto body = std::make_shared<std::string>();
        request.on_data = [h, rid, body](std::string_view piece) {
            body->append(piece);
            h->app().emit(
                "updater://download",
                {{"rid", rid}, {"event", "Progress"}, {"data", {{"chunkLength", piece.size()}}}});
            return true;
        };
        auto response = co_await get_client()->fetch(std::move(request));
        if (!response) co_return "download failed: " + response.error().message;
        if (!response->head.success())
            co_return fmt::format("download failed: the server answered {}", response->head.status);
        if (auto ok = minisign::verify(*key, *signature, *body); !ok)
            co_return "signature verification failed: " + ok.error();
        // The answer's version is unsigned: where the signature names one, an older signed
        // build offered as a newer one is caught here.
        const auto version = updater::signed_version(signature->trusted_comment);
        if (!version) co_return "signature verification failed: " + version.error();
        if (*version && **version != update->release.version)
            co_return fmt::format(
                "signature verification failed: the signed version {} is not the offered {}",
                (*version)->text, update->release.version.text);
        {
            std::lock_guard lock(update->mu);
            update->verified = std::move(*body);
        }
        h->app().emit("updater://download", {{"rid", rid}, {"event", "Finished"}});
        co_return std::nullopt;
    };
    const auto install = [h](const std::shared_ptr<Update>& update) -> Outcome {
        const auto current = updater::parse_version(h->options().version);
        std::lock_guard lock(update->mu);
        if (!update->verified)
            return std::unexpected(std::string("the update has not been downloaded"));
        if (!current || update->release.version <= *current)
            return std::unexpected(std::string("the update is not newer than the running version"));
        if (auto ok =
                updater::replace_executable(h->options().updater.executable, *update->verified);
            !ok)
            return std::unexpected(ok.error());
        return nullptr;
    };

    host.add_task(kService, "download", [update_of, download](Call c) -> asio::awaitable<Outcome> {
        auto update = update_of(c);
        if (auto failed = co_await download(update, c.arg<Rid>("rid")))
            co_return std::unexpected(*failed);
        co_return nullptr;
    });
    host.add_blocking(kService, "install", runtime::BlockingKind::files,
                      [update_of, install](const Call& c) { return install(update_of(c)); });
    host.add_task(kService, "download_and_install",
                  [h, update_of, download, install](Call c) -> asio::awaitable<Outcome> {
                      auto update = update_of(c);
                      if (auto failed = co_await download(update, c.arg<Rid>("rid")))
                          co_return std::unexpected(*failed);
                      auto work = [install, update] { return install(update); };
                      co_return co_await runtime::blocking(runtime::BlockingKind::files, work);
                  });
}

}  // namespace qorb::webview::plugins
