/*
 * Turns a progress record into ordered JSON and hands records to the sink, so that a throwing sink
 * never ends the run.
 */
#include "speedtest/progress.hpp"

#include "common/log.hpp"

namespace qorb::speedtest {

nlohmann::ordered_json to_json(const SpeedtestProgress& p) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["phase"] = p.phase;
    if (p.ping_ms) out["ping_ms"] = *p.ping_ms;
    if (p.download_mbps) out["download_mbps"] = *p.download_mbps;
    if (p.upload_mbps) out["upload_mbps"] = *p.upload_mbps;
    if (p.provider) out["provider"] = *p.provider;
    if (p.error) out["error"] = *p.error;
    if (p.retrying) out["retrying"] = *p.retrying;
    return out;
}

void emit_progress(const ProgressSink& sink, SpeedtestProgress progress) {
    if (!sink) return;
    // A std::exception is logged at debug level and anything else thrown is dropped silently; in
    // both cases the caller goes on.
    try {
        sink(progress);
    } catch (const std::exception& e) {
        log::debug("qorb::speedtest", "Progress event not delivered: {}", e.what());
    } catch (...) {
    }
}

}  // namespace qorb::speedtest
