#!/usr/bin/env bash
# `qbm download` over the peer-to-peer path against the same download over HTTP through qbm-relay
# and against a raw UDP blast between two loopback sockets, in one run. Everything runs inside a
# private network namespace (needs root), with no STUN server, so ICE stays on loopback.
# Prints MiB/s per path (median of RUNS) and the ratios.
#
# Usage: bench/webrtc_download.sh [BIN_DIR]   (a Release build, default build/release/bin; its
#        qbm-rtc-peer gives the UDP floor)
# Environment: SIZE_MIB (default 1024), RUNS (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -z ${QBM_BENCH_IN_NETNS:-} ]]; then
  exec unshare -n env QBM_BENCH_IN_NETNS=1 bash "$0" "$@"
fi
ip link set lo up
BIN=$(cd "${1:-build/release/bin}" && pwd)
SIZE_MIB=${SIZE_MIB:-1024}
RUNS=${RUNS:-3}
PY=/usr/bin/python3

source bench/lib.sh
bench_workdir webrtc

mkdir -p "$WORK/home" "$WORK/out"
head -c $((SIZE_MIB << 20)) /dev/urandom > "$WORK/big.bin"

RELAY=$(free_port)
"$BIN/qbm-relay" --domain "tunnel.localhost:$RELAY" --dev-ca "$WORK/ca" --log-level warning & PIDS+=($!)
wait_port "$RELAY"

export HOME=$WORK/home QBM_STORAGE_LOCATION=$WORK/home SSL_CERT_FILE=$WORK/ca/ca.pem
export BUILTIN_TUNNEL=tunnel.localhost:$RELAY TUNNEL_TOKEN_SERVER_URL=https://tunnel.localhost:$RELAY
export DISABLE_ADDONS="API,Features,Upload,Tunnels,GUI" WEBRTC_ICE_SERVERS=""
unset DISPLAY WAYLAND_DISPLAY
"$BIN/qbm" --cli share "$WORK/big.bin" > "$WORK/share.log" 2>/dev/null & PIDS+=($!)
for _ in $(seq 600); do grep -q '^https://' "$WORK/share.log" && break; sleep 0.1; done
LINK=$(grep -m1 '^https://' "$WORK/share.log")

download() {  # MiB/s of one `qbm download`, bytes checked; extra environment as arguments
  rm -f "$WORK/out/big.bin"
  local start end
  start=$(date +%s.%N)
  env "$@" "$BIN/qbm" --cli download "$LINK" --output "$WORK/out" > "$WORK/download.log" 2>&1
  end=$(date +%s.%N)
  cmp -s "$WORK/out/big.bin" "$WORK/big.bin" || { echo "downloaded bytes differ" >&2; exit 1; }
  awk -v s="$start" -v e="$end" -v m="$SIZE_MIB" 'BEGIN { printf "%.1f\n", m / (e - s) }'
}
webrtc() {
  local before
  before=$(grep -c '^Finish transfer ' "$WORK/share.log" || true)
  download DISABLE_HTTP_FALLBACK=True
  # The sender's finish line proves the bytes came over the data channel.
  for _ in $(seq 100); do
    [[ $(grep -c '^Finish transfer ' "$WORK/share.log" || true) -gt $before ]] && return
    sleep 0.1
  done >&2
  echo "no peer-to-peer finish line at the sender" >&2; exit 1
}
http() { download DISABLE_WEBRTC=True; }
udp() {
  "$BIN/qbm-rtc-peer" udp --send-bytes $((SIZE_MIB << 20)) | $PY -c 'import json,sys
for l in sys.stdin:
    j=json.loads(l)
    if j.get("type")=="done": print("%.1f" % (j["bytes"]/1048576/j["seconds"]))'
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
# Paths take turns run by run, so a change in the machine's load meets all three alike.
rm -f "$WORK"/{webrtc,http,udp}.txt
for _ in $(seq "$RUNS"); do
  for path in webrtc http udp; do
    cat "$WORK/big.bin" > /dev/null  # warm the page cache right before timing
    $path >> "$WORK/$path.txt"
  done
done
W=$(median < "$WORK/webrtc.txt"); H=$(median < "$WORK/http.txt"); U=$(median < "$WORK/udp.txt")
echo "size: $SIZE_MIB MiB, median of $RUNS runs, load after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-36s %8s MiB/s\n' "qbm download over WebRTC" "$W" "qbm download over HTTP via relay" "$H" \
  "raw UDP blast (loopback)" "$U"
awk -v w="$W" -v h="$H" -v u="$U" 'BEGIN {
  printf "WebRTC / raw UDP: %.2f\nWebRTC / HTTP via relay: %.2f (goal >= 0.5)\n", w / u, w / h }'
