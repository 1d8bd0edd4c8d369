// g++ 12 destroys temporaries inside a co_await expression twice: arguments of awaited calls
// are named locals.
#include "app/src/speedtest/speedtest_commands.hpp"

#include <fmt/format.h>

#include "speedtest/config.hpp"
#include "speedtest/progress.hpp"
#include "speedtest/run.hpp"
#include "speedtest/tcp_ping.hpp"

namespace qorb::app::speedtest {
namespace {

namespace st = qorb::speedtest;
using Json = nlohmann::ordered_json;

// Parses the config before touching the slot, so a rejected config leaves a running test alone.
// Only a run that returns success calls finish; a failed run leaves its token in the slot until
// the next start or cancel.
asio::awaitable<Outcome> start(std::shared_ptr<EventSink> events, RunningTest& slot,
                               CommandCall call) {
    auto text = argument<std::string>(call, "config");
    if (!text) co_return std::unexpected(text.error());
    auto config = st::parse_config(*text);
    if (!config) co_return std::unexpected(fmt::format("Invalid config: {}", config.error()));
    st::CancellationToken token;
    // Registering here cancels any earlier run's token, and the number returned identifies this
    // run when it ends.
    const auto run = slot.start(token);
    // The sink holds its own copy of the shared pointer, so the event sink lives as long as the
    // run. A null sink, as the tcp_ping tests pass, drops progress silently.
    st::ProgressSink sink = [events](const st::SpeedtestProgress& progress) {
        if (events) events->emit(st::kProgressEvent, st::to_json(progress));
    };
    auto ended = co_await st::run_speedtest(std::move(sink), std::move(*config), token);
    if (!ended) co_return std::unexpected(ended.error());
    // Passes the run number rather than the token: if another start replaced the slot meanwhile,
    // run_ no longer matches and the newer token stays cancellable.
    slot.finish(run);
    co_return Json();
}

asio::awaitable<Outcome> cancel(RunningTest& slot) {
    slot.cancel();
    co_return Json();
}

asio::awaitable<Outcome> tcp_ping(CommandCall call) {
    auto host = argument<std::string>(call, "host");
    if (!host) co_return std::unexpected(host.error());
    auto port = argument<std::uint16_t>(call, "port");
    if (!port) co_return std::unexpected(port.error());
    auto timeout = argument<std::uint32_t>(call, "timeoutMs");
    if (!timeout) co_return std::unexpected(timeout.error());
    auto ms = co_await st::tcp_ping(std::move(*host), *port, *timeout);
    if (!ms) co_return std::unexpected(ms.error());
    // On success the answer is a bare JSON number of milliseconds.
    co_return Json(*ms);
}

}  // namespace

std::uint64_t RunningTest::start(st::CancellationToken token) {
    std::lock_guard lock(mutex_);
    // The earlier run is cancelled under the lock before its token is replaced, so it cannot be
    // orphaned uncancelled.
    if (token_) token_->cancel();
    token_ = std::move(token);
    // Run numbers start at 1 and grow with each start, so no two runs share a number.
    run_ = ++next_run_;
    return run_;
}

void RunningTest::finish(std::uint64_t run) {
    std::lock_guard lock(mutex_);
    if (token_ && run_ == run) token_.reset();
}

void RunningTest::cancel() {
    // Takes the token out under the lock but cancels it after releasing it. A second cancel finds
    // the optional empty and does nothing.
    std::optional<st::CancellationToken> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(token_);
    }
    if (taken) taken->cancel();
}

RunningTest& running_test() {
    // A function-local static is built once, on first call, and shared by every caller.
    static RunningTest slot;
    return slot;
}

// The commands keep a reference to slot, so the slot must outlive the returned vector. tcp_ping
// needs neither the slot nor the events.
std::vector<NamedCommand> speedtest_commands(std::shared_ptr<EventSink> events, RunningTest& slot) {
    return {
        {"speedtest_start",
         [events, &slot](CommandCall call) { return start(events, slot, std::move(call)); }},
        {"speedtest_cancel", [&slot](CommandCall) { return cancel(slot); }},
        {"tcp_ping", [](CommandCall call) { return tcp_ping(std::move(call)); }},
    };
}

}  // namespace qorb::app::speedtest
