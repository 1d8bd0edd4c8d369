#pragma once
// The "speedtest-progress" payload and the way a run hands it to the front-end.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace qorb::speedtest {

inline constexpr const char* kProgressEvent = "speedtest-progress";

struct SpeedtestProgress {
    std::string phase = "ping";  // "ping", "download", "upload", "done" or "error"
    std::optional<std::uint32_t> ping_ms;
    std::optional<std::uint32_t> download_mbps;
    std::optional<std::uint32_t> upload_mbps;
    std::optional<std::string> provider;
    std::optional<std::string> error;  // only in phase "error"
    std::optional<bool> retrying;      // only ever true

    bool operator==(const SpeedtestProgress&) const = default;
};

// Keys in field order; absent fields are left out, never null.
nlohmann::ordered_json to_json(const SpeedtestProgress& progress);

// Delivers one event to the front-end (the application wires it to its event bridge).
using ProgressSink = std::function<void(const SpeedtestProgress&)>;

// Sends a copy through the sink; a sink that fails is ignored, the run goes on.
void emit_progress(const ProgressSink& sink, SpeedtestProgress progress);

}  // namespace qorb::speedtest
