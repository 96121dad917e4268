#!/usr/bin/env bash
# Start-up cost of `qbm --version`, measured with hyperfine in the same run against /bin/true (the
# cost of starting any process on this machine) and `python3 -c pass` (the anchor of the goal:
# at most 0.5 of it); prints the mean wall and CPU (user + system) times and the ratios.
#
# With the desktop module built (qbm-gui.so), also compares `qbm --cli --version` with the module
# installed beside the program and a display reachable (a private Xvfb) against the same program
# without the module: a command-line run must not map wx, so the two should not differ.
#
# Usage: bench/version_startup.sh [build-dir]   (default build/release, configured as Release)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build/release}

if ! command -v hyperfine >/dev/null; then
  apt-get install -y -q hyperfine >/dev/null
fi
if [[ ! -x "$BUILD_DIR/bin/qbm" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQBM_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BUILD_DIR" --target qbm
fi
if [[ -f "$BUILD_DIR/bin/qbm-gui.so" ]] && ! command -v Xvfb >/dev/null; then
  echo "Xvfb missing (scripts/install-deps.sh): the desktop module comparison is skipped" >&2
fi

# A private storage directory so no .env or add-on configuration of the user changes the run.
STORAGE=$(mktemp -d)
XVFB_PID=""
cleanup() {
  [[ -n $XVFB_PID ]] && kill "$XVFB_PID" 2>/dev/null
  rm -rf "$STORAGE"
}
trap cleanup EXIT
export QBM_STORAGE_LOCATION=$STORAGE HOME=$STORAGE

JSON=$STORAGE/results.json
hyperfine --warmup 5 --runs 50 --shell=none --export-json "$JSON" \
  "$BUILD_DIR/bin/qbm --version" "/usr/bin/python3 -c pass" "/bin/true" >&2

/usr/bin/python3 - "$JSON" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
qbm = next(r for c, r in results.items() if "qbm" in c)
base = results["/bin/true"]
python = results["/usr/bin/python3 -c pass"]
cpu = lambda r: r["user"] + r["system"]
for name, r in (("qbm --version", qbm), ("python3 -c pass", python), ("/bin/true", base)):
    print(f"{name + ':':17} mean {r['mean'] * 1000:6.1f} ms (max {r['max'] * 1000:.1f} ms), "
          f"CPU {cpu(r) * 1000:.1f} ms")
print(f"ratio qbm/python3: {qbm['mean'] / python['mean']:.2f} wall, {cpu(qbm) / cpu(python):.2f} CPU"
      " (goal <= 0.5)")
print(f"ratio qbm/true: {qbm['mean'] / base['mean']:.1f}")
PY

if [[ -f "$BUILD_DIR/bin/qbm-gui.so" ]] && command -v Xvfb >/dev/null; then
  # Two copies of the program: one with the module beside it, one without.
  mkdir -p "$STORAGE/with" "$STORAGE/without"
  cp "$BUILD_DIR/bin/qbm" "$BUILD_DIR/bin/qbm-gui.so" "$STORAGE/with/"
  cp "$BUILD_DIR/bin/qbm" "$STORAGE/without/"
  exec 3< <(Xvfb -displayfd 1 -nolisten tcp -screen 0 640x480x24 2>/dev/null & echo "pid $!")
  # Two lines in either order: "pid N", and the display number once Xvfb accepts clients.
  for _ in 1 2; do
    read -r first second <&3
    if [[ $first == pid ]]; then XVFB_PID=$second; else DISPLAY_NUMBER=$first; fi
  done
  export DISPLAY=:$DISPLAY_NUMBER
  unset WAYLAND_DISPLAY
  export WEBRTC_ICE_SERVERS="" DISABLE_WEBRTC=True
  GUI_JSON=$STORAGE/gui.json
  hyperfine --warmup 5 --runs 50 --shell=none --export-json "$GUI_JSON" \
    "$STORAGE/with/qbm --cli --version" "$STORAGE/without/qbm --cli --version" >&2
  /usr/bin/python3 - "$GUI_JSON" <<'PY'
import json, sys
with_module, without = json.load(open(sys.argv[1]))["results"]
print(f"qbm --cli --version, module installed, display reachable: mean {with_module['mean'] * 1000:.1f} ms "
      f"(sd {with_module['stddev'] * 1000:.1f} ms)")
print(f"qbm --cli --version, no module:                          mean {without['mean'] * 1000:.1f} ms "
      f"(sd {without['stddev'] * 1000:.1f} ms)")
print(f"ratio with/without: {with_module['mean'] / without['mean']:.3f}")
PY
fi
