#!/usr/bin/env bash
# Start-up cost of `qbm --version` and `qbm --cli --version` against `python3 -c pass` (the goal's
# anchor: at most 0.5 of it), `curl --version` and /bin/true (what starting any process costs
# here), all run by run in turn (bench/alternate_runs.py); prints the medians of wall and CPU
# (user + system) time and the ratios.
#
# Loopback only: the account add-on's version check (one request to the service) goes to a
# loopback port where nothing listens (FILESHARE_TEST), so no figure holds a network round trip.
# The "no account add-on" line (DISABLE_ADDONS=Features) is the start-up alone: no HTTP request,
# so libcurl is not even loaded, nor OpenSSL, libsodium, zlib or ISA-L (opened on first use).
#
# With the desktop module built (qbm-gui.so), also compares `qbm --cli --version` with the module
# installed beside the program and a display reachable (a private Xvfb) against the same program
# without the module, alternating: a command-line run must not map wx, so the two should not differ.
#
# Usage: bench/version_startup.sh   (RUNS, default 50; QBM_BENCH_BEFORE=DIR adds the qbm of DIR,
# e.g. a copy of build/release/bin kept from before a change, as "before" lines of the same run)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
RUNS=${RUNS:-50}

bench_build qbm
if [[ -z ${QBM_BENCH_BIN:-} ]]; then
  # The desktop module is a target only where wx is installed.
  targets=$(cmake --build "${QBM_BUILD_DIR:-build/release}" --target help)
  if [[ $targets == *$'\n'qbm_gui_module:* ]]; then
    nice -n 10 cmake --build "${QBM_BUILD_DIR:-build/release}" --target qbm_gui_module >/dev/null
  fi
fi
bench_workdir startup
# A private storage directory so no .env or add-on configuration of the user changes the run.
mkdir "$WORK/storage"
export QBM_STORAGE_LOCATION=$WORK/storage HOME=$WORK/storage DISABLE_WEBRTC=True
FILESHARE_TEST="http://127.0.0.1:$(free_port)"
export FILESHARE_TEST
unset DISPLAY WAYLAND_DISPLAY

commands=("qbm --version=$BIN/qbm --version"
          "qbm --cli --version=$BIN/qbm --cli --version"
          "qbm --version, no account add-on=DISABLE_ADDONS=Features $BIN/qbm --version")
if [[ -n ${QBM_BENCH_BEFORE:-} ]]; then
  before=$(cd "$QBM_BENCH_BEFORE" && pwd)
  commands+=("before: qbm --version=$before/qbm --version"
             "before: qbm --cli --version=$before/qbm --cli --version"
             "before: no account add-on=DISABLE_ADDONS=Features $before/qbm --version")
fi
commands+=("python3 -c pass=/usr/bin/python3 -c pass" "curl --version=/usr/bin/curl --version"
           "/bin/true=/bin/true")
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $RUNS runs each, alternating"
/usr/bin/python3 bench/alternate_runs.py "$RUNS" "${commands[@]}" --json "$WORK/results.json"

/usr/bin/python3 - "$WORK/results.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))
python, curl = results["python3 -c pass"], results["curl --version"]
for label, r in results.items():
    if "qbm" in label or label.startswith("before"):
        print(f"ratio {label + ' / python3:':46} {r['wall_ms'] / python['wall_ms']:.2f} wall, "
              f"{r['cpu_ms'] / python['cpu_ms']:.2f} CPU (goal <= 0.5); / curl: "
              f"{r['cpu_ms'] / curl['cpu_ms']:.2f} CPU")
PY

if [[ -f $BIN/qbm-gui.so ]] && ! command -v Xvfb >/dev/null; then
  echo "Xvfb missing (scripts/install-deps.sh): the desktop module comparison is skipped" >&2
elif [[ -f $BIN/qbm-gui.so ]]; then
  # Two copies of the program: one with the module beside it, one without.
  mkdir -p "$WORK/with" "$WORK/without"
  cp "$BIN/qbm" "$BIN/qbm-gui.so" "$WORK/with/"
  cp "$BIN/qbm" "$WORK/without/"
  exec 3< <(Xvfb -displayfd 1 -nolisten tcp -screen 0 640x480x24 2>/dev/null & echo "pid $!")
  # Two lines in either order: "pid N", and the display number once Xvfb accepts clients.
  for _ in 1 2; do
    read -r first second <&3
    if [[ $first == pid ]]; then PIDS+=("$second"); else DISPLAY_NUMBER=$first; fi
  done
  export DISPLAY=:$DISPLAY_NUMBER
  /usr/bin/python3 bench/alternate_runs.py "$RUNS" --json "$WORK/gui.json" \
    "module installed, display reachable=$WORK/with/qbm --cli --version" \
    "no module=$WORK/without/qbm --cli --version"
  /usr/bin/python3 - "$WORK/gui.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))
with_module, without = results["module installed, display reachable"], results["no module"]
print(f"ratio with/without (qbm --cli --version): {with_module['wall_ms'] / without['wall_ms']:.3f} wall, "
      f"{with_module['cpu_ms'] / without['cpu_ms']:.3f} CPU")
PY
fi
