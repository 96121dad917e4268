#!/usr/bin/env bash
# AES-256-GCM throughput of the encrypted stream processors (256 KiB chunks, in memory) against
# `openssl speed -evp aes-256-gcm` on the same block size, measured in the same run, alternating,
# median of RUNS. Both divide by CPU time (openssl speed's default), which the other users of a
# shared machine disturb far less than wall-clock time. Prints each figure and the ratio
# ours/openssl. The tool times the objects and calls the sender and receiver use in production.
#
#   SIZE_MIB=2048 RUNS=5 bench/e2ee_throughput.sh   (the release build of scripts/demo.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_build qbm-e2ee-bench
SIZE_MIB=${SIZE_MIB:-2048}
RUNS=${RUNS:-5}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-3}
tool="$BIN/qbm-e2ee-bench"


ours_enc=() ours_dec=() ours_frame=() ours_unframe=() peer=()
for ((i = 1; i <= RUNS; i++)); do
  out=$("$tool" "$SIZE_MIB")
  ours_enc+=("$(awk '$1=="http-encrypt"{print $2}' <<<"$out")")
  ours_dec+=("$(awk '$1=="http-decrypt"{print $2}' <<<"$out")")
  ours_frame+=("$(awk '$1=="webrtc-frame"{print $2}' <<<"$out")")
  ours_unframe+=("$(awk '$1=="webrtc-decrypt"{print $2}' <<<"$out")")
  # openssl prints 1000-byte kilobytes per CPU second in the last column.
  kb=$(openssl speed -evp aes-256-gcm -bytes 262144 -seconds "$SECONDS_PER_RUN" 2>/dev/null |
    awk '/^(AES-256-GCM|aes-256-gcm)/{v=$NF} END{sub(/k$/,"",v); print v}')
  peer+=("$(awk -v kb="$kb" 'BEGIN{printf "%.1f", kb*1000/1048576}')")
done

enc=$(printf '%s\n' "${ours_enc[@]}" | median)
dec=$(printf '%s\n' "${ours_dec[@]}" | median)
frame=$(printf '%s\n' "${ours_frame[@]}" | median)
unframe=$(printf '%s\n' "${ours_unframe[@]}" | median)
ref=$(printf '%s\n' "${peer[@]}" | median)
echo "openssl speed aes-256-gcm (256 KiB): $ref MiB/s"
for pair in "http-encrypt:$enc" "http-decrypt:$dec" "webrtc-frame:$frame" "webrtc-decrypt:$unframe"; do
  name=${pair%%:*} value=${pair#*:}
  awk -v n="$name" -v v="$value" -v r="$ref" \
    'BEGIN{printf "%-15s %8.1f MiB/s  ratio %.2f\n", n, v, v/r}'
done
