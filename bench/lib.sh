# Helpers shared by the benchmark scripts; source it after `set -euo pipefail`.
#   bench_workdir NAME   makes $WORK (removed on exit) and $PIDS (processes ended on exit)
#   free_port            prints a free loopback TCP port
#   wait_port PORT       waits until something listens on PORT
#   median               the median of the numbers on standard input

bench_workdir() {
  WORK=$(mktemp -d "/tmp/qbm-bench-$1.XXXXXX")
  PIDS=()
  trap bench_cleanup EXIT
}

bench_cleanup() {
  # Only the processes this script started, by their PIDs.
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return
    sleep 0.05
  done
  echo "port $1 did not open" >&2
  exit 1
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
