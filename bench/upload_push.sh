#!/usr/bin/env bash
# Cost of a push upload: `qbm share FILE --upload "3 hours"` against qbm-relay --data (chunks sent
# concurrently as raw PUTs, committed, finished and verified; timed from start to the program's
# exit), against `curl -T` of the same bytes as one PUT to the chunk endpoint of the same service
# (a relay with the same options whose plan is one chunk of the whole size), one run each,
# alternating which goes first. Prints MiB/s of both, the ratio push / curl, and the uploader's
# peak RSS (/usr/bin/time -v) against 2 × in-flight budget + 64 MiB.
#
# Usage: bench/upload_push.sh [BIN_DIR]   (a Release build, default build/release/bin)
# Environment: SIZE_MIB (default 2048), FIRST (push or curl, default push).
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=$(cd "${1:-build/release/bin}" && pwd)
SIZE_MIB=${SIZE_MIB:-2048}
FIRST=${FIRST:-push}
BUDGET_MIB=${UPLOAD_DEFAULT_INFLIGHT_BUDGET_MB:-384}
SOURCE_DIR=$PWD

source bench/lib.sh
bench_workdir upload-push

mkdir -p "$WORK/src" "$WORK/home"
head -c $((SIZE_MIB << 20)) /dev/urandom > "$WORK/src/big.bin"

start_relay() {  # DATA_DIR EXTRA... ; sets PORT
  PORT=$(free_port)
  "$BIN/qbm-relay" --domain "tunnel.localhost:$PORT" --dev-ca "$WORK/ca" --data "$1" \
    --push-method PUT "${@:2}" --log-level warning & PIDS+=($!)
  wait_port "$PORT"
}

# The relay the program uploads to.
start_relay "$WORK/data"
RELAY=$PORT
while IFS= read -r line; do export "${line?}"; done < <(
  "$BIN/qbm-relay" --domain "tunnel.localhost:$RELAY" --dev-ca "$WORK/ca" --data "$WORK/data" --client-env)
export HOME=$WORK/home QBM_STORAGE_LOCATION=$WORK/home DISABLE_ADDONS="Tunnels,GUI"
# Loopback only: no STUN look-ups.
export DISABLE_WEBRTC=True WEBRTC_ICE_SERVERS="" UPLOAD_DEFAULT_SERVER_READY_WAIT=0.2
unset DISPLAY WAYLAND_DISPLAY UPLOAD_METHOD

bench_login bench@example.test

# The reference relay: same program and options, one chunk of the whole size; its announcement
# is signed by a device written into its tables (as the service tests do).
start_relay "$WORK/ref" --push-chunk-size $((SIZE_MIB << 20))
REF=$PORT

# CRC-32C of the reference's single chunk (Castagnoli, table-driven; computed before the clock).
cat > "$WORK/crc32c.c" <<'C'
#include <stdio.h>
#include <stdint.h>
int main(int argc, char** argv) {
  static uint32_t t[256];
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[i] = c;
  }
  FILE* f = argc > 1 ? fopen(argv[1], "rb") : NULL;
  if (!f) return 1;
  static unsigned char b[1 << 20];
  uint32_t c = 0xFFFFFFFFu;
  size_t n;
  while ((n = fread(b, 1, sizeof b, f)) > 0)
    for (size_t i = 0; i < n; ++i) c = t[(c ^ b[i]) & 0xFF] ^ (c >> 8);
  printf("%u\n", c ^ 0xFFFFFFFFu);
  return 0;
}
C
cc -O2 -o "$WORK/crc32c" "$WORK/crc32c.c"

rate() { awk -v s="$1" -v e="$2" -v m="$SIZE_MIB" 'BEGIN { printf "%.1f\n", m / (e - s) }'; }

run_push() {
  cat "$WORK/src/big.bin" > /dev/null
  local start end
  start=$(date +%s.%N)
  /usr/bin/time -v -o "$WORK/push.time" "$BIN/qbm" --cli share "$WORK/src/big.bin" \
    --upload "3 hours" > "$WORK/push.log" 2>&1 || { cat "$WORK/push.log" >&2; exit 1; }
  end=$(date +%s.%N)
  grep -q 'All chunks uploaded successfully' "$WORK/push.log" || { cat "$WORK/push.log" >&2; exit 1; }
  local stored
  stored=$(find "$WORK/data/items" -maxdepth 1 -type f ! -name '*.part' | head -1)
  cmp -s "$stored" "$WORK/src/big.bin" || { echo "pushed bytes differ" >&2; exit 1; }
  PUSH_RATE=$(rate "$start" "$end")
  PEAK_KIB=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$WORK/push.time")
}

run_curl() {
  # Announce (signed), then one PUT of the whole file with the chunk headers.
  local plan start end
  plan=$(REF_PORT=$REF DATA=$WORK/ref SIZE=$((SIZE_MIB << 20)) SOURCE_DIR=$SOURCE_DIR \
    SSL_CERT_FILE=$WORK/ca/ca.pem /usr/bin/python3 - <<'PY'
import json, os, subprocess, sys, time, urllib.parse
sys.path[:0] = [os.path.join(os.environ["SOURCE_DIR"], "tests", d) for d in ("support", "service")]
from test_service import Device  # noqa: E402
port, size = os.environ["REF_PORT"], os.environ["SIZE"]
serial = "SN-BENCH"
device = Device(os.path.join(os.environ["DATA"], "service.db"), serial, "dev-bench", "v3.public.bench")
query = {"t": "3 hours", "uid": "bench-ref", "size": size, "serialNumber": serial,
         "filename": "big.bin", "e2ee": "False", "mode": "push", "link": ""}
path = "/api/upload?" + urllib.parse.urlencode(query, quote_via=urllib.parse.quote)
out = subprocess.run(["curl", "-sS", "--cacert", os.environ["SSL_CERT_FILE"],
                      *device.headers("GET", path), f"https://tunnel.localhost:{port}{path}"],
                     capture_output=True, check=True)
plan = json.loads(out.stdout)
assert plan.get("success") and plan["totalChunks"] == 1, plan
print(json.dumps({"endpoint": plan["endpoint"], "context": plan.get("context", "")}))
PY
  )
  local endpoint context sum
  endpoint=$(jq -r .endpoint <<< "$plan")
  context=$(jq -r .context <<< "$plan")
  # The checksum is computed before the clock starts (the service checks it as bytes arrive).
  sum=$("$WORK/crc32c" "$WORK/src/big.bin")
  cat "$WORK/src/big.bin" > /dev/null
  start=$(date +%s.%N)
  curl -sS --fail --noproxy '*' --cacert "$WORK/ca/ca.pem" -T "$WORK/src/big.bin" \
    -H "Content-Type: application/octet-stream" -H "X-Upload-UID: bench-ref" \
    -H "X-Upload-T: 3 hours" -H "X-Upload-Filename: big.bin" \
    -H "X-Upload-Size: $((SIZE_MIB << 20))" -H "X-Upload-Serial: SN-BENCH" \
    -H "X-Upload-Chunk-Index: 1" -H "X-Upload-Total-Chunks: 1" -H "X-Upload-Checksum: $sum" \
    -H "X-Upload-Context: $context" "$endpoint" > "$WORK/curl.reply"
  end=$(date +%s.%N)
  jq -e .success "$WORK/curl.reply" > /dev/null || { cat "$WORK/curl.reply" >&2; exit 1; }
  CURL_RATE=$(rate "$start" "$end")
}

if [[ $FIRST == curl ]]; then run_curl; run_push; else run_push; run_curl; fi

LIMIT_KIB=$(((2 * BUDGET_MIB + 64) * 1024))
echo "push upload ${SIZE_MIB} MiB: ${PUSH_RATE} MiB/s (start to exit, committed and verified)"
echo "curl -T to the chunk endpoint: ${CURL_RATE} MiB/s"
awk -v u="$PUSH_RATE" -v c="$CURL_RATE" 'BEGIN { printf "ratio push / curl: %.2f\n", u / c }'
echo "uploader peak RSS: $((PEAK_KIB / 1024)) MiB (limit $((LIMIT_KIB / 1024)) MiB)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
