#!/usr/bin/env bash
# Cost of a pull upload: `UPLOAD_METHOD=pull qbm share FILE --upload "3 hours"` against
# qbm-relay --data (the service fetches the item through the share's tunnel, stores it and
# verifies it; timed from start to the program's exit), and curl downloading the same file from a
# plain share through the same relay, in one run. Prints MiB/s of both and the ratio
# upload / curl.
#
# Usage: bench/upload_pull.sh [BIN_DIR]   (a Release build, default build/release/bin)
# Environment: SIZE_MIB (default 1024).
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=$(cd "${1:-build/release/bin}" && pwd)
SIZE_MIB=${SIZE_MIB:-1024}

source bench/lib.sh
bench_workdir upload

mkdir -p "$WORK/src" "$WORK/home" "$WORK/plain"
head -c $((SIZE_MIB << 20)) /dev/urandom > "$WORK/src/big.bin"

start_service
export HOME=$WORK/home QBM_STORAGE_LOCATION=$WORK/home DISABLE_ADDONS="Tunnels,GUI"
# Loopback only: no STUN look-ups.
export DISABLE_WEBRTC=True WEBRTC_ICE_SERVERS="" UPLOAD_DEFAULT_SERVER_READY_WAIT=0.2
unset DISPLAY WAYLAND_DISPLAY

bench_login bench@example.test

rate() { awk -v s="$1" -v e="$2" -v m="$SIZE_MIB" 'BEGIN { printf "%.1f\n", m / (e - s) }'; }

# The reference: curl fetching a plain share of the same file through the relay.
DISABLE_ADDONS="API,Features,Upload,Tunnels,GUI" "$BIN/qbm" --cli share "$WORK/src/big.bin" \
  --force-relay > "$WORK/plain.log" 2>/dev/null & PIDS+=($!)
for _ in $(seq 600); do grep -q '^https://' "$WORK/plain.log" && break; sleep 0.1; done
LINK=$(grep -m1 '^https://' "$WORK/plain.log")
cat "$WORK/src/big.bin" > /dev/null
start=$(date +%s.%N)
curl -sS --fail --noproxy '*' --cacert "$SSL_CERT_FILE" -o "$WORK/plain/big.bin" "$LINK/download"
end=$(date +%s.%N)
cmp -s "$WORK/plain/big.bin" "$WORK/src/big.bin" || { echo "curl's bytes differ" >&2; exit 1; }
CURL_RATE=$(rate "$start" "$end")
rm -f "$WORK/plain/big.bin"

cat "$WORK/src/big.bin" > /dev/null
start=$(date +%s.%N)
UPLOAD_METHOD=pull "$BIN/qbm" --cli share "$WORK/src/big.bin" --upload "3 hours" \
  > "$WORK/upload.log" 2>&1 || { cat "$WORK/upload.log" >&2; exit 1; }
end=$(date +%s.%N)
UPLOAD_RATE=$(rate "$start" "$end")
grep -q 'Server verification completed successfully!' "$WORK/upload.log" || { cat "$WORK/upload.log" >&2; exit 1; }
stored=$(find "$WORK/data/items" -type f ! -name '*.part' | head -1)
cmp -s "$stored" "$WORK/src/big.bin" || { echo "stored bytes differ" >&2; exit 1; }

echo "pull upload ${SIZE_MIB} MiB: ${UPLOAD_RATE} MiB/s (start to exit, verified)"
echo "curl through the relay: ${CURL_RATE} MiB/s"
awk -v u="$UPLOAD_RATE" -v c="$CURL_RATE" 'BEGIN { printf "ratio upload / curl: %.2f\n", u / c }'
