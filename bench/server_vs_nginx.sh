#!/usr/bin/env bash
# Plain-file download throughput over loopback: our sharing server against nginx (sendfile on),
# both measured with curl in the same run, alternating, median of RUNS. Prints both figures and
# the ratio ours/nginx. Both are fetched by the same curl command to /dev/null.
#
#   SIZE_MIB=2048 RUNS=5 bench/server_vs_nginx.sh   (the release build of scripts/demo.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD/bench
source bench/lib.sh
# Loopback only: no STUN servers, and the measured paths are HTTP, so no peer-to-peer attempt.
export WEBRTC_ICE_SERVERS="" DISABLE_WEBRTC=True
bench_build qbm-serve-test
SIZE_MIB=${SIZE_MIB:-2048}
RUNS=${RUNS:-5}
serve="$BIN/qbm-serve-test"
if ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q nginx-light >/dev/null || \
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q nginx >/dev/null
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d /tmp/qbm-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

dd if=/dev/urandom of="$work/item.bin" bs=1M count="$SIZE_MIB" status=none
chmod 755 "$work" && chmod 644 "$work/item.bin"  # nginx workers run as an unprivileged user

nginx_port=$(free_port)
mkdir -p "$work/nginx/logs"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 64; }
http {
  sendfile on;
  tcp_nopush on;
  access_log off;
  server { listen 127.0.0.1:$nginx_port; root $work; }
}
CONF
"$NGINX" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)

"$serve" --path "$work/item.bin" --base-dir "$here/.." > "$work/qbm.out" &
pids+=($!)
while [ ! -s "$work/qbm.out" ]; do sleep 0.1; done
qbm_port=$(sed 's/.*"port":\([0-9]*\).*/\1/' "$work/qbm.out" | head -1)
uid=$(sed 's/.*"uid":"\([^"]*\)".*/\1/' "$work/qbm.out" | head -1)
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && break; sleep 0.1; done

measure() {  # prints bytes per second of one download; fails on anything but a full 200
  cat "$work/item.bin" > /dev/null  # the VM drops idle cache: read the input right before timing
  curl -sf -o /dev/null -w '%{http_code} %{size_download} %{speed_download}\n' "$1" |
    awk -v want="$((SIZE_MIB * 1048576))" '$1 != 200 || $2 != want { print "bad download: " $0 > "/dev/stderr"; exit 1 } { print $3 }'
}

: > "$work/ours"; : > "$work/nginx.txt"
for _ in $(seq "$RUNS"); do
  measure "http://127.0.0.1:$qbm_port/$uid/download" >> "$work/ours"
  measure "http://127.0.0.1:$nginx_port/item.bin" >> "$work/nginx.txt"
done
ours=$(median < "$work/ours")
theirs=$(median < "$work/nginx.txt")
awk -v o="$ours" -v n="$theirs" -v size="$SIZE_MIB" -v runs="$RUNS" 'BEGIN {
  printf "file %d MiB, %d runs each, medians\n", size, runs;
  printf "quillbeam server: %8.0f MiB/s\n", o / 1048576;
  printf "nginx (sendfile): %8.0f MiB/s\n", n / 1048576;
  printf "ratio ours/nginx: %8.2f\n", o / n }'
