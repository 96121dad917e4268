# Helpers shared by the benchmark scripts; source it after `set -euo pipefail`, from the
# repository root.
#   bench_build TARGET...  builds TARGETs in the release build of scripts/demo.sh, sets $BIN
#   bench_workdir NAME   makes $WORK (removed on exit) and $PIDS (processes ended on exit)
#   free_port            prints a free loopback TCP port
#   wait_port PORT       waits until something listens on PORT
#   median               the median of the numbers on standard input
#   start_service        qbm-relay --data $WORK/data on a free port ($RELAY); exports the
#                        client environment it prints (service address, relay, CA, keys)
#   start_stunnel_chain  the two-hop stunnel reference (below)

# Loopback only, in every script: no STUN servers (the defaults are public hosts).
export WEBRTC_ICE_SERVERS=""

# The release build the README's demo command makes (scripts/demo.sh: same folder, same options),
# so a benchmark measures what a user runs; the tools the benchmarks drive are built there too.
# QBM_BENCH_BIN=DIR runs binaries kept from an earlier build instead (a before/after comparison).
bench_build() {
  if [[ -n ${QBM_BENCH_BIN:-} ]]; then
    BIN=$(cd "$QBM_BENCH_BIN" && pwd)
    return
  fi
  local dir=${QBM_BUILD_DIR:-build/release}
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQBM_BUILD_TESTS=OFF >/dev/null
  nice -n 10 cmake --build "$dir" --target "$@" >/dev/null
  BIN=$(cd "$dir/bin" && pwd)
}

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

start_service() {
  RELAY=$(free_port)
  "$BIN/qbm-relay" --domain "tunnel.localhost:$RELAY" --dev-ca "$WORK/ca" --data "$WORK/data" \
    --log-level warning & PIDS+=($!)
  wait_port "$RELAY"
  while IFS= read -r line; do export "${line?}"; done < <(
    "$BIN/qbm-relay" --domain "tunnel.localhost:$RELAY" --dev-ca "$WORK/ca" --data "$WORK/data" \
      --client-env)
}


# Logs qbm in as $1 against the service of $WORK/data, typing the code the relay's outbox holds.
bench_login() {
  local outbox=$WORK/data/outbox.jsonl login
  mkfifo "$WORK/in"
  "$BIN/qbm" --cli login --email "$1" --mode cli < "$WORK/in" > "$WORK/login.log" 2>&1 &
  login=$!
  PIDS+=($login)
  exec 4> "$WORK/in"
  for _ in $(seq 2000); do [ -f "$outbox" ] && grep -q "$1" "$outbox" && break; sleep 0.01; done
  tail -1 "$outbox" | jq -r .code >&4
  exec 4>&-
  wait "$login" || { cat "$WORK/login.log" >&2; exit 1; }
}
# The reference for tunnelled transfers: two TLS sessions made by stunnel, visitor → 127.0.0.1:PORT
# (printed) → hop → 127.0.0.1:$1, with the relay's dev certificate in $WORK/ca.
start_stunnel_chain() {
  local s1 s2 s3
  s1=$(free_port); s2=$(free_port); s3=$(free_port)
  cat > "$WORK/stunnel.conf" <<CONF
foreground = yes
pid =
[visitor-tls]
accept = 127.0.0.1:$s1
connect = 127.0.0.1:$s2
cert = $WORK/ca/server.pem
key = $WORK/ca/server-key.pem
[hop-tls-out]
client = yes
accept = 127.0.0.1:$s2
connect = 127.0.0.1:$s3
[hop-tls-in]
accept = 127.0.0.1:$s3
connect = 127.0.0.1:$1
cert = $WORK/ca/server.pem
key = $WORK/ca/server-key.pem
CONF
  stunnel "$WORK/stunnel.conf" >/dev/null 2>&1 &
  STUNNEL_PID=$!
  STUNNEL_PORT=$s1
}
