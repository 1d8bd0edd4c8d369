#!/usr/bin/env bash
# The queue's cost against the real service: qorb-daemon runs in the sandbox
# (tests/tools/qorb-sandbox, needs root) and bench_vpn_client measures raw and queued round
# trips against its socket in one run.
#
#   bench/vpn_client/run.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
cmake --build "$build" --target bench_vpn_client qorb-daemon >/dev/null
root=$(mktemp -d /tmp/qorb-bench-vpn-client.XXXXXX)
tests/tools/qorb-sandbox "$root" "$build/daemon/qorb-daemon" --daemon >"$root/daemon.log" 2>&1 &
daemon=$!
cleanup() {
  kill "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
for _ in $(seq 100); do
  [ -S "$root/run/daemon.sock" ] && break
  sleep 0.1
done
"$build/bench/vpn_client/bench_vpn_client" --socket "$root/run/daemon.sock"
