#!/usr/bin/env bash
# Tunnel throughput and latency, one table from one run (root):
#   (A) wireguard-go in the client namespace <-> wireguard-go in the peer namespace
#   (B) our tunnel (tunnel_client)            <-> wireguard-go in the peer namespace
# over the same client - router - peer namespaces. iperf3 TCP both ways and ping through the
# tunnel; peak RSS, CPU seconds per GB and (with perf installed) system calls per MB of the
# client side.
#
#   bench/tunnel/run.sh [build-dir] [seconds]
# With PERF_OUT=<file>, `perf record -g` samples our client during (B); read it with
#   perf report -i <file> --no-children --sort dso,symbol
set -euo pipefail
BUILD=$(realpath "${1:-build}")
SECS=${2:-5}
CLIENT_BIN="$BUILD/bench/tunnel/tunnel_client"
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 1; }
[ -x "$CLIENT_BIN" ] || { echo "build the target tunnel_client first" >&2; exit 1; }
for t in ip wg wireguard-go iperf3 ping python3; do command -v $t >/dev/null || { echo "missing $t" >&2; exit 1; }; done

T=$$
C=qbc$T R=qbr$T P=qbp$T
WGP=qwgp$T WGC=qwgc$T
TMP=$(mktemp -d /tmp/qorb-bench-tunnel.XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  sleep 0.3
  for pid in "${PIDS[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  for ns in $C $R $P; do ip netns del $ns 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT
export WG_PROCESS_FOREGROUND=1 WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1

nsx() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# ---- topology ------------------------------------------------------------------------------
for ns in $C $R $P; do ip netns add $ns; nsx $ns ip link set lo up; done
ip link add vc$T netns $C type veth peer name vrc$T netns $R
ip link add vp$T netns $P type veth peer name vrp$T netns $R
nsx $C ip addr add 198.18.250.2/30 dev vc$T;  nsx $C ip link set vc$T up
nsx $R ip addr add 198.18.250.1/30 dev vrc$T; nsx $R ip link set vrc$T up
nsx $R ip addr add 198.19.250.1/30 dev vrp$T; nsx $R ip link set vrp$T up
nsx $P ip addr add 198.19.250.2/30 dev vp$T;  nsx $P ip link set vp$T up
nsx $C ip route add default via 198.18.250.1
nsx $P ip route add default via 198.19.250.1
nsx $R sysctl -qw net.ipv4.ip_forward=1

PEER_KEY=$(wg genkey); PEER_PUB=$(wg pubkey <<<"$PEER_KEY")
CLIENT_KEY=$(wg genkey); CLIENT_PUB=$(wg pubkey <<<"$CLIENT_KEY")
PSK=$(wg genpsk)

ip netns exec $P wireguard-go $WGP >"$TMP/wgp.log" 2>&1 & PIDS+=($!)
for _ in $(seq 50); do [ -S /var/run/wireguard/$WGP.sock ] && break; sleep 0.1; done
nsx $P wg set $WGP private-key <(echo "$PEER_KEY") listen-port 51820 \
  peer "$CLIENT_PUB" preshared-key <(echo "$PSK") allowed-ips 10.66.250.2/32
nsx $P ip addr add 10.66.250.1/24 dev $WGP
nsx $P ip link set $WGP up
ip netns exec $P iperf3 -s -B 10.66.250.1 >"$TMP/iperf-server.log" 2>&1 & PIDS+=($!)
sleep 0.3

# ---- measurement ----------------------------------------------------------------------------
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
peak_rss_kb() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }

# iperf3 JSON -> "<Mbit/s> <bytes>"
iperf_result() {
  python3 -c 'import json,sys; r=json.load(sys.stdin)["end"]["sum_received"]; print("%.0f %d" % (r["bits_per_second"]/1e6, r["bytes"]))'
}

measure() {  # $1 = client pid; prints "up_mbps down_mbps rtt_avg_ms rss_mb cpu_s_per_gb"
  local pid=$1 before after up down rtt
  nsx $C ping -c 3 -W 2 10.66.250.1 >/dev/null
  rtt=$(nsx $C ping -q -c 50 -i 0.02 10.66.250.1 | awk -F/ '/rtt|round-trip/ {print $5}')
  local counter="" calls="$TMP/syscalls.$pid"
  if command -v perf >/dev/null; then
    perf stat -e raw_syscalls:sys_enter -x, -o "$calls" -p "$pid" >/dev/null 2>&1 & counter=$!
  fi
  before=$(cpu_ticks "$pid")
  up=$(nsx $C iperf3 -c 10.66.250.1 -t "$SECS" -J | iperf_result)
  down=$(nsx $C iperf3 -c 10.66.250.1 -t "$SECS" -R -J | iperf_result)
  after=$(cpu_ticks "$pid")
  if [ -n "$counter" ]; then kill -INT "$counter"; wait "$counter" 2>/dev/null || true; fi
  local bytes=$(( ${up#* } + ${down#* } ))
  python3 - "$((after - before))" "$(getconf CLK_TCK)" "$bytes" "${up% *}" "${down% *}" "$rtt" "$(peak_rss_kb "$pid")" "$calls" <<'PY'
import sys
ticks, hz, nbytes, up, down, rtt, rss, calls = sys.argv[1:]
cpu = int(ticks) / int(hz)
try:
    n = next(int(l.split(",")[0]) for l in open(calls) if "raw_syscalls" in l)
    per_mb = f"{n / (int(nbytes) / 1e6):.1f}"
except (OSError, StopIteration, ValueError):
    per_mb = "nan"
print(up, down, rtt, f"{int(rss)/1024:.1f}", f"{cpu / (int(nbytes) / 1e9):.2f}", per_mb)
PY
}

# (A) wireguard-go on both sides
ip netns exec $C wireguard-go $WGC >"$TMP/wgc.log" 2>&1 & A_PID=$!; PIDS+=($A_PID)
for _ in $(seq 50); do [ -S /var/run/wireguard/$WGC.sock ] && break; sleep 0.1; done
nsx $C wg set $WGC private-key <(echo "$CLIENT_KEY") \
  peer "$PEER_PUB" preshared-key <(echo "$PSK") endpoint 198.19.250.2:51820 allowed-ips 10.66.250.0/24 \
  persistent-keepalive 25
nsx $C ip addr add 10.66.250.2/32 dev $WGC
nsx $C ip link set $WGC mtu 1420 up
nsx $C ip route add 10.66.250.0/24 dev $WGC
A=$(measure $A_PID)
kill $A_PID; wait $A_PID 2>/dev/null || true
sleep 0.5

# (B) our tunnel
ip netns exec $C "$CLIENT_BIN" "$CLIENT_KEY" "$PEER_PUB" "$PSK" 198.19.250.2:51820 10.66.250.2/32 10.66.250.0/24 1420 \
  >"$TMP/client.log" 2>&1 & B_PID=$!; PIDS+=($B_PID)
for _ in $(seq 100); do grep -q '^up' "$TMP/client.log" 2>/dev/null && break; sleep 0.1; done
grep -q '^up' "$TMP/client.log" || { cat "$TMP/client.log" >&2; exit 1; }
if [ -n "${PERF_OUT:-}" ]; then
  perf record -g -p "$B_PID" -o "$PERF_OUT" >/dev/null 2>&1 & PERF_PID=$!
fi
B=$(measure $B_PID)
if [ -n "${PERF_OUT:-}" ]; then kill -INT $PERF_PID; wait $PERF_PID 2>/dev/null || true; fi
kill $B_PID; wait $B_PID 2>/dev/null || true

# ---- the table --------------------------------------------------------------------------
python3 - "$A" "$B" "$SECS" <<'PY'
import sys
a = sys.argv[1].split(); b = sys.argv[2].split()
names = ["TCP up (Mbit/s)", "TCP down (Mbit/s)", "ping RTT avg (ms)", "peak RSS (MiB)", "CPU s per GB",
         "syscalls per MB"]
print(f"iperf3 {sys.argv[3]} s per direction, ping 50 x 20 ms, MTU 1420")
print(f"{'':20} {'A wg-go<->wg-go':>16} {'B qorb<->wg-go':>16} {'B/A':>7}")
for n, x, y in zip(names, a, b):
    x, y = float(x), float(y)
    print(f"{n:20} {x:16.3f} {y:16.3f} {y / x if x else float('nan'):7.2f}")
PY
