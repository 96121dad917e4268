#!/usr/bin/env bash
# Cost of end-to-end encryption on a whole share: one file shared twice through qbm-relay, once
# with --e2ee and once without, each fetched with `qbm download` over HTTP (both shares run with
# --force-relay so neither takes the peer-to-peer path), in one run. Runs alternate between the
# two so machine noise hits both alike. Prints MiB/s per share (median of RUNS) and the ratio
# encrypted / plain.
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
share_link() {  # $1: log name; prints the link once it is announced
  for _ in $(seq 600); do grep -q '^https://' "$WORK/$1.log" && break; sleep 0.1; done
  grep -m1 '^https://' "$WORK/$1.log"
}
start_share plain
start_share e2ee --e2ee
PLAIN_LINK=$(share_link plain)
E2EE_LINK=$(share_link e2ee)

fetch() {  # $1: link; MiB/s of one `qbm download`, bytes checked
  rm -f "$WORK/out/big.bin"
  cat "$WORK/src/big.bin" > /dev/null  # warm the page cache right before timing
  local start end
  start=$(date +%s.%N)
  "$BIN/qbm" --cli download "$1" --output "$WORK/out" > "$WORK/download.log" 2>&1
  end=$(date +%s.%N)
  cmp -s "$WORK/out/big.bin" "$WORK/src/big.bin" || { echo "downloaded bytes differ" >&2; exit 1; }
  awk -v s="$start" -v e="$end" -v m="$SIZE_MIB" 'BEGIN { printf "%.1f\n", m / (e - s) }'
}

fetch "$E2EE_LINK" > /dev/null  # untimed: proves the second share is really encrypted
grep -q 'End-to-end encryption detected' "$WORK/download.log" || { echo "share not encrypted" >&2; exit 1; }
: > "$WORK/plain.txt"; : > "$WORK/e2ee.txt"
for _ in $(seq "$RUNS"); do
  fetch "$PLAIN_LINK" >> "$WORK/plain.txt"
  fetch "$E2EE_LINK" >> "$WORK/e2ee.txt"
done
P=$(median < "$WORK/plain.txt"); E=$(median < "$WORK/e2ee.txt")
echo "size: $SIZE_MIB MiB, median of $RUNS runs (plain: $(paste -sd' ' "$WORK/plain.txt"); encrypted: $(paste -sd' ' "$WORK/e2ee.txt"))"
printf '%-34s %8s MiB/s\n' "qbm share -> qbm download" "$P" "qbm share --e2ee -> qbm download" "$E"
awk -v e="$E" -v p="$P" 'BEGIN { printf "encrypted / plain: %.2f (goal >= 0.8)\n", e / p }'
