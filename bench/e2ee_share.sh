#!/usr/bin/env bash
# Cost of end-to-end encryption on a whole share: one file shared twice through qbm-relay, once
# with --e2ee and once without, each fetched with `qbm download` over HTTP (both shares run with
# --force-relay so neither takes the peer-to-peer path), in one run. Runs alternate between the
# two so machine noise hits both alike. Prints MiB/s per share (median of RUNS), the ratio
# encrypted / plain, and the CPU seconds each side spent per run (median; downloader, sharer and
# relay, user + system, from /proc around each download).
#
# Usage: bench/e2ee_share.sh   (the release build of scripts/demo.sh, QBM_BUILD_DIR to override)
# Environment: SIZE_MIB (default 1024), RUNS (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
SIZE_MIB=${SIZE_MIB:-1024}
RUNS=${RUNS:-3}
PY=/usr/bin/python3

source bench/lib.sh
# Loopback only: no STUN servers, and the measured paths are HTTP, so no peer-to-peer attempt.
export WEBRTC_ICE_SERVERS="" DISABLE_WEBRTC=True
bench_build qbm qbm-relay
bench_workdir e2ee

mkdir -p "$WORK/src" "$WORK/home" "$WORK/out"
head -c $((SIZE_MIB << 20)) /dev/urandom > "$WORK/src/big.bin"

RELAY=$(free_port)
"$BIN/qbm-relay" --domain "tunnel.localhost:$RELAY" --dev-ca "$WORK/ca" --log-level warning & PIDS+=($!)
wait_port "$RELAY"
export HOME=$WORK/home QBM_STORAGE_LOCATION=$WORK/home SSL_CERT_FILE=$WORK/ca/ca.pem
export BUILTIN_TUNNEL=tunnel.localhost:$RELAY TUNNEL_TOKEN_SERVER_URL=https://tunnel.localhost:$RELAY
export DISABLE_ADDONS="API,Features,Upload,Tunnels,GUI"
# Both shares refuse peer-to-peer (--force-relay), and lib.sh set no STUN servers.
unset DISPLAY WAYLAND_DISPLAY

start_share() {  # $1: log name, then extra options; the caller reads the link from the log
  local log=$WORK/$1.log
  shift
  # Not in a command substitution: its subshell would keep the PID from the clean-up list.
  "$BIN/qbm" --cli share "$WORK/src/big.bin" --force-relay "$@" > "$log" 2>/dev/null & PIDS+=($!)
}
RELAY_PID=${PIDS[0]}
share_link() {  # $1: log name; prints the link once it is announced
  for _ in $(seq 600); do grep -q '^https://' "$WORK/$1.log" && break; sleep 0.1; done
  grep -m1 '^https://' "$WORK/$1.log"
}
start_share plain
PLAIN_PID=$!
start_share e2ee --e2ee
E2EE_PID=$!
PLAIN_LINK=$(share_link plain)
E2EE_LINK=$(share_link e2ee)

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }  # user + system, clock ticks

fetch() {  # $1: link, $2: sharer PID; "MiB/s downloader-CPU sharer-CPU relay-CPU" of one
           # `qbm download` (CPU in seconds), bytes checked
  rm -f "$WORK/out/big.bin"
  cat "$WORK/src/big.bin" > /dev/null  # warm the page cache right before timing
  local start end sharer relay
  sharer=$(cpu_ticks "$2"); relay=$(cpu_ticks "$RELAY_PID")
  start=$(date +%s.%N)
  /usr/bin/time -o "$WORK/time.txt" -f '%U %S' \
    "$BIN/qbm" --cli download "$1" --output "$WORK/out" > "$WORK/download.log" 2>&1
  end=$(date +%s.%N)
  sharer=$(( $(cpu_ticks "$2") - sharer )); relay=$(( $(cpu_ticks "$RELAY_PID") - relay ))
  cmp -s "$WORK/out/big.bin" "$WORK/src/big.bin" || { echo "downloaded bytes differ" >&2; exit 1; }
  awk -v s="$start" -v e="$end" -v m="$SIZE_MIB" -v sh="$sharer" -v r="$relay" -v hz="$(getconf CLK_TCK)" \
    '{ printf "%.1f %.2f %.2f %.2f\n", m / (e - s), $1 + $2, sh / hz, r / hz }' "$WORK/time.txt"
}

fetch "$E2EE_LINK" "$E2EE_PID" > /dev/null  # untimed: proves the second share is really encrypted
grep -q 'End-to-end encryption detected' "$WORK/download.log" || { echo "share not encrypted" >&2; exit 1; }
: > "$WORK/plain.txt"; : > "$WORK/e2ee.txt"
for _ in $(seq "$RUNS"); do
  fetch "$PLAIN_LINK" "$PLAIN_PID" >> "$WORK/plain.txt"
  fetch "$E2EE_LINK" "$E2EE_PID" >> "$WORK/e2ee.txt"
done
column_median() { cut -d' ' -f"$1" "$2" | median; }
P=$(column_median 1 "$WORK/plain.txt"); E=$(column_median 1 "$WORK/e2ee.txt")
echo "size: $SIZE_MIB MiB, median of $RUNS runs (plain: $(cut -d' ' -f1 "$WORK/plain.txt" | paste -sd' '); encrypted: $(cut -d' ' -f1 "$WORK/e2ee.txt" | paste -sd' ')), load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s %8s MiB/s\n' "qbm share -> qbm download" "$P" "qbm share --e2ee -> qbm download" "$E"
awk -v e="$E" -v p="$P" 'BEGIN { printf "encrypted / plain: %.2f (goal >= 0.9)\n", e / p }'
echo "CPU seconds per download (median; downloader, sharer, relay, all three):"
for path in plain e2ee; do
  d=$(column_median 2 "$WORK/$path.txt"); s=$(column_median 3 "$WORK/$path.txt")
  r=$(column_median 4 "$WORK/$path.txt")
  awk -v n="$path" -v d="$d" -v s="$s" -v r="$r" \
    'BEGIN { printf "  %-6s %6.2f %6.2f %6.2f %6.2f\n", n, d, s, r, d + s + r }'
done
