#!/usr/bin/env bash
# Cost of a console login: `qbm login --email E --mode cli` against qbm-relay --data (the code read
# from the relay's outbox and typed on standard input), and the same HTTP exchanges replayed by curl
# (CSRF page and e-mail login, CSRF page and code check, the poll that hands out the session
# token, the device binding signed with a P-384 key made by openssl), in one run. Runs alternate
# between the two so machine noise hits both alike. Prints milliseconds per login (median of
# RUNS) and the ratio qbm / curl.
#
# Usage: bench/login.sh   (the release build of scripts/demo.sh, QBM_BUILD_DIR to override)
# Environment: RUNS (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${RUNS:-5}

source bench/lib.sh
bench_build qbm qbm-relay
bench_workdir login

start_service
export HOME=$WORK/home QBM_STORAGE_LOCATION=$WORK/home DISABLE_ADDONS="Upload,Tunnels,GUI"
export DISABLE_WEBRTC=True WEBRTC_ICE_SERVERS=""
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WORK/home"
SERVER=$FILESHARE_TEST
CURL=(curl -sS --fail-with-body --noproxy '*' --cacert "$SSL_CERT_FILE")
OUTBOX=$WORK/data/outbox.jsonl
VERSION=$("$BIN/qbm" --cli --version | sed -n '1s/^Quillbeam v//p')

code_for() {  # $1: e-mail; waits for its code in the outbox and prints it
  for _ in $(seq 2000); do
    if [ -f "$OUTBOX" ] && grep -q "\"to\":\"$1\"" "$OUTBOX"; then
      grep "\"to\":\"$1\"" "$OUTBOX" | tail -1 | jq -r .code
      return
    fi
    sleep 0.01
  done
  echo "no code for $1" >&2
  exit 1
}

now_ms() { date +%s%3N; }

qbm_login() {  # $1: e-mail; milliseconds of one login
  rm -f "$WORK/home/.credential" "$WORK/in"
  mkfifo "$WORK/in"
  local start end
  start=$(now_ms)
  "$BIN/qbm" --cli login --email "$1" --mode cli < "$WORK/in" > "$WORK/qbm.log" 2>&1 &
  local pid=$!
  PIDS+=($pid)
  exec 4> "$WORK/in"
  code_for "$1" >&4
  exec 4>&-
  wait "$pid" || { cat "$WORK/qbm.log" >&2; exit 1; }
  end=$(now_ms)
  grep -q 'Login successful.' "$WORK/qbm.log" || { cat "$WORK/qbm.log" >&2; exit 1; }
  echo $((end - start))
}

csrf_post() {  # $1: jar, $2: path, then form fields; prints the reply
  local jar=$1 path=$2 token
  shift 2
  token=$("${CURL[@]}" -c "$jar" -b "$jar" "$SERVER/$path" | sed -n 's/.*name="csrfmiddlewaretoken" value="\([^"]*\)".*/\1/p' | head -1)
  local args=()
  for field in "$@"; do args+=(--data-urlencode "$field"); done
  "${CURL[@]}" -c "$jar" -b "$jar" -H "Referer: $SERVER/$path" "${args[@]}" \
    --data-urlencode "csrfmiddlewaretoken=$token" "$SERVER/$path"
}

curl_login() {  # $1: e-mail; milliseconds of the same exchanges made by curl
  local email=$1 jar=$WORK/jar start end
  rm -f "$jar"
  start=$(now_ms)
  local query device
  device=$(openssl rand -hex 16)
  query=$(csrf_post "$jar" user/login "email=$email" "source=cli" | jq -r .token)
  csrf_post "$jar" user/login/otp "otp=$(code_for "$email")" "email=$email" | jq -e .success > /dev/null
  local reply token
  reply=$("${CURL[@]}" -G "$SERVER/user/authentication" --data-urlencode "deviceId=$device" \
    --data-urlencode "clientVersion=$VERSION" --data-urlencode "token=$query" --data-urlencode "email=$email")
  token=$(jq -r .token <<< "$reply")
  local claims nonce serial
  local body
  body=$(cut -d. -f3 <<< "$token" | tr '_-' '/+')
  while [ $(( ${#body} % 4 )) -ne 0 ]; do body+="="; done
  claims=$(base64 -d <<< "$body" | head -c -96)
  nonce=$(jq -r .nonce <<< "$claims")
  serial=$(jq -r .serialNumber <<< "$claims")
  openssl ecparam -name secp384r1 -genkey -noout -out "$WORK/device.pem" 2>/dev/null
  local public signature
  public=$(openssl ec -in "$WORK/device.pem" -pubout -outform DER 2>/dev/null | base64 -w0)
  signature=$(printf '%s' "$nonce$device$serial" | openssl dgst -sha256 -sign "$WORK/device.pem" | base64 -w0)
  "${CURL[@]}" -H "Authorization: Bearer $token" -H "Content-Type: application/json" \
    -d "{\"deviceId\":\"$device\",\"clientPublicKey\":\"$public\",\"signature\":\"$signature\",\"serialNumber\":\"$serial\"}" \
    "$SERVER/api/device/login" | jq -e .serverTime > /dev/null
  end=$(now_ms)
  echo $((end - start))
}

: > "$WORK/qbm.txt"; : > "$WORK/curl.txt"
for run in $(seq "$RUNS"); do
  qbm_login "q$run@example.test" >> "$WORK/qbm.txt"
  curl_login "c$run@example.test" >> "$WORK/curl.txt"
done
QBM_MS=$(median < "$WORK/qbm.txt")
CURL_MS=$(median < "$WORK/curl.txt")
echo "qbm login --mode cli: ${QBM_MS} ms (median of $RUNS)"
echo "curl replay:          ${CURL_MS} ms (median of $RUNS)"
awk -v q="$QBM_MS" -v c="$CURL_MS" 'BEGIN { printf "ratio qbm / curl: %.2f\n", q / c }'
