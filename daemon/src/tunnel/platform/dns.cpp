// Resolver DNS: the per-domain resolver file and the system's DNS caches.
#include <system_error>

#include "common/files.hpp"
#include "common/ip.hpp"
#include "common/log.hpp"
#include "daemon/src/tunnel/platform/network.hpp"
#include "runtime/runtime.hpp"

namespace qorb::daemon::tunnel::platform {
namespace {

using VoidResult = std::expected<void, PlatformError>;

// Replaces the file as a whole, so the resolver never reads half a list; readable by all, as
// resolver files are.
VoidResult write_resolver_file(const std::filesystem::path& dir, const std::filesystem::path& file,
                               const std::string& content) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(PlatformError::io(ec.message()));
    if (auto written = common::write_file_atomically(file, content, 0644); !written)
        return std::unexpected(PlatformError::io(written.error().error.message()));
    return {};
}

// True when a file was removed, false when there was none.
std::expected<bool, PlatformError> remove_resolver_file(const std::filesystem::path& file) {
    std::error_code ec;
    const bool present = std::filesystem::exists(file, ec);
    if (!present) return false;
    std::filesystem::remove(file, ec);
    if (ec) return std::unexpected(PlatformError::io(ec.message()));
    return true;
}

}  // namespace

std::filesystem::path NetworkSetup::resolver_file() const {
    return root_ / kResolverDir / kResolverFileName;
}

NetworkSetup::Result NetworkSetup::setup_dns(std::vector<std::string> servers) {
    for (const auto& server : servers)
        if (!common::IpAddr::parse(server))
            co_return std::unexpected(PlatformError::invalid_dns(server));

    const std::filesystem::path file = resolver_file();
    auto write = [dir = root_ / kResolverDir, file, content = resolver_file_content(servers)] {
        return write_resolver_file(dir, file, content);
    };
    auto written = co_await runtime::blocking(runtime::BlockingKind::files, std::move(write));
    if (!written) co_return std::unexpected(std::move(written.error()));
    // No servers: the system keeps its own resolvers.
    VoidResult stored;
    if (!servers.empty()) stored = co_await run_scutil(dns_store_set_input(servers), "set");
    log::info(kLogTarget, "DNS configured via {}", file.string());
    co_await flush_dns_cache();
    co_return stored;
}

NetworkSetup::Result NetworkSetup::teardown_dns() {
    // First, so that the system gets its resolvers back even when the file cannot go.
    const VoidResult stored = co_await run_scutil(dns_store_remove_input(), "remove");
    auto remove = [file = resolver_file()] { return remove_resolver_file(file); };
    auto removed = co_await runtime::blocking(runtime::BlockingKind::files, std::move(remove));
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    if (*removed) log::info(kLogTarget, "Removed DNS resolver file");
    co_await flush_dns_cache();
    co_return stored;
}

NetworkSetup::Result NetworkSetup::run_scutil(std::string input, std::string_view action) {
    process::Invocation inv{"scutil", {}, std::nullopt, std::move(input)};
    auto out = co_await run(std::move(inv));
    if (!out) co_return std::unexpected(std::move(out.error()));
    if (!out->success())
        co_return std::unexpected(PlatformError::command_failed(
            fmt::format("Failed to {} the system DNS servers: {}", action, trimmed(out->err))));
    co_return VoidResult{};
}

asio::awaitable<void> NetworkSetup::flush_dns_cache() {
    // The caches refill by themselves; a failed flush only delays new answers.
    process::Invocation flush{"dscacheutil", {"-flushcache"}};
    auto flushed = co_await run(std::move(flush));
    process::Invocation hup{"killall", {"-HUP", "mDNSResponder"}};
    auto signalled = co_await run(std::move(hup));
    (void)flushed;
    (void)signalled;
    log::debug(kLogTarget, "DNS cache flushed");
}

}  // namespace qorb::daemon::tunnel::platform
