#!/usr/bin/env bash
# Start-up cost of `qbm --version`, measured with hyperfine against /bin/true (the cost of
# starting any process on this machine) in the same run; prints the mean times and their ratio.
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
  "$BUILD_DIR/bin/qbm --version" "/bin/true" >&2

/usr/bin/python3 - "$JSON" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
qbm = next(r for c, r in results.items() if "qbm" in c)
base = results["/bin/true"]
print(f"qbm --version: mean {qbm['mean'] * 1000:.1f} ms (max {qbm['max'] * 1000:.1f} ms)")
print(f"/bin/true:     mean {base['mean'] * 1000:.1f} ms")
print(f"ratio qbm/true: {qbm['mean'] / base['mean']:.1f}")
PY
