#!/usr/bin/env bash
# The service inside qbm-relay (--data), in one run:
#  1. COUNT signed GET requests (`api/session`, bearer token + ECDSA P-384 signature) sent one
#     after another by the program's API client (qbm-api-client, one DeviceAPIHandler, signing
#     each request), against the same COUNT requests sent by one curl process whose headers were
#     signed beforehand (so curl does no signing work at all). Ratio: curl's time / the client's.
#  2. Throughput of `GET /version?format=json` with CLIENTS parallel connections (curl's
#     --parallel, keep-alive), requests per second.
# Prints the times, the rates and the ratio; median of RUNS.
#
# Usage: bench/service_api.sh   (the release build of scripts/demo.sh, QBM_BUILD_DIR to override)
# Environment: COUNT (default 2000), CLIENTS (default 64), VERSION_REQUESTS (default 20000),
#              RUNS (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
COUNT=${COUNT:-2000}
CLIENTS=${CLIENTS:-64}
VERSION_REQUESTS=${VERSION_REQUESTS:-20000}
RUNS=${RUNS:-3}
PY=/usr/bin/python3

source bench/lib.sh
bench_build qbm-relay qbm-api-client
bench_workdir service-api
export WEBRTC_ICE_SERVERS=""
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

RELAY=$(free_port)
BASE=https://tunnel.localhost:$RELAY
"$BIN/qbm-relay" --domain "tunnel.localhost:$RELAY" --dev-ca "$WORK/ca" \
  --data "$WORK/data" --log-level warning & PIDS+=($!)
wait_port "$RELAY"
CA=$WORK/ca/ca.pem
export SSL_CERT_FILE=$CA

# An account with a bound device and a session, written into the service's tables; the client's
# command and, per run, COUNT curl requests with headers signed now go to files.
$PY - "$WORK" "$BASE" "$COUNT" "$RUNS" "$CA" <<'EOF'
import base64, hashlib, json, sqlite3, sys, time
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec

work, base, count, runs, ca = (sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]),
                               sys.argv[5])
key = ec.generate_private_key(ec.SECP384R1())
token = "v3.public.bench"
public = base64.b64encode(key.public_key().public_bytes(
    serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)).decode()
with sqlite3.connect(f"{work}/data/service.db") as db:
    db.execute("INSERT INTO accounts VALUES ('SN1', 'SN1', 'bench@example.org')")
    db.execute("INSERT INTO devices VALUES ('device-bench', 'SN1', ?)", (public,))
    db.execute("INSERT INTO sessions VALUES (?, 'SN1', 'device-bench', ?)",
               (hashlib.sha256(token.encode()).hexdigest(), int(time.time()) + 3600))
private = base64.b64encode(key.private_bytes(serialization.Encoding.DER,
                                             serialization.PrivateFormat.PKCS8,
                                             serialization.NoEncryption())).decode()
device = {"sessionToken": token, "deviceId": "device-bench", "privateKey": private,
          "serverTime": int(time.time())}
with open(f"{work}/client.json", "w") as f:
    json.dump({"baseUrl": base, "handler": "device", "method": "get", "endpoint": "session",
               "ns": "api", "device": device, "repeat": count}, f)

empty_body_hash = hashlib.blake2b(b"", digest_size=64).hexdigest()
for run in range(1, runs + 1):
    with open(f"{work}/curl-{run}.cfg", "w") as f:
        for i in range(count):
            ts = str(int(time.time()))
            message = f"GET /api/session\n{ts}\n{empty_body_hash}".encode()
            signature = base64.b64encode(key.sign(message, ec.ECDSA(hashes.SHA256()))).decode()
            if i:
                f.write("next\n")
            # Each "next" starts a fresh set of options, so every request names the CA.
            f.write(f'url = "{base}/api/session"\noutput = "/dev/null"\ncacert = "{ca}"\n'
                    f'header = "Authorization: Bearer {token}"\n'
                    f'header = "X-QBM-Timestamp: {ts}"\n'
                    f'header = "X-QBM-Signature: {signature}"\n'
                    'header = "Content-Type: application/json"\n'
                    'write-out = "%{http_code}\\n"\n')
EOF

calc() { awk "BEGIN { print $1 }"; }

client_run() {  # prints seconds for COUNT signed requests through the program's client
  local out
  out=$("$BIN/qbm-api-client" "$(cat "$WORK/client.json")")
  $PY -c 'import json, sys
r = json.loads(sys.argv[1])
assert r["ok"] and r["reply"]["success"], r
print(r["elapsedMs"] / 1000)' "$out"
}

curl_run() {  # prints seconds for the run's COUNT presigned requests sent by one curl process
  local start end ok
  start=$(date +%s.%N)
  ok=$(curl -sS -K "$WORK/curl-$1.cfg" | grep -c '^200$' || true)
  end=$(date +%s.%N)
  [[ $ok == "$COUNT" ]] || { echo "curl: $ok of $COUNT requests answered 200" >&2; exit 1; }
  calc "$end - $start"
}

version_run() {  # prints requests per second of `version` over CLIENTS parallel connections
  local start end ok
  start=$(date +%s.%N)
  ok=$(curl -sS --cacert "$CA" --parallel --parallel-max "$CLIENTS" --parallel-immediate \
         -o "/dev/null" -w '%{http_code}\n' "$BASE/version?format=json&n=[1-$VERSION_REQUESTS]" |
       grep -c '^200$' || true)
  end=$(date +%s.%N)
  [[ $ok == "$VERSION_REQUESTS" ]] || { echo "version: $ok requests answered 200" >&2; exit 1; }
  calc "$VERSION_REQUESTS / ($end - $start)"
}

client_times=(); curl_times=(); rates=()
for run in $(seq "$RUNS"); do
  client_times+=("$(client_run)")
  curl_times+=("$(curl_run "$run")")
  rates+=("$(version_run)")
done
client=$(printf '%s\n' "${client_times[@]}" | median)
reference=$(printf '%s\n' "${curl_times[@]}" | median)
rate=$(printf '%s\n' "${rates[@]}" | median)
printf 'signed GET x%d: client %.2f s (%.0f req/s), curl with presigned headers %.2f s (%.0f req/s), ratio %.2f\n' \
  "$COUNT" "$client" "$(calc "$COUNT / $client")" "$reference" \
  "$(calc "$COUNT / $reference")" "$(calc "$reference / $client")"
printf 'version?format=json, %d parallel clients: %.0f req/s (%d requests)\n' "$CLIENTS" "$rate" \
  "$VERSION_REQUESTS"
