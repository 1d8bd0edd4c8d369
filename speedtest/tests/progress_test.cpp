/*
 * Tests to_json for progress events and emit_progress's handling of sinks. Absent optional fields
 * are left out, present ones (even when zero) are written in a fixed key order, and a sink that
 * throws or is empty does not stop the caller.
 */
#include "speedtest/progress.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qorb::speedtest {
namespace {

TEST(SpeedtestProgress, JsonKeepsFieldOrderAndLeavesAbsentFieldsOut) {
    struct Case {
        SpeedtestProgress progress;
        std::string json;
    };
    // A default event serialises as phase "ping" alone. The key order is always phase, ping_ms,
    // download_mbps, upload_mbps, provider, error, retrying, and quotes inside strings are
    // escaped.
    const std::vector<Case> cases{
        {{}, R"({"phase":"ping"})"},
        {{.phase = "download", .ping_ms = 12, .download_mbps = 340, .provider = "Alpha"},
         R"({"phase":"download","ping_ms":12,"download_mbps":340,"provider":"Alpha"})"},
        {{.phase = "error",
          .provider = "B \"2\"",
          .error = "All providers failed. A: x; B: y",
          .retrying = true},
         R"({"phase":"error","provider":"B \"2\"","error":"All providers failed. A: x; B: y","retrying":true})"},
        {{.phase = "done",
          .ping_ms = 0,
          .download_mbps = 4294967295u,
          .upload_mbps = 7,
          .provider = "C"},
         R"({"phase":"done","ping_ms":0,"download_mbps":4294967295,"upload_mbps":7,"provider":"C"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_json(c.progress).dump(), c.json);
}

TEST(SpeedtestProgress, AFailingSinkIsIgnored) {
    int calls = 0;
    ProgressSink sink = [&](const SpeedtestProgress&) {
        ++calls;
        throw std::runtime_error("window gone");
    };
    // The exception from the sink is swallowed, and an empty sink is skipped, so calls stays at 1.
    emit_progress(sink, SpeedtestProgress{});
    emit_progress(ProgressSink{}, SpeedtestProgress{});
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qorb::speedtest
