#!/usr/bin/env bash
# Headless Chromium receiving over a data channel from our stack, against Chromium receiving from
# Chromium, in the same run, the two taking turns run by run. Everything runs inside a private
# network namespace (needs root: unshare -n) with no STUN server, so ICE stays on this host.
#
#   bench/webrtc_chromium.sh [BYTES] [RUNS]      default 256 MiB, 3 runs
#
# Both use the interop runner tests/rtc/chromium_interop.mjs and its page: "answer" has
# qbm-rtc-peer (a release build in build/rtc-bench, as bench/rtc.sh makes it) send to a page;
# "pair" has one page send to another page in its own browser context. Both senders send 256 KiB
# messages, the next once bufferedAmount is back to 0 (our file sender's flow control); the
# Chromium sender makes its payload before the channel opens, ours while it sends. Each figure is
# the receiving page's time from the channel's open to the last byte; the SHA-256 the page
# computed afterwards must match the pattern's. Prints MiB/s per run with the datagrams dropped
# at a full socket receive buffer in the namespace, and the medians' ratio.
set -euo pipefail
cd "$(dirname "$0")/.."
BYTES=${1:-268435456}
RUNS=${2:-3}
BUILD=${QBM_BENCH_BUILD_DIR:-build/rtc-bench}
MODULES=$PWD/tests/browser/node_modules

if [[ -z ${QBM_BENCH_IN_NETNS:-} ]]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  nice -n 10 ninja -C "$BUILD" qbm-rtc-peer >/dev/null
  if [[ ! -d $MODULES/playwright-core ]]; then
    (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
  fi
  exec unshare -n env QBM_BENCH_IN_NETNS=1 bash "$0" "$@"
fi
# Chromium gathers no candidate on loopback alone: a veth pair whose both ends stay in this
# namespace gives it addresses (traffic between two local addresses still goes over loopback).
ip link set lo up
ip link add qbm0 type veth peer name qbm1
ip addr add 10.77.0.1/24 dev qbm0 && ip addr add 10.77.0.2/24 dev qbm1
ip link set qbm0 up && ip link set qbm1 up
ip route add default via 10.77.0.2 dev qbm0

source bench/lib.sh
bench_workdir webrtc-chromium
PEER=$PWD/$BUILD/bin/qbm-rtc-peer

run() {  # MiB/s of one transfer in MODE $1, bytes and digest checked
  node tests/rtc/chromium_interop.mjs "$PEER" "$MODULES" "$1" "$BYTES" \
    > "$WORK/out.json" 2> "$WORK/err.log" || { tail -20 "$WORK/err.log" >&2; exit 1; }
  /usr/bin/python3 - "$WORK/out.json" "$BYTES" <<'PY'
import json, sys
r = json.loads(open(sys.argv[1]).read().strip().splitlines()[-1])
if r["bytes"] != int(sys.argv[2]) or r["sha256"] != r["expected"]:
    sys.exit("received bytes differ: %s" % r)
print("%.1f" % (r["bytes"] / 1048576 / r["seconds"]))
PY
}

# Datagrams this namespace dropped at a full socket receive buffer so far (the receiver's loss).
receive_drops() {
  awk '/^Udp:/ {
    if (!n++) { for (f = 2; f <= NF; f++) if ($f == "RcvbufErrors") c = f } else print $c
  }' /proc/net/snmp
}

echo "bytes=$BYTES runs=$RUNS load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for i in $(seq "$RUNS"); do
  d0=$(receive_drops)
  ours=$(run answer)
  d1=$(receive_drops)
  chromium=$(run pair)
  d2=$(receive_drops)
  echo "$ours" >> "$WORK/ours.txt"
  echo "$chromium" >> "$WORK/chromium.txt"
  echo "run $i: our stack -> Chromium $ours MiB/s ($((d1 - d0)) datagrams dropped)," \
    "Chromium -> Chromium $chromium MiB/s ($((d2 - d1)) dropped)," \
    "ratio $(awk -v a="$ours" -v b="$chromium" 'BEGIN { printf "%.2f", a / b }')"
done
A=$(median < "$WORK/ours.txt"); B=$(median < "$WORK/chromium.txt")
echo "median of $RUNS runs, load after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-28s %8s MiB/s\n' "our stack -> Chromium" "$A" "Chromium -> Chromium" "$B"
awk -v a="$A" -v b="$B" 'BEGIN { printf "ratio: %.2f (goal >= 1)\n", a / b }'
