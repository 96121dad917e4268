#!/usr/bin/env bash
# Share start-up with the account add-on against without it: the time from starting
# `qbm share FILE` to the printed link, with two `qbm-relay --data` on one data directory. With
# the add-on the share asks the service's version, fetches the tunnel list, probes both relays
# (TCP connect), validates the chosen one and takes a token; with DISABLE_ADDONS=Features it goes
# straight to the built-in relay. Runs alternate so machine noise hits both alike; each share is
# ended with Ctrl+C (SIGINT to its PID) once its link is out. Prints the medians and the
# difference (the add-on's whole cost, version check included).
#
# Usage: bench/share_startup.sh [BIN_DIR]   (a Release build, default build/release/bin)
# Environment: RUNS (default 9).
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=$(cd "${1:-build/release/bin}" && pwd)
RUNS=${RUNS:-9}

source bench/lib.sh
bench_workdir share-startup
mkdir -p "$WORK/home"
head -c 1048576 /dev/urandom > "$WORK/item.bin"

for _ in 1 2; do
  PORT=$(free_port)
  PORTS+=("$PORT")
  "$BIN/qbm-relay" --domain "tunnel.localhost:$PORT" --dev-ca "$WORK/ca" --data "$WORK/data" \
    --log-level warning & PIDS+=($!)
  wait_port "$PORT"
done

# The client environment the service prints (service address, built-in relay, CA, keys).
while IFS= read -r line; do export "${line?}"; done < <(
  "$BIN/qbm-relay" --domain "tunnel.localhost:${PORTS[0]}" --dev-ca "$WORK/ca" \
    --data "$WORK/data" --client-env)
export HOME=$WORK/home QBM_STORAGE_LOCATION=$WORK/home
# Loopback only: no STUN look-ups, no peer-to-peer.
export WEBRTC_ICE_SERVERS="" DISABLE_WEBRTC=True
unset DISPLAY WAYLAND_DISPLAY

/usr/bin/python3 - "$BIN/qbm" "$WORK/item.bin" "$RUNS" "${PORTS[@]}" <<'PY'
import os, signal, statistics, subprocess, sys, time

qbm, item, runs, ports = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
deadline = time.monotonic() + 30
while True:  # both relays listed before the first timed run
    # curl: it dials names under .localhost itself, without asking a resolver.
    listed = subprocess.run(["curl", "-sS", "--cacert", os.environ["SSL_CERT_FILE"],
                             f"{os.environ['FILESHARE_TEST']}/api/tunnels"],
                            capture_output=True, text=True).stdout
    if all(f"tunnel.localhost:{p}" in listed for p in ports):
        break
    if time.monotonic() > deadline:
        sys.exit(f"relays not listed: {listed}")
    time.sleep(0.1)

def to_link(disabled):
    env = dict(os.environ, DISABLE_ADDONS=disabled)
    start = time.monotonic()
    proc = subprocess.Popen([qbm, "--cli", "share", item], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        for line in proc.stdout:
            if line.startswith("https://"):
                return (time.monotonic() - start) * 1000, line.strip()
        sys.exit(f"no link (DISABLE_ADDONS={disabled})")
    finally:
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=30)

with_addon, without = [], []
for _ in range(runs):
    ms, link = to_link("Upload,Tunnels,GUI")
    with_addon.append(ms)
    ms, _ = to_link("Features,Upload,Tunnels,GUI")
    without.append(ms)
a, b = statistics.median(with_addon), statistics.median(without)
print(f"with the account add-on (two relays listed): {a:.0f} ms (median of {runs})")
print(f"DISABLE_ADDONS=Features (built-in relay):     {b:.0f} ms (median of {runs})")
print(f"added by the add-on: {a - b:.0f} ms")
PY
