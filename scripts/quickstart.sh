#!/usr/bin/env bash
# The quick-start demo: a local relay, a share through it, a download back, the bytes compared.
# Everything runs on loopback: the relay gets a throw-away CA and a free port, so no network and
# no DNS set-up are needed (names under .localhost resolve to 127.0.0.1).
# Usage: scripts/quickstart.sh BIN_DIR [--keep]
# It ends with the lines that share a file of your own through the demo's relay; with --keep the
# relay (and its CA) stay for that, until you end the relay by the PID those lines print.
set -euo pipefail
BIN=$(cd "${1:?usage: quickstart.sh BIN_DIR [--keep]}" && pwd)
KEEP=""
[[ "${2:-}" == "--keep" ]] && KEEP=1

# A peer-to-peer attempt gathers ICE candidates on every interface of the machine. Given the
# rights, the demo runs in a network namespace of its own with only loopback, so the download
# can go peer to peer without a packet leaving it; otherwise downloads stay on HTTP. A relay
# kept for the user's own shares must be reachable from the user's shell, so --keep stays in
# the machine's namespace (and on HTTP).
if [[ -z "$KEEP" && -z "${QBM_QUICKSTART_PRIVATE_NET:-}" ]] && unshare -n true 2>/dev/null; then
  export QBM_QUICKSTART_PRIVATE_NET=1
  exec unshare -n bash -c 'ip link set lo up && exec bash "$0" "$1"' "$0" "$BIN"
fi
export WEBRTC_ICE_SERVERS=""  # no public STUN servers: everything here is local
[[ -n "${QBM_QUICKSTART_PRIVATE_NET:-}" ]] || export DISABLE_WEBRTC=True
for tool in qbm qbm-relay; do
  [[ -x "$BIN/$tool" ]] || { echo "missing $BIN/$tool (build first)" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/qbm-quickstart.XXXXXX)
RELAY_PID=""
SHARE_PID=""
KEEP_RELAY=""  # set once the demo passed and --keep asked for the relay to stay
cleanup() {
  # Only the processes this script started, by their PIDs.
  local pids=$SHARE_PID
  [[ -n "$KEEP_RELAY" ]] || pids="$pids $RELAY_PID"
  for pid in $pids; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -INT "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
  done
  [[ -n "$KEEP_RELAY" ]] || rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

PORT=$(free_port)
DOMAIN="tunnel.localhost"
echo "==> Starting qbm-relay on 127.0.0.1:$PORT with a local dev CA"
"$BIN/qbm-relay" --domain "$DOMAIN:$PORT" --dev-ca "$WORK/ca" >"$WORK/relay.log" 2>&1 &
RELAY_PID=$!
for _ in $(seq 100); do
  [[ -s "$WORK/ca/ca.pem" ]] && (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break
  kill -0 "$RELAY_PID" 2>/dev/null || { cat "$WORK/relay.log"; exit 1; }
  sleep 0.1
done

export HOME="$WORK/home" QBM_STORAGE_LOCATION="$WORK/home"
export BUILTIN_TUNNEL="$DOMAIN:$PORT" TUNNEL_TOKEN_SERVER_URL="https://$DOMAIN:$PORT"
export SSL_CERT_FILE="$WORK/ca/ca.pem"
# The demo stays local: no add-on may reach an outside service.
export DISABLE_ADDONS="API,Features,Upload,Tunnels,GUI"
unset DISPLAY WAYLAND_DISPLAY HTTP_PROXY HTTPS_PROXY http_proxy https_proxy ALL_PROXY all_proxy
mkdir -p "$HOME" "$WORK/out" "$WORK/curl"

SAMPLE="$WORK/sample.bin"
head -c $((8 * 1024 * 1024)) /dev/urandom >"$SAMPLE"
echo "==> Sharing $SAMPLE (8 MiB)"
"$BIN/qbm" --cli share "$SAMPLE" --max-downloads 2 --json "$WORK/share.json" >"$WORK/share.log" 2>&1 &
SHARE_PID=$!
LINK=""
for _ in $(seq 600); do
  LINK=$(grep -m1 '^https://' "$WORK/share.log" || true)
  [[ -n "$LINK" && -s "$WORK/share.json" ]] && break
  kill -0 "$SHARE_PID" 2>/dev/null || { cat "$WORK/share.log"; exit 1; }
  sleep 0.1
done
[[ -n "$LINK" ]] || { echo "no link appeared" >&2; cat "$WORK/share.log"; exit 1; }
sed 's/^/    share| /' "$WORK/share.log"

echo "==> qbm download $LINK"
"$BIN/qbm" --cli download "$LINK" --output "$WORK/out"

CURL=(curl -sS --cacert "$SSL_CERT_FILE" -o "$WORK/curl/sample.bin" "$LINK/download")
echo "==> The same with curl:"
echo "    ${CURL[*]}"
"${CURL[@]}"

status=0
for got in "$WORK/out/sample.bin" "$WORK/curl/sample.bin"; do
  if cmp -s "$SAMPLE" "$got"; then
    echo "==> identical bytes: $got"
  else
    echo "==> MISMATCH: $got" >&2
    status=1
  fi
done

# Two downloads reached --max-downloads: the share ends by itself.
for _ in $(seq 300); do kill -0 "$SHARE_PID" 2>/dev/null || break; sleep 0.1; done
if wait "$SHARE_PID"; then echo "==> share ended with status 0"; else status=1; fi
SHARE_PID=""
if [[ $status -ne 0 ]]; then
  echo "Quick start FAILED" >&2
  exit $status
fi
echo "Quick start OK"
echo
if [[ -z "$KEEP" ]]; then
  echo "To share a file of your own through a local relay, run: scripts/demo.sh --keep"
  exit 0
fi
KEEP_RELAY=1
# The relay's log stays in WORK; nothing of this shell waits for it any more.
disown "$RELAY_PID" 2>/dev/null || true
cat <<BLOCK
The relay keeps running (PID $RELAY_PID). To share a file of your own through it, paste:

  export BUILTIN_TUNNEL=$DOMAIN:$PORT TUNNEL_TOKEN_SERVER_URL=https://$DOMAIN:$PORT
  export SSL_CERT_FILE=$WORK/ca/ca.pem WEBRTC_ICE_SERVERS="" DISABLE_WEBRTC=True
  export DISABLE_ADDONS=API,Features,Upload,Tunnels,GUI
  $BIN/qbm share /path/to/your/file

then download with the link it prints (in another shell with the same exports):

  $BIN/qbm download LINK
  curl --cacert $WORK/ca/ca.pem -OJ LINK/download

When you are done, end the relay and remove its files:

  kill $RELAY_PID; rm -rf $WORK
BLOCK
exit 0
