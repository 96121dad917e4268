#!/usr/bin/env bash
# Throughput of our WebRTC data-channel stack against the raw UDP floor it rides on, measured in
# the same run inside a private network namespace (needs root: unshare -n).
#
#   bench/rtc.sh [BYTES] [RUNS]      default 1 GiB, 3 runs
#
# Both figures come from qbm-rtc-peer (a release build in build/rtc-bench): "pair" runs an
# offerer and an answerer in one process over loopback ICE + DTLS + SCTP with 256 KiB messages
# and buffered-amount-low flow control (threshold 0: one message in flight, as the sender
# uses it); "udp" blasts 1200-byte datagrams between two loopback sockets.
set -euo pipefail
cd "$(dirname "$0")/.."
BYTES=${1:-1073741824}
RUNS=${2:-3}
BUILD=${QBM_BENCH_BUILD_DIR:-build/rtc-bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD" qbm-rtc-peer >/dev/null
TOOL=$BUILD/bin/qbm-rtc-peer

rate() {  # JSON "done" line -> MiB/s
  /usr/bin/python3 -c 'import json,sys
for l in sys.stdin:
    j=json.loads(l)
    if j.get("type")=="done": print("%.1f" % (j["bytes"]/1048576/j["seconds"]))'
}

echo "bytes=$BYTES runs=$RUNS load: $(cut -d' ' -f1-3 /proc/loadavg)"
for run in $(seq 1 "$RUNS"); do
  udp=$(unshare -n sh -c "ip link set lo up && $TOOL udp --send-bytes $BYTES" | rate)
  rtc=$(unshare -n sh -c "ip link set lo up && $TOOL pair --send-bytes $BYTES" | rate)
  ratio=$(/usr/bin/python3 -c "print('%.2f' % ($rtc / $udp))")
  echo "run $run: raw UDP $udp MiB/s, WebRTC stack $rtc MiB/s, ratio $ratio"
done
