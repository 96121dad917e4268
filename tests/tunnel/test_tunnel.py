"""End to end: qbm-relay with a development CA, a local HTTP server exposed through the tunnel
runner (tunnel_main), and curl fetching it through https://<port>.tunnel.localhost:<relay>/."""
import concurrent.futures
import hashlib
import hmac
import json
import os
import random
import re
import socket
import ssl
import subprocess
import time
import uuid

import pytest

from conftest import BIN, DOMAIN, PY, FakeTunnelServer, Relay, Tunnel, curl, tunnel_env
from qbmtest import LIMIT_S, free_port, sha256_file, stop


# ---- main path -------------------------------------------------------------------------------

def test_large_body_arrives_byte_exact(tmp, relay, env, web, webroot):
    big = webroot / "big.bin"
    digest = hashlib.sha256()
    with open(big, "wb") as f:
        block = os.urandom(1 << 20)
        for i in range(200):
            chunk = block[i:] + block[:i]  # 200 distinct MiB
            f.write(chunk)
            digest.update(chunk)
    tunnel = Tunnel(tmp, env, web)
    try:
        assert tunnel.link.startswith(f"https://")
        assert tunnel.link.endswith(f".{DOMAIN}:{relay.port}/")
        assert tunnel.read_line() == f"DOMAIN {tunnel.link[8:-1]}"
        out = tmp / "out.bin"
        result = curl(tunnel.link + "big.bin", relay.ca, "-o", str(out))
        assert result.returncode == 0, result.stderr
        assert out.stat().st_size == 200 << 20
        assert sha256_file(out) == digest.hexdigest()
    finally:
        assert tunnel.close() == 0
    log = tunnel.log_text()
    assert "Retrieved tunnel token, expires in 300 seconds" in log
    # The token itself never reaches a log line, on either side.
    token_pattern = re.compile(r"1\.\d{10}\.[0-9a-f]{16}\.")
    assert not token_pattern.search(log)
    assert not token_pattern.search(relay.log_text())
    assert "Issued a tunnel token" in relay.log_text()


def test_hundred_concurrent_requests(tmp, relay, env, web, webroot):
    for i in range(100):
        (webroot / f"f{i}.txt").write_bytes(f"file {i}\n".encode() * (i + 1))
    tunnel = Tunnel(tmp, env, web)
    try:
        args = ["--parallel", "--parallel-max", "100"]
        for i in range(100):
            args += ["-o", str(tmp / f"got{i}.txt"), tunnel.link + f"f{i}.txt"]
        result = subprocess.run(["curl", "-sS", "--noproxy", "*", "--cacert", str(relay.ca),
                                 *args], capture_output=True, timeout=300)
        assert result.returncode == 0, result.stderr
        for i in range(100):
            assert (tmp / f"got{i}.txt").read_bytes() == f"file {i}\n".encode() * (i + 1)
    finally:
        assert tunnel.close() == 0


def test_relay_on_more_threads_than_cores_keeps_every_pair_apart(tmp, web, webroot):
    """Two tunnels on a relay with four threads, 16 large downloads at once split between them,
    plus small requests in between: every body arrives byte-exact and whole."""
    relay = Relay(tmp, extra=("--threads", "4"))
    tunnels = []
    try:
        env = tunnel_env(tmp, relay.port, relay.ca)
        tunnels = [Tunnel(tmp, env, web), Tunnel(tmp, env, web)]
        digests = {}
        for i in range(16):
            data = os.urandom(3 << 20) + bytes([i])
            (webroot / f"big{i}.bin").write_bytes(data)
            digests[i] = hashlib.sha256(data).hexdigest()
        args = ["--parallel", "--parallel-max", "32"]
        for i in range(16):
            args += ["-o", str(tmp / f"big{i}.out"), tunnels[i % 2].link + f"big{i}.bin"]
            args += ["-o", str(tmp / f"hello{i}.out"), tunnels[(i + 1) % 2].link + "hello.txt"]
        result = subprocess.run(["curl", "-sS", "--fail", "--noproxy", "*", "--cacert",
                                 str(relay.ca), *args], capture_output=True, timeout=600)
        assert result.returncode == 0, result.stderr
        for i in range(16):
            assert sha256_file(tmp / f"big{i}.out") == digests[i], i
            assert (tmp / f"hello{i}.out").read_bytes() == b"hello through the tunnel\n"
    finally:
        for tunnel in tunnels:
            assert tunnel.close() == 0
        relay.close()


def test_visitor_of_unknown_port_gets_404(relay):
    result = curl(f"https://1.{DOMAIN}:{relay.port}/", relay.ca, "-w", "%{http_code}")
    assert result.stdout.endswith(b"404")
    assert "Visitor for unknown port 1" in relay.log_text()


def test_local_server_down_closes_the_visitor_and_keeps_listening(tmp, relay, env):
    dead = free_port()
    tunnel = Tunnel(tmp, env, dead)
    try:
        for _ in range(2):
            result = curl(tunnel.link, relay.ca, timeout=60)
            assert result.returncode != 0  # closed without an answer
        assert tunnel.proc.poll() is None
    finally:
        assert tunnel.close() == 0
    log = tunnel.log_text()
    assert log.count("Local connect error") == 2
    assert log.count("New connection request") == 2


def test_visitor_arriving_before_the_local_server_listens_is_served(tmp, relay, env, webroot):
    # The link can be out a moment before the local server listens; that visitor must wait for
    # it rather than be dropped.
    port = free_port()
    tunnel = Tunnel(tmp, env, port)
    server = None
    try:
        visitor = subprocess.Popen(["curl", "-sS", "--noproxy", "*", "--cacert", str(relay.ca),
                                    tunnel.link + "hello.txt"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 30
        while "New connection request" not in tunnel.log_text():
            assert time.monotonic() < deadline
            time.sleep(0.05)
        time.sleep(0.5)
        server = subprocess.Popen([PY, "-m", "http.server", "--bind", "127.0.0.1",
                                   "--directory", str(webroot), str(port)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        out, err = visitor.communicate(timeout=60)
        assert visitor.returncode == 0, err
        assert out == b"hello through the tunnel\n"
    finally:
        if server is not None:
            stop(server)
        assert tunnel.close() == 0
    assert "Local connect error" not in tunnel.log_text()


def test_start_while_running_is_refused_and_keeps_the_tunnel(tmp, relay, env, web):
    tunnel = Tunnel(tmp, env, web, ["--start-twice"])
    try:
        tunnel.read_line()  # DOMAIN
        assert tunnel.read_line() == "SECOND Tunnel already started"
        result = curl(tunnel.link + "hello.txt", relay.ca)
        assert result.stdout == b"hello through the tunnel\n"
    finally:
        assert tunnel.close() == 0


def test_stop_on_a_silent_control_connection(tmp, web):
    # Heartbeats an hour apart: the listen loop waits on a silent connection when stopped.
    relay = Relay(tmp, ["--heartbeat-ms", "3600000"])
    try:
        tunnel = Tunnel(tmp, tunnel_env(tmp, relay.port, relay.ca), web)
        begin = time.monotonic()
        tunnel.proc.send_signal(15)
        assert tunnel.close() == 0
        elapsed = time.monotonic() - begin
        assert "STOPPED" in tunnel.lines
        log = tunnel.log_text()
        assert "did not terminate cleanly" not in log
        assert "Error during tunnel shutdown" not in log
        assert elapsed < 10  # generous bound; the log checks above show the read was cancelled
    finally:
        relay.close()


# ---- SOCKS5 ------------------------------------------------------------------------------------

@pytest.mark.parametrize("route", ["cli", "env", "cli-over-dead-env"])
def test_through_socks5_proxy(tmp, relay, web, microsocks, route):
    dead = free_port()
    extra, env_vars = [], {}
    if route == "cli":
        extra = ["--proxy", f"socks5://127.0.0.1:{microsocks}"]
    elif route == "env":
        env_vars = {"QBM_TUNNEL_SOCKS5": f" 127.0.0.1:{microsocks} "}
    else:
        extra = ["--proxy", f"socks5://127.0.0.1:{microsocks}"]
        env_vars = {"QBM_TUNNEL_SOCKS5": f"127.0.0.1:{dead}"}
    env = tunnel_env(tmp, relay.port, relay.ca, **env_vars)
    tunnel = Tunnel(tmp, env, web, extra)
    try:
        result = curl(tunnel.link + "hello.txt", relay.ca)
        assert result.stdout == b"hello through the tunnel\n", result.stderr
    finally:
        assert tunnel.close() == 0
    if route == "env":
        assert tunnel.lines[0] == f"PROXY socks5h:// 127.0.0.1:{microsocks}  (from QBM_TUNNEL_SOCKS5)"


def test_dead_socks5_proxy_is_really_used(tmp, relay, web):
    env = tunnel_env(tmp, relay.port, relay.ca, QBM_TUNNEL_SOCKS5=f"127.0.0.1:{free_port()}")
    tunnel = Tunnel(tmp, env, web, ["--network-timeout-ms", "3000"], expect_link=False)
    assert tunnel.error == "Failed to connect to tunnel server."
    tunnel.close()
    assert "Failed to establish control TLS connection: ConnectionRefusedError" in tunnel.log_text()


@pytest.mark.parametrize("value,line", [
    ("127.0.0.1", "Invalid QBM_TUNNEL_SOCKS5 value (expected host:port): 127.0.0.1"),
    ("127.0.0.1:x", "Invalid QBM_TUNNEL_SOCKS5 port in 127.0.0.1:x"),
])
def test_rejected_socks5_values_go_direct(tmp, relay, web, value, line):
    env = tunnel_env(tmp, relay.port, relay.ca, QBM_TUNNEL_SOCKS5=value)
    tunnel = Tunnel(tmp, env, web)
    try:
        assert curl(tunnel.link + "hello.txt", relay.ca).stdout == b"hello through the tunnel\n"
    finally:
        assert tunnel.close() == 0
    assert line in tunnel.log_text()


def test_socks5_proxy_refusing_no_auth(tmp, relay, web):
    server = socket.create_server(("127.0.0.1", 0))
    port = server.getsockname()[1]

    def refuse():
        conn, _ = server.accept()
        conn.recv(3)
        conn.sendall(b"\x05\xff")
        conn.close()

    import threading
    threading.Thread(target=refuse, daemon=True).start()
    env = tunnel_env(tmp, relay.port, relay.ca, QBM_TUNNEL_SOCKS5=f"127.0.0.1:{port}")
    tunnel = Tunnel(tmp, env, web, expect_link=False)
    assert tunnel.error == "Failed to connect to tunnel server."
    tunnel.close()
    server.close()
    assert "SOCKS5 proxy does not accept no-auth method, resp=b'\\x05\\xff'" in tunnel.log_text()


# ---- failures of the runner and of the protocol set-up ---------------------------------------

def test_relay_unreachable(tmp, relay, web):
    env = tunnel_env(tmp, free_port(), relay.ca)
    tunnel = Tunnel(tmp, env, web, expect_link=False)
    assert tunnel.error == "Cannot connect to any Quillbeam server."
    tunnel.close()
    assert "Failed to verify tunnel server reachability" in tunnel.log_text()


@pytest.mark.parametrize("status,body", [(500, b'{"error": "down"}'), (200, b"not json"),
                                         (200, b'{"no": "token"}')])
def test_token_endpoint_failing(tmp, relay, web, status, body):
    fake = FakeTunnelServer(relay.ca_dir / "server.pem", relay.ca_dir / "server-key.pem",
                            script=lambda c: None, http_body=body, http_status=status)
    try:
        env = tunnel_env(tmp, relay.port, relay.ca,
                         TUNNEL_TOKEN_SERVER_URL=f"https://{DOMAIN}:{fake.port}")
        tunnel = Tunnel(tmp, env, web, expect_link=False)
        assert tunnel.error.startswith("Cannot fetch tunnel token: ")
        tunnel.close()
        assert f"Failed to fetch tunnel token from https://{DOMAIN}:{fake.port}" in tunnel.log_text()
    finally:
        fake.close()


def test_token_refused_by_the_relay(tmp, relay, web):
    fake = FakeTunnelServer(relay.ca_dir / "server.pem", relay.ca_dir / "server-key.pem",
                            script=lambda c: None, http_body=b'{"token": "forged"}')
    try:
        env = tunnel_env(tmp, relay.port, relay.ca,
                         TUNNEL_TOKEN_SERVER_URL=f"https://{DOMAIN}:{fake.port}")
        tunnel = Tunnel(tmp, env, web, expect_link=False)
        assert tunnel.error == "Failed to connect to tunnel server."
        tunnel.close()
    finally:
        fake.close()
    assert "Server error: Invalid or expired token" in tunnel.log_text()
    assert "Refused control connection: invalid or expired token" in relay.log_text()
    assert "forged" not in tunnel.log_text()


def expect_answer(conn, challenge, token="t"):
    auth = conn.recv()
    key = hashlib.sha256(token.encode()).digest()
    assert auth == {"Authenticate": hmac.new(key, challenge.bytes, hashlib.sha256).hexdigest(),
                    "token": token, "role": "ctrl"}
    return auth


def script_heartbeat_then_hello(conn):
    challenge = uuid.uuid4()
    conn.send({"Challenge": str(challenge)})
    expect_answer(conn, challenge)
    assert conn.recv() == {"Hello": 0}
    conn.send("Heartbeat")
    conn.send({"Hello": 5000})
    conn.hold()


def script_error(conn):
    conn.send({"Challenge": str(uuid.uuid4())})
    conn.recv()
    conn.send({"Error": "go away"})
    conn.hold(5)


def script_no_hello(conn):
    conn.send({"Challenge": str(uuid.uuid4())})
    conn.recv()
    conn.recv()


def script_silent(conn):
    conn.hold()


def script_oversize(conn):
    conn.send_raw(b'"' + b"x" * 298 + b'"\0')
    conn.hold(5)


def script_bad_challenge(conn):
    conn.send({"Challenge": "not-a-uuid"})
    conn.hold(5)


def script_wrong_first(conn):
    conn.send({"Hello": 1})
    conn.hold(5)


@pytest.mark.parametrize("script,log_line", [
    (script_error, "Server error: go away"),
    (script_no_hello, "Server closed connection unexpectedly"),
    (script_silent, "connect() fatal error: Timed out waiting for response after 1.5 seconds"),
    (script_oversize, "connect() fatal error: Frame exceeded MAX_FRAME_LENGTH: 300"),
    (script_bad_challenge, "connect() fatal error: Invalid UUID format in challenge: "),
    (script_wrong_first, 'Expected authentication challenge, but received: {"Hello": 1}'),
])
def test_set_up_failures(tmp, relay, web, script, log_line):
    fake = FakeTunnelServer(relay.ca_dir / "server.pem", relay.ca_dir / "server-key.pem", script)
    try:
        env = tunnel_env(tmp, fake.port, relay.ca)
        tunnel = Tunnel(tmp, env, web, ["--network-timeout-ms", "1500"], expect_link=False)
        assert tunnel.error == "Failed to connect to tunnel server."
        tunnel.close()
    finally:
        fake.close()
    log = tunnel.log_text()
    assert log_line in log
    assert "Failed to connect to the server. Exiting." in log


def test_heartbeat_before_hello_and_token_without_expiry(tmp, relay, web):
    fake = FakeTunnelServer(relay.ca_dir / "server.pem", relay.ca_dir / "server-key.pem",
                            script_heartbeat_then_hello)
    try:
        env = tunnel_env(tmp, fake.port, relay.ca)
        tunnel = Tunnel(tmp, env, web)
        assert tunnel.link == f"https://5000.{DOMAIN}:{fake.port}/"
        assert tunnel.read_line() == f"DOMAIN 5000.{DOMAIN}:{fake.port}"
        assert tunnel.close() == 0
    finally:
        fake.close()
    assert not fake.errors, fake.errors
    # The exact bytes of the Authenticate frame: ", " and ": " separators.
    assert fake.received[0].startswith(b'{"Authenticate": "')
    assert fake.received[0].endswith(b'", "token": "t", "role": "ctrl"}')
    assert fake.received[1] == b'{"Hello": 0}'
    assert "Retrieved tunnel token, expires in 300 seconds" in tunnel.log_text()


def test_start_gives_up_after_its_wait(tmp, relay, web):
    # The wait for the tunnel thread's result is shortened through the test hook.
    fake = FakeTunnelServer(relay.ca_dir / "server.pem", relay.ca_dir / "server-key.pem",
                            script_silent)
    try:
        env = tunnel_env(tmp, fake.port, relay.ca)
        tunnel = Tunnel(tmp, env, web, ["--start-timeout-ms", "1000"], expect_link=False)
        assert tunnel.error == "Tunnel server timeout."
        assert tunnel.close() == 1
    finally:
        fake.close()
    assert "did not terminate cleanly" not in tunnel.log_text()


# ---- robustness of the relay -------------------------------------------------------------------

def tls_connect(relay, name):
    ctx = ssl.create_default_context(cafile=str(relay.ca))
    # The handshake and the relay's first frame may be slow on a busy machine.
    raw = socket.create_connection(("127.0.0.1", relay.port), timeout=LIMIT_S)
    return ctx.wrap_socket(raw, server_hostname=name)


def relay_token(relay):
    out = curl(f"https://{DOMAIN}:{relay.port}/api/tunnel/token", relay.ca)
    body = json.loads(out.stdout)
    assert set(body) == {"token", "expires_in"} and body["expires_in"] == 300
    return body["token"]


def authenticated(relay, role, token, port=None):
    conn = tls_connect(relay, f"0.{DOMAIN}")
    buf = b""
    while b"\0" not in buf:
        buf += conn.recv(4096)
    challenge = uuid.UUID(json.loads(buf.split(b"\0")[0])["Challenge"])
    answer = hmac.new(hashlib.sha256(token.encode()).digest(), challenge.bytes,
                      hashlib.sha256).hexdigest()
    msg = {"Authenticate": answer, "token": token, "role": role}
    if port is not None:
        msg["port"] = str(port)
    conn.sendall(json.dumps(msg).encode() + b"\0")
    return conn


def random_payload(rng):
    kind = rng.randrange(6)
    if kind == 0:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(1, 600)))
    if kind == 1:
        return b"x" * rng.randrange(200, 3000)  # no delimiter
    if kind == 2:
        return json.dumps(rng.choice([{"Hello": rng.randrange(-5, 70000)}, {"Accept": "nope"},
                                      {"Authenticate": 1, "token": None, "role": "data"},
                                      ["Hello"], "Heartbeat", {"Hello": "5"}, 3.5, None])).encode() + b"\0"
    if kind == 3:
        return b'"' + b"y" * rng.randrange(250, 400) + b'"\0'
    if kind == 4:
        return b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n" + b"z" * 100
    return b"\0" * rng.randrange(1, 50)


def test_relay_survives_random_input_on_every_role(tmp, relay, env, web):
    rng = random.Random(20261215)
    names = [f"0.{DOMAIN}", f"{rng.randrange(20000, 60000)}.{DOMAIN}", DOMAIN, "other.example",
             f"x.{DOMAIN}"]
    token = relay_token(relay)
    for i in range(150):
        role = i % 8
        try:
            if role == 0:  # not TLS at all
                with socket.create_connection(("127.0.0.1", relay.port), timeout=5) as s:
                    s.sendall(random_payload(rng))
                continue
            if role < 6:
                conn = tls_connect(relay, names[role - 1])
            elif role == 6:
                conn = authenticated(relay, "ctrl", token)
            else:
                conn = authenticated(relay, "data", token, rng.randrange(0, 70000))
            conn.settimeout(2)
            for _ in range(rng.randrange(1, 4)):
                conn.sendall(random_payload(rng))
            try:
                conn.recv(4096)
            except (socket.timeout, ssl.SSLError, OSError):
                pass
            conn.close()
        except (ssl.SSLError, OSError):
            pass  # the relay may drop us at any point; it must not fall over
        assert relay.proc.poll() is None, f"relay ended at iteration {i}"
    # Still fully working: a tunnel opens and serves.
    tunnel = Tunnel(tmp, env, web)
    try:
        assert curl(tunnel.link + "hello.txt", relay.ca).stdout == b"hello through the tunnel\n"
    finally:
        assert tunnel.close() == 0


def test_relay_refuses_bad_data_connections(tmp, relay, env, web):
    tunnel = Tunnel(tmp, env, web)
    try:
        port = int(tunnel.link.split("//")[1].split(".")[0])
        token = relay_token(relay)  # a valid token, but not the tunnel's own
        conn = authenticated(relay, "data", token, port)
        buf = b""
        while b"\0" not in buf:
            chunk = conn.recv(4096)
            if not chunk:
                break
            buf += chunk
        assert json.loads(buf.split(b"\0")[0]) == {"Error": "Authentication failed"}
        conn.close()
        assert curl(tunnel.link + "hello.txt", relay.ca).stdout == b"hello through the tunnel\n"
    finally:
        assert tunnel.close() == 0
    assert f"Refused data connection for port {port}: authentication failed" in relay.log_text()


# ---- ports, limits and time-outs of the relay ----------------------------------------------

def recv_frame(conn):
    buf = b""
    while b"\0" not in buf:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        buf += chunk
    return json.loads(buf.split(b"\0")[0])


def open_tunnel(relay, token, port=0):
    """A control connection asking for `port`: (connection, reply)."""
    conn = authenticated(relay, "ctrl", token)
    conn.sendall(json.dumps({"Hello": port}).encode() + b"\0")
    conn.settimeout(30)
    reply = recv_frame(conn)
    while reply == "Heartbeat":
        reply = recv_frame(conn)
    return conn, reply


def wait_for_log(read_log, text, timeout=60):
    deadline = time.monotonic() + timeout
    while text not in read_log():
        assert time.monotonic() < deadline, f"no '{text}' in the log"
        time.sleep(0.05)


@pytest.mark.parametrize("running", [True, False], ids=["running", "released"])
def test_a_port_is_never_handed_to_a_stranger(tmp, relay, running):
    owner = relay_token(relay)
    conn, reply = open_tunnel(relay, owner)
    port = reply["Hello"]
    if not running:
        conn.close()
        wait_for_log(relay.log_text, f"Tunnel on port {port} closed")
    stranger_conn, stranger_reply = open_tunnel(relay, relay_token(relay), port)
    try:
        assert stranger_reply != {"Hello": port}
        assert "Hello" in stranger_reply or "Error" in stranger_reply, stranger_reply
    finally:
        stranger_conn.close()
    if not running:
        # Its own token takes it back within the grace period.
        again, again_reply = open_tunnel(relay, owner, port)
        assert again_reply == {"Hello": port}
        again.close()
    else:
        conn.close()


@pytest.mark.parametrize("option,same_token,error", [
    ("--max-tunnels-per-token", True, "Too many tunnels for this token"),
    ("--max-tunnels-per-address", False, "Too many tunnels from this address"),
])
def test_tunnel_limits(tmp, option, same_token, error):
    relay = Relay(tmp, [option, "3"])
    conns = []
    try:
        token = relay_token(relay)
        ports = []
        for i in range(3):
            conn, reply = open_tunnel(relay, token if same_token else relay_token(relay))
            conns.append(conn)
            assert "Hello" in reply, (i, reply)
            ports.append(reply["Hello"])
        conn, reply = open_tunnel(relay, token if same_token else relay_token(relay))
        conns.append(conn)
        assert reply == {"Error": error}
        # A released port still counts: its link may be in use for the grace period.
        conns[0].close()
        wait_for_log(relay.log_text, f"Tunnel on port {ports[0]} closed")
        conn, reply = open_tunnel(relay, token if same_token else relay_token(relay))
        conns.append(conn)
        assert reply == {"Error": error}
    finally:
        for conn in conns:
            conn.close()
        relay.close()


def test_connections_per_address_are_limited(tmp):
    relay = Relay(tmp, ["--max-connections-per-address", "5", "--handshake-timeout-ms", "60000"])
    held = []
    try:
        for _ in range(5):
            held.append(socket.create_connection(("127.0.0.1", relay.port), timeout=30))
        # Once the relay has taken in the first five, the sixth is closed at once.
        extra = socket.create_connection(("127.0.0.1", relay.port), timeout=30)
        assert extra.recv(1) == b""
        extra.close()
        for s in held:
            s.close()
        held = []
        deadline = time.monotonic() + 60
        while True:  # the slots come back once the relay has seen the closes
            result = curl(f"https://{DOMAIN}:{relay.port}/", relay.ca, "-w", "%{http_code}")
            if result.stdout.endswith(b"200"):
                break
            assert time.monotonic() < deadline, result
            time.sleep(0.05)
    finally:
        for s in held:
            s.close()
        relay.close()


def visitor_socket(relay, port, rcvbuf=4096):
    raw = socket.socket()
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    raw.settimeout(30)
    raw.connect(("127.0.0.1", relay.port))
    ctx = ssl.create_default_context(cafile=str(relay.ca))
    return ctx.wrap_socket(raw, server_hostname=f"{port}.{DOMAIN}")


@pytest.mark.parametrize("option,request_bytes,log_line", [
    # Asks for a large file and never reads the answer.
    ("--send-timeout-ms", b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n",
     "sending to the visitor made no progress for 1000 ms"),
    # Sends half a request and nothing more.
    ("--idle-timeout-ms", b"GET /hello.txt HTTP/1.1\r\n", "idle for 1000 ms"),
])
def test_a_stuck_visitor_is_dropped_and_the_share_serves_on(tmp, webroot, web, option,
                                                            request_bytes, log_line):
    with open(webroot / "big.bin", "wb") as f:
        f.write(os.urandom(1 << 20) * 64)
    relay = Relay(tmp, [option, "1000"])
    tunnel = Tunnel(tmp, tunnel_env(tmp, relay.port, relay.ca), web)
    try:
        port = int(tunnel.link.split("//")[1].split(".")[0])
        stuck = visitor_socket(relay, port)
        stuck.sendall(request_bytes)
        wait_for_log(relay.log_text, log_line)
        assert curl(tunnel.link + "hello.txt", relay.ca).stdout == b"hello through the tunnel\n"
        stuck.close()
    finally:
        assert tunnel.close() == 0
        relay.close()


def test_a_local_server_that_stops_reading_is_given_up_on(tmp, relay, env):
    # The local service takes the connection and never reads: the tunnel client's write to it
    # stalls, and its send time-out ends that visitor instead of holding it forever.
    server = socket.create_server(("127.0.0.1", 0))
    accepted = []
    import threading
    threading.Thread(target=lambda: accepted.append(server.accept()), daemon=True).start()
    tunnel = Tunnel(tmp, env, server.getsockname()[1], ["--send-timeout-ms", "1000"])
    body = tmp / "body.bin"
    body.write_bytes(os.urandom(1 << 20) * 32)
    try:
        uploader = subprocess.Popen(["curl", "-sS", "--noproxy", "*", "--cacert", str(relay.ca),
                                     "--data-binary", f"@{body}", tunnel.link],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_log(tunnel.log_text, "local write ended: Connection timed out")
        uploader.wait(timeout=60)
    finally:
        assert tunnel.close() == 0
        server.close()


def test_running_out_of_descriptors_does_not_end_the_share(tmp, web, webroot):
    # The tunnel client may open only a few connections at a time: visitors beyond that wait
    # for descriptors instead of being dropped, and the share keeps serving.
    import resource
    linked = subprocess.run(["ldd", str(BIN / "tunnel_main")], capture_output=True, text=True)
    if "libubsan" in linked.stdout:
        # The sanitizer's type check needs a descriptor of its own and aborts without one.
        pytest.skip("needs a build without the undefined-behaviour sanitizer")
    for i in range(40):
        (webroot / f"f{i}.txt").write_bytes(f"file {i}\n".encode() * 100)
    relay = Relay(tmp, ["--visitor-timeout-ms", "120000"])
    env = tunnel_env(tmp, relay.port, relay.ca)

    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (32, 32))

    tunnel = Tunnel(tmp, env, web, preexec_fn=few_descriptors)
    try:
        args = ["--parallel", "--parallel-max", "40"]
        for i in range(40):
            args += ["-o", str(tmp / f"got{i}.txt"), tunnel.link + f"f{i}.txt"]
        result = subprocess.run(["curl", "-sS", "--noproxy", "*", "--cacert", str(relay.ca),
                                 *args], capture_output=True, timeout=300)
        assert result.returncode == 0, result.stderr
        for i in range(40):
            assert (tmp / f"got{i}.txt").read_bytes() == f"file {i}\n".encode() * 100
        assert curl(tunnel.link + "hello.txt", relay.ca).stdout == b"hello through the tunnel\n"
    finally:
        assert tunnel.close() == 0
        relay.close()
    assert "waiting for connections to end" in tunnel.log_text()
