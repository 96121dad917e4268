#!/usr/bin/env bash
# Aggregate throughput of CONCURRENT simultaneous downloads through one qbm-relay (curl =TLS=>
# qbm-relay =TLS=> tunnel client -> nginx), with the relay on 1 thread and on THREADS threads,
# and the same downloads through the two-hop stunnel chain (curl =TLS=> stunnel -> stunnel =TLS=>
# stunnel -> nginx). Runs alternate relay-1 / relay-N / stunnel. Besides MiB/s it prints the CPU
# seconds per GiB moved of the processes that make the two TLS hops (qbm-relay + tunnel client,
# or stunnel), read from /proc around each run.
#
# Usage: bench/relay_threads.sh   (the release build of scripts/demo.sh, QBM_BUILD_DIR to override)
# Environment: SIZE_MIB per download (default 128), CONCURRENT (16), THREADS (2), RUNS (3).
set -euo pipefail
cd "$(dirname "$0")/.."
SIZE_MIB=${SIZE_MIB:-128}
CONCURRENT=${CONCURRENT:-16}
THREADS=${THREADS:-2}
RUNS=${RUNS:-3}
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
command -v stunnel >/dev/null || apt-get install -y -qq stunnel4 >/dev/null
[[ -x $NGINX ]] || apt-get install -y -qq nginx-light >/dev/null

source bench/lib.sh
# Loopback only: no STUN servers, and the measured paths are HTTP, so no peer-to-peer attempt.
export WEBRTC_ICE_SERVERS="" DISABLE_WEBRTC=True
bench_build qbm-relay tunnel_main
bench_workdir relay-threads

mkdir -p "$WORK/www" "$WORK/nginx/logs"
chmod 755 "$WORK" "$WORK/www"
head -c $((SIZE_MIB << 20)) /dev/urandom > "$WORK/www/big.bin"
chmod 644 "$WORK/www/big.bin"

WEB=$(free_port)
cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log;
events { worker_connections 256; }
http { sendfile on; tcp_nopush on; access_log off;
       server { listen 127.0.0.1:$WEB; root $WORK/www; } }
CONF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" & PIDS+=($!)
wait_port "$WEB"

cpu_ticks() {  # user + system clock ticks of the given PIDs
  local total=0 pid
  for pid in "$@"; do
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat")))
  done
  echo "$total"
}

# A relay from before the --threads option runs on one thread whatever is asked.
THREAD_FLAG=
if "$BIN/qbm-relay" --help | grep -q -- --threads; then THREAD_FLAG=--threads; fi
# One relay and one tunnel client per thread count, both kept for the whole run.
declare -A URL HOPS
for threads in 1 "$THREADS"; do
  relay=$(free_port)
  "$BIN/qbm-relay" --domain "tunnel.localhost:$relay" --dev-ca "$WORK/ca" ${THREAD_FLAG:+$THREAD_FLAG "$threads"} \
    --max-connections-per-address 1024 --log-level warning & PIDS+=($!)
  relay_pid=$!
  wait_port "$relay"
  mkfifo "$WORK/tunnel$threads.in"
  SSL_CERT_FILE=$WORK/ca/ca.pem BUILTIN_TUNNEL=tunnel.localhost:$relay \
    TUNNEL_TOKEN_SERVER_URL=https://tunnel.localhost:$relay \
    "$BIN/tunnel_main" --port "$WEB" < "$WORK/tunnel$threads.in" > "$WORK/tunnel$threads.out" \
    2>/dev/null & PIDS+=($!)
  tunnel_pid=$!
  eval "exec {fd}>\"$WORK/tunnel$threads.in\""  # keeps the tunnel open until the script ends
  for _ in $(seq 200); do grep -q '^LINK ' "$WORK/tunnel$threads.out" && break; sleep 0.05; done
  link=$(sed -n 's/^LINK //p' "$WORK/tunnel$threads.out")
  [[ -n $link ]] || { echo "tunnel did not come up" >&2; exit 1; }
  URL[relay-$threads]="${link}big.bin"
  HOPS[relay-$threads]="$relay_pid $tunnel_pid"
done
CA=$WORK/ca/ca.pem
start_stunnel_chain "$WEB"
PIDS+=("$STUNNEL_PID")
wait_port "$STUNNEL_PORT"
URL[stunnel]="https://tunnel.localhost:$STUNNEL_PORT/big.bin"
HOPS[stunnel]="$STUNNEL_PID"

run() {  # $1: path name; appends "MiB/s CPU-s/GiB" to $WORK/$1.txt
  local name=$1 url=${URL[$1]} args=() i start end before after
  for ((i = 0; i < CONCURRENT; i++)); do args+=(-o /dev/null "$url"); done
  cat "$WORK/www/big.bin" > /dev/null  # warm the page cache right before timing
  # shellcheck disable=SC2086
  before=$(cpu_ticks ${HOPS[$name]})
  start=$(date +%s.%N)
  curl -sS --fail --parallel --parallel-max "$CONCURRENT" --cacert "$CA" \
    -w '%{size_download}\n' "${args[@]}" > "$WORK/sizes.txt"
  end=$(date +%s.%N)
  # shellcheck disable=SC2086
  after=$(cpu_ticks ${HOPS[$name]})
  awk -v want=$((SIZE_MIB << 20)) -v n="$CONCURRENT" '$1 != want { bad = 1 } END {
    if (bad || NR != n) { print "incomplete download" > "/dev/stderr"; exit 1 } }' "$WORK/sizes.txt"
  awk -v s="$start" -v e="$end" -v m=$((SIZE_MIB * CONCURRENT)) -v t=$((after - before)) \
    -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.1f %.2f\n", m / (e - s), t / hz / (m / 1024) }' \
    >> "$WORK/$name.txt"
}

NAMES=(relay-1 "relay-$THREADS" stunnel)
for name in "${NAMES[@]}"; do : > "$WORK/$name.txt"; done
for _ in $(seq "$RUNS"); do
  for name in "${NAMES[@]}"; do run "$name"; done
done

echo "$CONCURRENT downloads of $SIZE_MIB MiB at once, median of $RUNS runs, load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-12s %10s %12s\n' path "MiB/s" "CPU-s/GiB"
declare -A RATE
for name in "${NAMES[@]}"; do
  RATE[$name]=$(awk '{ print $1 }' "$WORK/$name.txt" | median)
  printf '%-12s %10s %12s   (runs: %s)\n' "$name" "${RATE[$name]}" \
    "$(awk '{ print $2 }' "$WORK/$name.txt" | median)" "$(awk '{ print $1 }' "$WORK/$name.txt" | paste -sd' ')"
done
awk -v a="${RATE[relay-1]}" -v b="${RATE[relay-$THREADS]}" -v s="${RATE[stunnel]}" -v t="$THREADS" \
  'BEGIN { printf "relay %d threads / 1 thread: %.2f\nrelay %d threads / stunnel chain: %.2f\n", t, b / a, t, b / s }'
