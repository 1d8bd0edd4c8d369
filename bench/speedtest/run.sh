#!/usr/bin/env bash
# Speed-test accuracy and throughput on loopback: measured download and upload rates against
# servers limited to a known per-connection rate, with the front-end's settings (5 s test,
# 1 s warm-up). Downloads come from our own nginx instance (limit_rate, sendfile off) and from
# the bench program's own paced server; uploads go to the bench program's paced sink. Prints
# one table. "nginx delivered" is nginx's own count (bytes written over request time), which
# also holds the bytes still in the socket buffers when the client stops reading.
#
#   bench/speedtest/run.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
bench="$build/bench/speedtest/speedtest_transfer_bench"
cmake --build "$build" --target speedtest_transfer_bench >/dev/null
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

duration=5
warmup=1
rates=(4194304 16777216)  # bytes per second per connection: 4 MiB/s and 16 MiB/s

work=$(mktemp -d /tmp/qorb-speedtest-bench.XXXXXX)
chmod 755 "$work"
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/tmp" "$work/logs"
# Sparse: large enough for several seconds at loopback speed, yet takes no disk space.
truncate -s 200G "$work/www/blob"
chmod 644 "$work/www/blob"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

{
  echo "daemon off;"
  echo "worker_processes 2;"
  echo "pid $work/nginx.pid;"
  echo "error_log $work/logs/error.log warn;"
  echo "events { worker_connections 256; }"
  echo "http {"
  # What nginx really delivered per request, to set beside its nominal limit.
  echo "  log_format delivered '\$bytes_sent \$request_time';"
  echo "  access_log $work/logs/access.log delivered;"
  echo "  sendfile off;"
  echo "  client_body_temp_path $work/tmp/body;"
  echo "  proxy_temp_path $work/tmp/proxy;"
  echo "  fastcgi_temp_path $work/tmp/fastcgi;"
  echo "  uwsgi_temp_path $work/tmp/uwsgi;"
  echo "  scgi_temp_path $work/tmp/scgi;"
  echo "  server {"
  echo "    listen 127.0.0.1:$port;"
  echo "    root $work/www;"
  for r in "${rates[@]}"; do
    # nginx paces with a millisecond timer after each buffer it sends: a buffer of 1/16 s keeps
    # the truncation of that delay small against the timer's own lateness.
    echo "    location /r$r/ { alias $work/www/; limit_rate $r; output_buffers 1 $((r / 16 / 1024))k; }"
  done
  echo "    location / { }"
  echo "  }"
  echo "}"
} >"$work/nginx.conf"

"$nginx_bin" -p "$work" -c "$work/nginx.conf" -e "$work/logs/error.log" &
nginx_pid=$!
for _ in $(seq 50); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null && break
  sleep 0.1
done

# Sum over the row's requests of bytes sent / request time, in Mbit/s.
delivered() { awk '$2 > 0 { s += $1 / $2 } END { printf "%.1f", s * 8 / 1000000 }' "$work/logs/access.log"; }
mbps() { awk -v b="$1" -v n="$2" 'BEGIN { printf "%.1f", b * n * 8 / 1000000 }'; }
error() { awk -v m="$1" -v t="$2" 'BEGIN { printf "%+.1f%%", (m - t) * 100 / t }'; }

printf "| direction | server | streams | limit per stream | true Mbit/s | nginx delivered Mbit/s | measured Mbit/s | error vs true | error vs delivered |\n"
printf "|---|---|---|---|---|---|---|---|---|\n"
for row in "download nginx" "download paced" "upload paced"; do
  read -r direction server <<<"$row"
  for rate in "${rates[@]}" 0; do
    [ "$server" = paced ] && [ "$direction" = download ] && [ "$rate" = 0 ] && continue
    for streams in 1 6; do
      : >"$work/logs/access.log"
      sent="-"
      if [ "$server" = nginx ]; then
        if [ "$rate" = 0 ]; then path=/blob; else path=/r$rate/blob; fi
        measured=$("$bench" download "http://127.0.0.1:$port$path" "$streams" "$duration" "$warmup")
        sleep 0.5  # nginx logs a request once it notices the closed connection
        sent=$(delivered)
      elif [ "$direction" = download ]; then
        measured=$("$bench" download "paced:$rate" "$streams" "$duration" "$warmup")
      else
        measured=$("$bench" upload "$rate" "$streams" "$duration" "$warmup")
      fi
      if [ "$rate" = 0 ]; then
        printf "| %s | %s | %s | none | - | %s | %s | - | - |\n" \
          "$direction" "$server" "$streams" "$sent" "$measured"
      else
        truth=$(mbps "$rate" "$streams")
        vs_sent="-"
        [ "$sent" != "-" ] && vs_sent=$(error "$measured" "$sent")
        printf "| %s | %s | %s | %s MiB/s | %s | %s | %s | %s | %s |\n" "$direction" "$server" \
          "$streams" "$((rate / 1048576))" "$truth" "$sent" "$measured" \
          "$(error "$measured" "$truth")" "$vs_sent"
      fi
    done
  done
done
