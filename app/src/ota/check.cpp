// The update check: ask the service whether a newer bundle exists, and accept its manifest only
// when the maker's Ed25519 signature holds over the manifest's exact text. No field of the
// manifest is looked at before that. Its version is not compared with the active or pending
// bundle's: the service decides from the query what to offer, the bundle in use or an earlier
// one included.
#include <fmt/format.h>

#include "app/src/ota/crypto.hpp"
#include "app/src/ota/manager.hpp"
#include "app/src/ota/urls.hpp"

namespace qorb::app::ota {

asio::awaitable<Result> OtaManager::check_update(std::string js_version) {
    std::optional<std::string> active_version;
    std::optional<std::string> active_hash;
    {
        auto guard = co_await state_lock_.read();
        active_version = state_.active_version;
        active_hash = state_.active_bundle_hash;
    }

    auto base = check_url(options_.service.base_url);
    if (!base) co_return std::unexpected(fmt::format("Invalid URL: {}", base.error()));
    http::Request request;
    request.body_limit = kMaxCheckAnswerBytes;
    request.url = *base + form_encode({
                              {"jsVersion", active_version.value_or(js_version)},
                              {"binaryVersion", std::string(kBinaryVersion)},
                              {"currentBundleHash", active_hash.value_or("")},
                              {"runtimeVersion", std::string(kRuntimeVersion)},
                              {"os", std::string(kOsName)},
                          });
    auto transfer = http_->start(std::move(request));
    auto head = co_await transfer->head();
    if (!head) co_return std::unexpected(fmt::format("Request failed: {}", head.error().message));

    if (head->status == 204) {
        auto guard = co_await manifest_lock_.write();
        pending_manifest_.reset();
        co_return Result{};
    }
    if (!head->success())
        co_return std::unexpected(fmt::format("Server returned {}", status_text(*head)));

    auto response = co_await transfer->finish();
    if (!response)
        co_return std::unexpected(
            fmt::format("Failed to parse check response: {}", response.error().message));
    auto body = parse_check_response(response->body);
    if (!body)
        co_return std::unexpected(fmt::format("Failed to parse check response: {}", body.error()));

    if (!body->signature)
        co_return std::unexpected("OTA manifest missing signature (pubkey configured)");
    auto key = decode_base64(options_.service.public_key);
    if (!key) co_return std::unexpected(fmt::format("Invalid pubkey base64: {}", key.error()));
    auto signature = decode_base64(*body->signature);
    if (!signature)
        co_return std::unexpected(fmt::format("Invalid signature base64: {}", signature.error()));
    if (!verify_ed25519(*key, *signature, body->manifest))
        co_return std::unexpected("OTA manifest signature verification failed");

    auto manifest = parse_manifest(body->manifest);
    if (!manifest)
        co_return std::unexpected(fmt::format("Failed to parse manifest: {}", manifest.error()));
    const std::string& assets_url = manifest->assets_url;
    if (!assets_url_allowed(assets_url))
        co_return std::unexpected(fmt::format("Invalid assetsUrl in manifest: {}", assets_url));
    if (manifest->assets.size() > kMaxBundleAssets)
        co_return std::unexpected(fmt::format(
            "Failed to parse manifest: more than {} assets in the bundle", kMaxBundleAssets));
    manifest->assets_url = fmt::format("{}/updates/{}", options_.service.base_url, assets_url);

    auto guard = co_await manifest_lock_.write();
    pending_manifest_ = std::move(*manifest);
    co_return Result{};
}

}  // namespace qorb::app::ota
