#!/usr/bin/env bash
# Race check of the relay, the tunnel client and the service under ThreadSanitizer:
#   1. builds qbm-relay, qbm, tunnel_main and the relay/tunnel/service tests in a -DQBM_TSAN=ON
#      tree (build/tsan);
#   2. runs those tests (ctest -R 'relay|tunnel|service') with every relay they start on
#      QBM_TEST_RELAY_THREADS threads (4: more threads than this machine's cores);
#   3. puts load on one relay on as many threads: CONCURRENT simultaneous curl downloads through
#      it (bench/relay_threads.sh on the binaries of this build; its figures mean nothing here).
# Every report of the detector, from any of our processes, goes to a file in one folder; the
# script fails when a test fails or any report was written, and prints the reports.
#
# Usage: scripts/tsan.sh   (loopback only)
# Environment: BUILD_DIR (default build/tsan), RELAY_THREADS (4), CONCURRENT (16), SIZE_MIB per
# download (16), TESTS (the ctest regex, default 'relay|tunnel|service').
# Takes about half an hour on a busy 2-core machine (the build alone most of it); not part of CI.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/tsan}
RELAY_THREADS=${RELAY_THREADS:-4}
CONCURRENT=${CONCURRENT:-16}
SIZE_MIB=${SIZE_MIB:-16}
TESTS=${TESTS:-relay|tunnel|service}

# Loopback only: no STUN servers, no peer-to-peer attempt.
export WEBRTC_ICE_SERVERS="" DISABLE_WEBRTC=True

export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQBM_TSAN=ON -DQBM_WERROR=ON >/dev/null
nice -n 10 cmake --build "$BUILD_DIR" --target qbm-relay qbm tunnel_main qbm-api-client \
  relay_tests tunnel_tests service_tests tunnels_tests -- -j2

REPORTS=$(mktemp -d /tmp/qbm-tsan.XXXXXX)
# halt_on_error=0: a race is reported and the process goes on, so one run finds them all.
export TSAN_OPTIONS="log_path=$REPORTS/race halt_on_error=0 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp"
export QBM_TEST_RELAY_THREADS=$RELAY_THREADS

status=0
# Left out: the tunnel client limited to 32 descriptors must answer 40 visitors within the
# relay's and its own connect deadlines, which the detector's slowdown (5-15x) on a busy machine
# makes it miss; it times out, it does not race.
(cd "$BUILD_DIR" && PYTEST_ADDOPTS="-k 'not running_out_of_descriptors'" \
  nice -n 10 ctest --output-on-failure -R "$TESTS") || status=1

QBM_BENCH_BIN=$BUILD_DIR/bin THREADS=$RELAY_THREADS CONCURRENT=$CONCURRENT SIZE_MIB=$SIZE_MIB \
  RUNS=1 bash bench/relay_threads.sh || status=1

if compgen -G "$REPORTS/race.*" >/dev/null; then
  echo "ThreadSanitizer reports ($REPORTS):"
  cat "$REPORTS"/race.*
  status=1
else
  echo "No ThreadSanitizer report."
  rm -rf "$REPORTS"
fi
exit "$status"
