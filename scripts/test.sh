#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer + UBSan and warnings as
# errors, and runs every test (unit, end-to-end, browser, slow).
# Usage: scripts/test.sh [extra ctest arguments], e.g. scripts/test.sh -LE slow for a quick loop.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
BUILD_DIR=${QBM_TEST_BUILD_DIR:-build/test}
# Lets ccache share objects between clones of the repository.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQBM_SANITIZE=ON -DQBM_WERROR=ON
cmake --build "$BUILD_DIR"
for npm_dir in tests/browser tests/service/paseto; do
  if [[ -f $npm_dir/package.json ]]; then
    (cd "$npm_dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$BUILD_DIR"
ctest --output-on-failure --timeout 900 -j2 "$@"
