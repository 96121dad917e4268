#!/usr/bin/env bash
# Sharing a folder of many small files through qbm-relay: how long after the tunnel is up the
# link appears, and the memory the share holds per file. The tunnel set-up is measured in the same
# run by sharing one small file (same relay, same options); runs alternate between the two.
# Printed per folder size: seconds from start to link for the file and for the folder, their
# difference, the peak resident size (VmHWM) of each `qbm share` process, and the difference per
# file; the CPU seconds (user + system) each `qbm share` used up to its link; and the walk alone
# (`zipcat --prepare`: the share's strict walk without the tunnel), wall and CPU seconds.
# The folder is FILES files of 1 to 64 bytes, 100 per directory; it is made once per size.
#
# Usage: bench/large_folder.sh   (the release build of scripts/demo.sh, QBM_BUILD_DIR to override)
# Environment: FILES (space-separated sizes, default "100000"; the million-file run is
# FILES=1000000), RUNS (default 3), BEFORE_BIN (a directory holding another build's qbm: its
# folder share runs in the same rounds, through the same relay, as a third column; so does its
# walk alone when its zipcat has --prepare).
set -euo pipefail
cd "$(dirname "$0")/.."
FILES=${FILES:-100000}
RUNS=${RUNS:-3}
PY=/usr/bin/python3

source bench/lib.sh
bench_build qbm qbm-relay zipcat
bench_workdir large-folder

RELAY=$(free_port)
"$BIN/qbm-relay" --domain "tunnel.localhost:$RELAY" --dev-ca "$WORK/ca" --log-level warning & PIDS+=($!)
wait_port "$RELAY"
mkdir -p "$WORK/home"
export HOME=$WORK/home QBM_STORAGE_LOCATION=$WORK/home SSL_CERT_FILE=$WORK/ca/ca.pem
export BUILTIN_TUNNEL=tunnel.localhost:$RELAY TUNNEL_TOKEN_SERVER_URL=https://tunnel.localhost:$RELAY
export DISABLE_ADDONS="API,Features,Upload,Tunnels,GUI" DISABLE_WEBRTC=True
unset DISPLAY WAYLAND_DISPLAY
echo small > "$WORK/one.txt"

TICKS=$(getconf CLK_TCK)

share() {  # $1: path, $2: qbm to run; prints "<seconds to link> <VmHWM KiB> <CPU s>", stops it
  local log=$WORK/share.log start end pid hwm cpu
  : > "$log"
  start=$(date +%s.%N)
  "${2:-$BIN/qbm}" --cli share "$1" --force-relay > "$log" 2>/dev/null &
  pid=$!
  PIDS+=("$pid")
  until grep -q '^https://' "$log"; do
    kill -0 "$pid" 2>/dev/null || { echo "qbm share ended without a link" >&2; exit 1; }
    sleep 0.01
  done
  end=$(date +%s.%N)
  hwm=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status")
  # utime and stime: fields 14 and 15 once the command name (which may hold spaces) is cut off.
  cpu=$(sed 's/^.*) //' "/proc/$pid/stat" | awk -v t="$TICKS" '{ print ($12 + $13) / t }')
  kill "$pid"; wait "$pid" 2>/dev/null || true
  awk -v s="$start" -v e="$end" -v h="$hwm" -v c="$cpu" \
    'BEGIN { printf "%.3f %d %.2f\n", e - s, h, c }'
}

walk() {  # $1: folder, $2: zipcat to run; prints "<wall s> <CPU s>" of its strict walk
  local TIMEFORMAT='%R %U %S'
  { time "${2:-$BIN/zipcat}" --prepare "$1" > /dev/null; } 2>&1 |
    awk '{ printf "%.3f %.2f\n", $1, $2 + $3 }'
}
before_walks() {  # a BEFORE_BIN zipcat from before --prepare cannot time the walk alone
  [[ -n ${BEFORE_BIN:-} && -x $BEFORE_BIN/zipcat ]] &&
    "$BEFORE_BIN/zipcat" --prepare "$WORK/one.txt" > /dev/null 2>&1
}

for count in $FILES; do
  folder=$WORK/folder-$count
  $PY - "$folder" "$count" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    d = os.path.join(root, f"d{i // 100:05d}")
    if i % 100 == 0:
        os.makedirs(d)
    with open(os.path.join(d, f"file-{i:07d}.txt"), "wb") as f:
        f.write(b"x" * (1 + i % 64))
PY
  : > "$WORK/file.txt"; : > "$WORK/folder.txt"; : > "$WORK/before.txt"
  : > "$WORK/walk.txt"; : > "$WORK/before-walk.txt"
  for _ in $(seq "$RUNS"); do
    share "$WORK/one.txt" >> "$WORK/file.txt"
    find "$folder" -type f > /dev/null  # the folder's metadata in cache, as for a folder in use
    share "$folder" >> "$WORK/folder.txt"
    if [[ -n ${BEFORE_BIN:-} ]]; then
      share "$folder" "$BEFORE_BIN/qbm" >> "$WORK/before.txt"
    fi
    walk "$folder" >> "$WORK/walk.txt"
    if before_walks; then walk "$folder" "$BEFORE_BIN/zipcat" >> "$WORK/before-walk.txt"; fi
  done
  F=$(awk '{ print $1 }' "$WORK/file.txt" | median); D=$(awk '{ print $1 }' "$WORK/folder.txt" | median)
  FM=$(awk '{ print $2 }' "$WORK/file.txt" | median); DM=$(awk '{ print $2 }' "$WORK/folder.txt" | median)
  FC=$(awk '{ print $3 }' "$WORK/file.txt" | median); DC=$(awk '{ print $3 }' "$WORK/folder.txt" | median)
  WW=$(awk '{ print $1 }' "$WORK/walk.txt" | median); WC=$(awk '{ print $2 }' "$WORK/walk.txt" | median)
  echo "$count files, median of $RUNS runs, load: $(cut -d' ' -f1-3 /proc/loadavg)"
  awk -v f="$F" -v d="$D" -v fm="$FM" -v dm="$DM" -v n="$count" 'BEGIN {
    printf "  link: one file %.3f s, folder %.3f s, folder after tunnel %.3f s\n", f, d, d - f
    printf "  peak RSS: one file %.1f MiB, folder %.1f MiB, %.0f bytes per file\n",
      fm / 1024, dm / 1024, (dm - fm) * 1024 / n }'
  echo "  CPU to link: one file $FC s, folder $DC s; walk alone: $WW s wall, $WC s CPU"
  if [[ -n ${BEFORE_BIN:-} ]]; then
    B=$(awk '{ print $1 }' "$WORK/before.txt" | median); BM=$(awk '{ print $2 }' "$WORK/before.txt" | median)
    awk -v f="$F" -v b="$B" -v fm="$FM" -v bm="$BM" -v n="$count" 'BEGIN {
      printf "  before (BEFORE_BIN): folder %.3f s, after tunnel %.3f s, %.1f MiB, %.0f bytes per file\n",
        b, b - f, bm / 1024, (bm - fm) * 1024 / n }'
    BC=$(awk '{ print $3 }' "$WORK/before.txt" | median)
    echo "  before (BEFORE_BIN): CPU to link $BC s"
    if [[ -s $WORK/before-walk.txt ]]; then
      BW=$(awk '{ print $1 }' "$WORK/before-walk.txt" | median)
      BWC=$(awk '{ print $2 }' "$WORK/before-walk.txt" | median)
      echo "  before (BEFORE_BIN): walk alone: $BW s wall, $BWC s CPU"
    fi
  fi
  rm -rf "$folder"
done
