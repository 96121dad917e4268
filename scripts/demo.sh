#!/usr/bin/env bash
# Builds a release binary and runs the quick-start demo.
# Usage: scripts/demo.sh [--keep]   (--keep leaves the demo's relay running for your own shares)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
BUILD_DIR=${QBM_BUILD_DIR:-build/release}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQBM_BUILD_TESTS=OFF
nice -n 10 cmake --build "$BUILD_DIR"
exec bash scripts/quickstart.sh "$BUILD_DIR/bin" "$@"
