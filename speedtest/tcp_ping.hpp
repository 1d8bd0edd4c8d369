#pragma once
// The TCP latency probe: how long establishing (and at once closing) a TCP connection takes.
#include <asio.hpp>
#include <cstdint>
#include <expected>
#include <string>

namespace qorb::speedtest {

// Whole milliseconds to connect to the first resolved address of host:port, or one of the
// texts "DNS lookup failed: {}", "No address found for {}", "Connection timed out",
// "Connection failed: {}" (a refusal included, in the system's words alone: a caller that ranks
// refusals times the call itself). The limit covers the connection only, never the resolution.
asio::awaitable<std::expected<std::uint32_t, std::string>> tcp_ping(std::string host,
                                                                    std::uint16_t port,
                                                                    std::uint32_t timeout_ms);

}  // namespace qorb::speedtest
