#!/usr/bin/env bash
# Start-up cost of `qbm --version`, measured with hyperfine in the same run against /bin/true (the
# cost of starting any process on this machine) and `python3 -c pass` (the anchor of the goal:
# at most 0.5 of it); prints the mean wall and CPU (user + system) times and the ratios.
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

# A private storage directory so no .env or add-on configuration of the user changes the run.
STORAGE=$(mktemp -d)
trap 'rm -rf "$STORAGE"' EXIT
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
