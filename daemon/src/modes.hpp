#pragma once
// The routines behind the command-line modes. Each runs on the root task; a failure carries
// the outermost error text only, which the entry logs as its ERROR line.
#include <asio.hpp>
#include <expected>
#include <string>

namespace qorb::daemon {

using ModeResult = std::expected<void, std::string>;

// --daemon: runs until the server ends or a Shutdown command is handled.
asio::awaitable<ModeResult> run_daemon();

namespace install {

asio::awaitable<ModeResult> install();
asio::awaitable<ModeResult> uninstall();
asio::awaitable<ModeResult> start_service();
asio::awaitable<ModeResult> stop_service();

// These print their report to standard output and never fail.
asio::awaitable<void> show_status();
asio::awaitable<void> run_diagnostics();
asio::awaitable<void> show_logs();

}  // namespace install
}  // namespace qorb::daemon
