#!/usr/bin/env bash
# End-to-end throughput: a file shared with `qbm share` through qbm-relay and fetched with
# `qbm download`, against the same file served by nginx through a reference chain of two TLS
# sessions made by stunnel (curl =TLS=> stunnel -> stunnel =TLS=> stunnel -> nginx), in one run.
# Prints MiB/s per path (median of RUNS) and the ratio ours / reference.
#
# Usage: bench/share_download.sh [BIN_DIR]   (a Release build, default build/release/bin)
# Environment: SIZE_MIB (default 1024), RUNS (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=$(cd "${1:-build/release/bin}" && pwd)
SIZE_MIB=${SIZE_MIB:-1024}
RUNS=${RUNS:-3}
PY=/usr/bin/python3
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
command -v stunnel >/dev/null || apt-get install -y -qq stunnel4 >/dev/null
[[ -x $NGINX ]] || apt-get install -y -qq nginx-light >/dev/null

source bench/lib.sh
bench_workdir share

mkdir -p "$WORK/www" "$WORK/home" "$WORK/out" "$WORK/nginx/logs"
chmod 755 "$WORK" "$WORK/www"
head -c $((SIZE_MIB << 20)) /dev/urandom > "$WORK/www/big.bin"
chmod 644 "$WORK/www/big.bin"

RELAY=$(free_port)
"$BIN/qbm-relay" --domain "tunnel.localhost:$RELAY" --dev-ca "$WORK/ca" --log-level warning & PIDS+=($!)
wait_port "$RELAY"
CA=$WORK/ca/ca.pem

export HOME=$WORK/home QBM_STORAGE_LOCATION=$WORK/home SSL_CERT_FILE=$CA
export BUILTIN_TUNNEL=tunnel.localhost:$RELAY TUNNEL_TOKEN_SERVER_URL=https://tunnel.localhost:$RELAY
export DISABLE_ADDONS="API,Features,Upload,Tunnels,GUI"
# Loopback only: no STUN look-ups; the download takes the HTTP path through the relay.
export WEBRTC_ICE_SERVERS="" DISABLE_WEBRTC=True
unset DISPLAY WAYLAND_DISPLAY
"$BIN/qbm" --cli share "$WORK/www/big.bin" > "$WORK/share.log" 2>/dev/null & PIDS+=($!)
for _ in $(seq 600); do grep -q '^https://' "$WORK/share.log" && break; sleep 0.1; done
LINK=$(grep -m1 '^https://' "$WORK/share.log")

WEB=$(free_port)
cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log;
events { worker_connections 64; }
http { sendfile on; tcp_nopush on; access_log off;
       server { listen 127.0.0.1:$WEB; root $WORK/www; } }
CONF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" & PIDS+=($!)
start_stunnel_chain "$WEB"
PIDS+=("$STUNNEL_PID")
S1=$STUNNEL_PORT
wait_port "$WEB"; wait_port "$S1"

ours() {  # MiB/s of one `qbm download`, bytes checked
  rm -f "$WORK/out/big.bin"
  local start end
  start=$(date +%s.%N)
  "$BIN/qbm" --cli download "$LINK" --output "$WORK/out" > /dev/null 2>&1
  end=$(date +%s.%N)
  cmp -s "$WORK/out/big.bin" "$WORK/www/big.bin" || { echo "downloaded bytes differ" >&2; exit 1; }
  awk -v s="$start" -v e="$end" -v m="$SIZE_MIB" 'BEGIN { printf "%.1f\n", m / (e - s) }'
}
reference() {
  curl -sS --cacert "$CA" --resolve "tunnel.localhost:$S1:127.0.0.1" -o /dev/null \
    -w '%{size_download} %{time_total}\n' "https://tunnel.localhost:$S1/big.bin" |
    awk '{ printf "%.1f\n", $1 / 1048576 / $2 }'
}

for path in ours reference; do
  for _ in $(seq "$RUNS"); do
    cat "$WORK/www/big.bin" > /dev/null  # warm the page cache right before timing
    $path
  done > "$WORK/$path.txt"
done
O=$(median < "$WORK/ours.txt"); R=$(median < "$WORK/reference.txt")
echo "size: $SIZE_MIB MiB, median of $RUNS runs"
printf '%-28s %8s MiB/s\n' "qbm share -> qbm download" "$O" "nginx via stunnel chain" "$R"
awk -v o="$O" -v r="$R" 'BEGIN { printf "ours / reference: %.2f (goal >= 0.8)\n", o / r }'
