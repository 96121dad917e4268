#!/usr/bin/env bash
# End-to-end throughput: a file shared with `qbm share` through qbm-relay and fetched with
# `qbm download`, against the same file served by nginx through a reference chain of two TLS
# sessions made by stunnel (curl =TLS=> stunnel -> stunnel =TLS=> stunnel -> nginx), in one run.
# Kept fair: both sides write the file to the same folder and are timed the same way (wall clock
# around the whole process, bytes compared after each run, outside the timing); runs alternate
# ours / reference so machine noise hits both alike; the HTTP path through the relay is pinned
# (--force-relay on the share, DISABLE_WEBRTC on the download) and no STUN server is set.
# Prints MiB/s per path (median of RUNS, single runs in brackets) and the ratio ours / reference.
#
# Usage: bench/share_download.sh   (the release build of scripts/demo.sh, QBM_BUILD_DIR to override)
# Environment: SIZE_MIB (default 1024), RUNS (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
SIZE_MIB=${SIZE_MIB:-1024}
RUNS=${RUNS:-3}
PY=/usr/bin/python3
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
command -v stunnel >/dev/null || apt-get install -y -qq stunnel4 >/dev/null
[[ -x $NGINX ]] || apt-get install -y -qq nginx-light >/dev/null

source bench/lib.sh
bench_build qbm qbm-relay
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
# The path is pinned to HTTP through the relay on both ends (lib.sh set no STUN servers).
export DISABLE_WEBRTC=True
unset DISPLAY WAYLAND_DISPLAY
"$BIN/qbm" --cli share "$WORK/www/big.bin" --force-relay > "$WORK/share.log" 2>/dev/null & PIDS+=($!)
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

timed() {  # $1: output file, then the command; MiB/s of the whole command, bytes checked
  local out=$1 start end
  shift
  rm -f "$out"
  cat "$WORK/www/big.bin" > /dev/null  # warm the page cache right before timing
  start=$(date +%s.%N)
  "$@" > /dev/null 2>&1
  end=$(date +%s.%N)
  cmp -s "$out" "$WORK/www/big.bin" || { echo "downloaded bytes differ ($out)" >&2; exit 1; }
  rm -f "$out"
  awk -v s="$start" -v e="$end" -v m="$SIZE_MIB" 'BEGIN { printf "%.1f\n", m / (e - s) }'
}
ours() { timed "$WORK/out/big.bin" "$BIN/qbm" --cli download "$LINK" --output "$WORK/out"; }
reference() {
  timed "$WORK/out/ref.bin" curl -sS --fail --cacert "$CA" \
    --resolve "tunnel.localhost:$S1:127.0.0.1" -o "$WORK/out/ref.bin" "https://tunnel.localhost:$S1/big.bin"
}

: > "$WORK/ours.txt"; : > "$WORK/reference.txt"
for _ in $(seq "$RUNS"); do
  ours >> "$WORK/ours.txt"
  reference >> "$WORK/reference.txt"
done
O=$(median < "$WORK/ours.txt"); R=$(median < "$WORK/reference.txt")
echo "size: $SIZE_MIB MiB, median of $RUNS runs (ours: $(paste -sd' ' "$WORK/ours.txt"); reference: $(paste -sd' ' "$WORK/reference.txt"))"
printf '%-28s %8s MiB/s\n' "qbm share -> qbm download" "$O" "nginx via stunnel chain" "$R"
awk -v o="$O" -v r="$R" 'BEGIN { printf "ours / reference: %.2f (goal >= 0.8)\n", o / r }'
