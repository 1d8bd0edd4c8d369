#!/usr/bin/env bash
# Tunnel throughput and latency, one table from one run (root):
#   (A) wireguard-go in the client namespace <-> wireguard-go in the peer namespace
#   (B) our tunnel (tunnel_client)            <-> wireguard-go in the peer namespace
#   (C) our tunnel (tunnel_client)            <-> our tunnel (tunnel_responder) in the peer namespace
# over the same client - router - peer namespaces. iperf3 TCP both ways and ping through the
# tunnel; peak RSS, CPU seconds per GB and (with perf installed) system calls per MB of the
# client side.
#
#   bench/tunnel/run.sh [build-dir] [seconds]
# With PERF_OUT=<file>, `perf record -g` samples our client during (B) into <file> and during
# (C) into <file>.ours; read them with
#   perf report -i <file> --no-children --sort dso,symbol
set -euo pipefail
BUILD=$(realpath "${1:-build}")
SECS=${2:-5}
CLIENT_BIN="$BUILD/bench/tunnel/tunnel_client"
RESPONDER_BIN="$BUILD/bench/tunnel/tunnel_responder"
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 1; }
for b in "$CLIENT_BIN" "$RESPONDER_BIN"; do
  [ -x "$b" ] || { echo "build the targets tunnel_client and tunnel_responder first" >&2; exit 1; }
done
for t in ip wg wireguard-go iperf3 ping python3; do command -v $t >/dev/null || { echo "missing $t" >&2; exit 1; }; done

T=$$x0  # pid and counter, the form tests/tools/qorb-netns-add sweeps after a killed run
C=qorb-c$T R=qorb-r$T P=qorb-p$T
WGP=qwgp$T WGC=qwgc$T
TMP=$(mktemp -d /tmp/qorb-bench-tunnel.XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  sleep 0.3
  for pid in "${PIDS[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  for ns in $C $R $P; do ip netns del $ns 2>/dev/null || true; rm -rf /etc/netns/$ns; done
  rm -rf "$TMP"
}
trap cleanup EXIT
export WG_PROCESS_FOREGROUND=1 WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1

nsx() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# ---- topology ------------------------------------------------------------------------------
"$(dirname "$0")/../../tests/tools/qorb-netns-add" $C $R $P
rm -f /var/run/wireguard/$WGP.sock /var/run/wireguard/$WGC.sock  # our names: an earlier pid's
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

# The peer side: wireguard-go for (A) and (B), our responder for (C); iperf3 answers either.
ip netns exec $P wireguard-go $WGP >"$TMP/wgp.log" 2>&1 & WGP_PID=$!; PIDS+=($WGP_PID)
for _ in $(seq 50); do [ -S /var/run/wireguard/$WGP.sock ] && break; sleep 0.1; done
nsx $P wg set $WGP private-key <(echo "$PEER_KEY") listen-port 51820 \
  peer "$CLIENT_PUB" preshared-key <(echo "$PSK") allowed-ips 10.66.250.2/32
nsx $P ip addr add 10.66.250.1/24 dev $WGP
nsx $P ip link set $WGP up

start_iperf_server() {
  ip netns exec $P iperf3 -s -B 10.66.250.1 >"$TMP/iperf-server.log" 2>&1 & IPERF_PID=$!; PIDS+=($IPERF_PID)
  sleep 0.3
}
start_iperf_server

stop() { kill "$1"; wait "$1" 2>/dev/null || true; }

# Starts one of our programs in a namespace and waits for its "up" line; $1 = namespace,
# $2 = log name, the rest = the command. Sets STARTED_PID.
start_ours() {
  local ns=$1 log="$TMP/$2.log"; shift 2
  ip netns exec "$ns" "$@" >"$log" 2>&1 & STARTED_PID=$!; PIDS+=($STARTED_PID)
  for _ in $(seq 100); do grep -q '^up' "$log" 2>/dev/null && break; sleep 0.1; done
  grep -q '^up' "$log" || { cat "$log" >&2; exit 1; }
}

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

# (B) our tunnel, and (C) our tunnel against our responder. $1 = the row's variable, $2 = perf
# output.
measure_ours() {
  start_ours $C "client-$1" "$CLIENT_BIN" "$CLIENT_KEY" "$PEER_PUB" "$PSK" 198.19.250.2:51820 \
    10.66.250.2/32 10.66.250.0/24 1420
  local pid=$STARTED_PID perf_pid=""
  if [ -n "${PERF_OUT:-}" ]; then
    perf record -g -p "$pid" -o "$2" >/dev/null 2>&1 & perf_pid=$!
  fi
  printf -v "$1" '%s' "$(measure $pid)"
  if [ -n "$perf_pid" ]; then kill -INT $perf_pid; wait $perf_pid 2>/dev/null || true; fi
  stop $pid
  sleep 0.5
}
measure_ours B "${PERF_OUT:-}"

stop $IPERF_PID
stop $WGP_PID
start_ours $P responder "$RESPONDER_BIN" "$PEER_KEY" 51820 "$CLIENT_PUB" "$PSK" 10.66.250.2/32 \
  10.66.250.1/24 1420
RESPONDER_PID=$STARTED_PID
start_iperf_server
measure_ours C "${PERF_OUT:+$PERF_OUT.ours}"
stop $IPERF_PID
stop $RESPONDER_PID

# ---- the table --------------------------------------------------------------------------
python3 - "$A" "$B" "$C" "$SECS" <<'PY'
import sys
a, b, c = (row.split() for row in sys.argv[1:4])
names = ["TCP up (Mbit/s)", "TCP down (Mbit/s)", "ping RTT avg (ms)", "peak RSS (MiB)", "CPU s per GB",
         "syscalls per MB"]
ratio = lambda y, x: y / x if x else float("nan")
print(f"iperf3 {sys.argv[4]} s per direction, ping 50 x 20 ms, MTU 1420; figures of the client side")
print(f"{'':20} {'A wg-go<->wg-go':>16} {'B qorb<->wg-go':>16} {'C qorb<->qorb':>16} {'B/A':>7} {'C/A':>7}")
for n, x, y, z in zip(names, a, b, c):
    x, y, z = float(x), float(y), float(z)
    print(f"{n:20} {x:16.3f} {y:16.3f} {z:16.3f} {ratio(y, x):7.2f} {ratio(z, x):7.2f}")
PY
