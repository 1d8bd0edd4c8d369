#pragma once
// The speed-test configuration the front-end hands over as JSON text, and its reader.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorb::speedtest {

struct Provider {
    std::string name;
    std::string ping_url;
    std::string download_url;
    std::optional<std::string> upload_url;  // providers without one are skipped for uploads

    bool operator==(const Provider&) const = default;
};

struct SpeedtestConfig {
    std::vector<Provider> providers;
    std::uint32_t ping_count = 0;
    std::uint32_t connect_timeout_ms = 0;
    std::uint32_t test_duration_secs = 0;
    std::uint32_t warmup_secs = 0;
    std::uint32_t stream_count = 0;  // 0 runs one stream
    std::uint32_t progress_interval_ms = 0;

    bool operator==(const SpeedtestConfig&) const = default;
};

// Reads the configuration from an object (any key order, unknown keys ignored) or from an
// array in field order. Fails with the reader's description of the first problem.
std::expected<SpeedtestConfig, std::string> parse_config(std::string_view text);

}  // namespace qorb::speedtest
