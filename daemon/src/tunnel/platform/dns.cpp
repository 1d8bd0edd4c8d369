// Resolver DNS: the per-domain resolver file and the system's DNS caches.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/ip.hpp"
#include "common/log.hpp"
#include "daemon/src/tunnel/platform/network.hpp"
#include "runtime/runtime.hpp"

namespace qorb::daemon::tunnel::platform {
namespace {

using VoidResult = std::expected<void, PlatformError>;

// Replaces the file as a whole: created if missing, truncated otherwise, default permissions.
VoidResult write_resolver_file(const std::filesystem::path& dir, const std::filesystem::path& file,
                               const std::string& content) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(PlatformError::io(ec.message()));
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(PlatformError::io(std::strerror(errno)));
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            return std::unexpected(PlatformError::io(std::strerror(e)));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return std::unexpected(PlatformError::io(std::strerror(errno)));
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
    auto written = co_await runtime::blocking(std::move(write));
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
    auto removed = co_await runtime::blocking(std::move(remove));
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
