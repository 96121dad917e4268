#!/usr/bin/env bash
# Throughput of a download through qbm-relay and the tunnel client, against the same download
# straight from the local server and through a reference chain of two TLS sessions built from
# stunnel (curl =TLS=> stunnel -> stunnel =TLS=> stunnel -> server), all in the same run.
# Prints MiB/s per path (median of RUNS) and the ratios.
#
# Usage: bench/tunnel.sh   (the release build of scripts/demo.sh, QBM_BUILD_DIR to override)
# Environment: SIZE_MIB (default 1024), RUNS (default 3), BUFFER_SIZE (relay splice buffer).
set -euo pipefail
cd "$(dirname "$0")/.."
SIZE_MIB=${SIZE_MIB:-1024}
RUNS=${RUNS:-3}
PY=/usr/bin/python3

if ! command -v stunnel >/dev/null; then
  apt-get install -y -qq stunnel4 >/dev/null
fi
source bench/lib.sh
# Loopback only: no STUN servers, and the measured paths are HTTP, so no peer-to-peer attempt.
export WEBRTC_ICE_SERVERS="" DISABLE_WEBRTC=True
bench_build qbm-relay tunnel_main
bench_workdir tunnel

mkdir -p "$WORK/www"
head -c $((SIZE_MIB << 20)) /dev/urandom > "$WORK/www/big.bin"

WEB=$(free_port)
$PY -m http.server --bind 127.0.0.1 --directory "$WORK/www" "$WEB" >/dev/null 2>&1 & PIDS+=($!)
RELAY=$(free_port)
"$BIN/qbm-relay" --domain "tunnel.localhost:$RELAY" --dev-ca "$WORK/ca" \
  ${BUFFER_SIZE:+--buffer-size "$BUFFER_SIZE"} --log-level warning & PIDS+=($!)
wait_port "$WEB"; wait_port "$RELAY"
CA=$WORK/ca/ca.pem

mkfifo "$WORK/tunnel.in"
SSL_CERT_FILE=$CA BUILTIN_TUNNEL=tunnel.localhost:$RELAY TUNNEL_TOKEN_SERVER_URL=https://tunnel.localhost:$RELAY \
  "$BIN/tunnel_main" --port "$WEB" < "$WORK/tunnel.in" > "$WORK/tunnel.out" 2>/dev/null & PIDS+=($!)
exec 7>"$WORK/tunnel.in"   # keeps the tunnel open until the script ends
for _ in $(seq 200); do grep -q '^LINK ' "$WORK/tunnel.out" && break; sleep 0.05; done
LINK=$(sed -n 's/^LINK //p' "$WORK/tunnel.out")
[[ -n $LINK ]] || { echo "tunnel did not come up" >&2; exit 1; }

# Reference: the same two TLS sessions, made by stunnel.
start_stunnel_chain "$WEB"
PIDS+=("$STUNNEL_PID")
S1=$STUNNEL_PORT
wait_port "$S1"

measure() {  # prints MiB/s of one download
  curl -sS --noproxy '*' --cacert "$CA" -o /dev/null -w '%{size_download} %{time_total}\n' "$@" |
    awk '{ printf "%.1f\n", $1 / 1048576 / $2 }'
}
# Runs alternate between the three paths so machine noise hits them alike.
declare -A RESULT
: > "$WORK/direct.txt"; : > "$WORK/tunnel.txt"; : > "$WORK/reference.txt"
for _ in $(seq "$RUNS"); do
  for path in direct tunnel reference; do
    cat "$WORK/www/big.bin" > /dev/null  # warm the page cache right before timing
    case $path in
      direct) measure "http://127.0.0.1:$WEB/big.bin" ;;
      tunnel) measure "${LINK}big.bin" ;;
      reference) measure --resolve "tunnel.localhost:$S1:127.0.0.1" "https://tunnel.localhost:$S1/big.bin" ;;
    esac >> "$WORK/$path.txt"
  done
done
for path in direct tunnel reference; do RESULT[$path]=$(median < "$WORK/$path.txt"); done

echo "size: $SIZE_MIB MiB, median of $RUNS runs"
printf '%-10s %10s MiB/s\n' direct "${RESULT[direct]}" tunnel "${RESULT[tunnel]}" reference "${RESULT[reference]}"
awk -v t="${RESULT[tunnel]}" -v r="${RESULT[reference]}" -v d="${RESULT[direct]}" \
  'BEGIN { printf "tunnel / reference chain: %.2f\ntunnel / direct: %.2f\n", t / r, t / d }'
