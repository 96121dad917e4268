#!/usr/bin/env bash
# Stored-ZIP generation of a ~1.5 GiB folder (a few large files, thousands of small ones),
# compared in the same run with `cat` of the same files (the floor), `bsdtar` writing a stored
# zip and `zip -0`. Every producer writes into the same pipe consumer (dd), so each really reads
# and writes its bytes. Each zipcat run is a new process: a first transfer (CRCs taken while the
# data streams). Prints medians and ratios to the cat floor.
#
#   bench/zip_stream.sh [ROUNDS]   (zipcat from the release build of scripts/demo.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_build zipcat
ZIPCAT=$BIN/zipcat
ROUNDS=${1:-5}

WORK=$(mktemp -d /tmp/qbm-zipbench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
DATA=$WORK/share

echo "creating test folder in $DATA ..." >&2
mkdir -p "$DATA/large"
for i in 1 2 3 4; do
  head -c $((256 << 20)) /dev/urandom >"$DATA/large/big$i.bin"
done
/usr/bin/python3 - "$DATA" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(1)
blob = os.urandom(1 << 20)
for i in range(2200):
    d = os.path.join(root, f"dir{i % 20:02d}", f"sub{i % 7}")
    os.makedirs(d, exist_ok=True)
    size = int(rng.expovariate(1 / 230_000))
    with open(os.path.join(d, f"file{i:04d}.dat"), "wb") as f:
        while size > 0:
            f.write(blob[: min(size, len(blob))])
            size -= len(blob)
PY
TOTAL=$(du -sb "$DATA" | cut -f1)
FILES=$(find "$DATA" -type f | wc -l)
echo "folder: $TOTAL bytes in $FILES files" >&2

warm() { find "$DATA" -type f -print0 | xargs -0 cat >/dev/null; }
now() { date +%s.%N; }

declare -A RESULTS CPU
run() {  # name command...
  local name=$1; shift
  warm
  local t0 t1
  t0=$(now)
  /usr/bin/time -f "%U %S" -o "$WORK/cpu" "$@" | dd of=/dev/null bs=1M status=none
  t1=$(now)
  RESULTS[$name]+="$(echo "$t1 - $t0" | bc -l) "
  CPU[$name]+="$(awk '{print $1 + $2}' "$WORK/cpu") "
}

for ((r = 1; r <= ROUNDS; r++)); do
  echo "round $r/$ROUNDS" >&2
  run cat bash -c "cd '$DATA' && find . -type f -print0 | xargs -0 cat"
  run zipcat "$ZIPCAT" "$DATA"
  run bsdtar bsdtar --format zip --options zip:compression=store -cf - -C "$WORK" share
  run zip0 bash -c "cd '$WORK' && zip -q -0 -r - share"
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# Wall-clock figures move with the machine's load; the producer's own CPU seconds (user + system,
# children included) are the steadier comparison on a shared machine.
FLOOR=$(echo "${RESULTS[cat]}" | median)
CPU_FLOOR=$(echo "${CPU[cat]}" | median)
printf "%-8s %9s %8s %10s %9s %8s %10s\n" producer "wall s" "MiB/s" "ratio" "cpu s" "MiB/cs" "cpu ratio"
for name in cat zipcat bsdtar zip0; do
  m=$(echo "${RESULTS[$name]}" | median)
  c=$(echo "${CPU[$name]}" | median)
  printf "%-8s %9.3f %8.0f %10.2f %9.3f %8.0f %10.2f\n" "$name" "$m" \
    "$(echo "$TOTAL / 1048576 / $m" | bc -l)" "$(echo "$FLOOR / $m" | bc -l)" \
    "$c" "$(echo "$TOTAL / 1048576 / $c" | bc -l)" "$(echo "$CPU_FLOOR / $c" | bc -l)"
done
