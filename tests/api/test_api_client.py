"""The API add-on's handlers against loopback servers written in Python: signatures and body
hashes are checked by an independent implementation (python3-cryptography and hashlib's
blake2b), and the upload transport's retry budget, TLS pinning and stall detection are watched
from the server side."""

import base64
import datetime
import hashlib
import ipaddress
import json
import os
import signal
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

TOOL = Path(os.environ.get("QBM_BIN_DIR", "build/test/bin")) / "qbm-api-client"
# Bound on any one wait, so a hang fails the test instead of the suite.
LIMIT_S = 120


def run_tool(command, env=None):
    full_env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    full_env.update(env or {})
    result = subprocess.run([str(TOOL), json.dumps(command)], capture_output=True, text=True,
                            timeout=LIMIT_S, env=full_env)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def blake2b_of_body(text: bytes) -> str:
    if len(text) > 256:
        text = text[:128] + text[-128:]
    return hashlib.blake2b(text).hexdigest()


class Server:
    """A loopback HTTP server whose routes are functions of the recorded request."""

    def __init__(self, routes, tls_context=None):
        self.routes = routes
        self.requests = []
        self.lock = threading.Lock()
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                request = {"method": self.command, "path": self.path,
                           "headers": self.headers, "body": body,
                           "tls": self.connection.version() if tls_context else None}
                with outer.lock:
                    outer.requests.append(request)
                route = outer.routes[urllib.parse.urlsplit(self.path).path]
                answer = route(request)
                if answer is None:  # cut the connection without a reply
                    self.close_connection = True
                    self.connection.close()
                    return
                status, payload, headers = (answer + ({},))[:3]
                data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
                self.send_response(status)
                headers.setdefault("Content-Type", "application/json")
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_PUT = _serve

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        if tls_context:
            self.httpd.socket = tls_context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.scheme = "https" if tls_context else "http"
        self.base = f"{self.scheme}://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def serve():
    servers = []

    def start(routes, tls_context=None):
        servers.append(Server(routes, tls_context))
        return servers[-1]

    yield start
    for server in servers:
        server.close()


@pytest.fixture(scope="module")
def device():
    key = ec.generate_private_key(ec.SECP384R1())
    private = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption())
    return key.public_key(), {"sessionToken": "v3.public.session", "deviceId": "0f" * 16,
                              "privateKey": base64.b64encode(private).decode(),
                              "serverTime": 1700000000}


def verify_signature(public_key, request):
    """What the service does: recompute the signed message from the received request."""
    path = urllib.parse.urlsplit(request["path"]).path
    body = request["body"]
    if request["method"] == "GET":
        text = b""
    elif request["method"] == "POST" and body:
        # A JSON body is verified in its compact form, member order as received.
        text = json.dumps(json.loads(body), separators=(",", ":")).encode()
    else:
        text = body
    message = "{} {}\n{}\n{}".format(request["method"], path, request["headers"]["X-QBM-Timestamp"],
                                     blake2b_of_body(text))
    signature = base64.b64decode(request["headers"]["X-QBM-Signature"], validate=True)
    public_key.verify(signature, message.encode(), ec.ECDSA(hashes.SHA256()))


# --- known answers ------------------------------------------------------------------------------

KNOWN_BODY_HASHES = {
    "": "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
        "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce",
    '{"b":1,"a":"x"}': "c44397f5d4050b72683ce1270547722d6658509008ccd03651e2f3e922dc6f7c"
                       "622ee697f807c4b74f335d386bd25d90a48d494ea215044d9f7ec3e10be57511",
}


def test_body_hash_matches_hashlib_blake2b():
    letters = "".join(chr(97 + i % 26) for i in range(300))
    bodies = ["", '{"b":1,"a":"x"}', letters[:256], letters[:257], "Fötter 😀" * 40]
    hashes_ = run_tool({"mode": "hash", "bodies": bodies})["hashes"]
    for body, digest in zip(bodies, hashes_):
        assert digest == blake2b_of_body(body.encode()), body[:20]
        if body in KNOWN_BODY_HASHES:
            assert digest == KNOWN_BODY_HASHES[body]
    # 257 bytes are represented by their first and last 128 bytes, not hashed whole.
    assert hashes_[3] != hashlib.blake2b(letters[:257].encode()).hexdigest()


def test_known_answer_signature_verifies_with_cryptography(device):
    public_key, credentials = device
    command = {"mode": "sign", "method": "post", "endpoint": "/upload", "ns": "api",
               "json": {"b": 1, "a": "x"}, "timestamp": 1700000123, "device": credentials}
    out = run_tool(command)
    assert out["bodyText"] == '{"b":1,"a":"x"}'
    headers = out["headers"]
    assert headers["Authorization"] == "Bearer v3.public.session"
    assert headers["X-QBM-Timestamp"] == "1700000123"
    assert headers["Content-Type"] == "application/json"
    message = ("POST /api/upload\n1700000123\n" + KNOWN_BODY_HASHES['{"b":1,"a":"x"}']).encode()
    signature = base64.b64decode(headers["X-QBM-Signature"], validate=True)
    public_key.verify(signature, message, ec.ECDSA(hashes.SHA256()))
    # DER-encoded, standard Base64 with its padding.
    assert signature[0] == 0x30 and len(headers["X-QBM-Signature"]) % 4 == 0


# --- signed requests ----------------------------------------------------------------------------

@pytest.mark.parametrize("method,extra", [
    ("get", {"params": {"uid": "a", "flag": True}}),
    ("post", {"json": {"b": 1, "a": "x", "name": "Fötter 😀"}}),
    ("post", {"json": {"blob": "y" * 600, "z": [1, 2]}}),
    ("put", {"data": "plain text body"}),
])
def test_signed_requests_verify_at_the_server(serve, device, method, extra):
    public_key, credentials = device
    server = serve({"/api/upload": lambda r: (200, {"success": True})})
    before = int(time.time())
    out = run_tool({"handler": "device", "baseUrl": server.base, "method": method,
                    "endpoint": "upload", "device": credentials, **extra})
    assert out["ok"], out
    assert out["reply"] == {"success": True}
    [request] = server.requests
    assert request["method"] == method.upper()
    assert request["headers"]["Authorization"] == "Bearer v3.public.session"
    assert before - 1 <= int(request["headers"]["X-QBM-Timestamp"]) <= int(time.time()) + 1
    verify_signature(public_key, request)
    if "json" in extra:
        assert request["body"] == json.dumps(extra["json"], separators=(",", ":")).encode()
    if "params" in extra:
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(request["path"]).query)
        assert query == {"uid": ["a"], "flag": ["True"]}


def test_signed_plain_http_to_loopback_bypasses_the_proxy(serve, device):
    server = serve({"/api/user/x": lambda r: (200, {"success": True})})
    # A proxy that nobody answers: a request that used it would fail to connect.
    dead_proxy = {"HTTP_PROXY": "http://127.0.0.1:9", "NO_PROXY": ""}
    out = run_tool({"handler": "device", "baseUrl": server.base, "endpoint": "user/x",
                    "device": device[1]}, dead_proxy)
    assert out["ok"], out
    out = run_tool({"baseUrl": server.base, "endpoint": "user/x"}, dead_proxy)
    assert out["error"] == "ConnectionError", out
    assert len(server.requests) == 1


@pytest.mark.parametrize("status,body,error,message", [
    (401, {"message": "expired"}, "UnauthenticatedError", "expired"),
    (400, {"detail": "bad"}, "UnauthenticatedError", "Request failed"),
    (401, b"<html>no</html>", "UnauthenticatedError", "HTTP 401 error"),
    (403, {"message": "forbidden"}, "UnauthorizedError", "forbidden"),
    (500, {"message": "boom"}, "HttpStatusError", None),
])
def test_signed_request_errors_are_mapped(serve, device, status, body, error, message):
    headers = {"Content-Type": "text/html"} if isinstance(body, bytes) else {}
    server = serve({"/api/user/x": lambda r: (status, body, dict(headers))})
    out = run_tool({"handler": "device", "baseUrl": server.base, "endpoint": "user/x",
                    "device": device[1]})
    assert not out["ok"] and out["error"] == error, out
    assert out["status"] == status
    if message is not None:
        assert out["message"] == message
        assert out["response"] == (None if isinstance(body, bytes) else body)


# --- plain requests -----------------------------------------------------------------------------

def test_plain_handler_methods_bodies_and_errors(serve):
    server = serve({
        "/version": lambda r: (200, {"version": "3.7.5"}),
        "/api/form": lambda r: (200, {"got": r["body"].decode()}),
        "/api/html": lambda r: (200, b"<html></html>", {"Content-Type": "text/html"}),
        "/api/denied": lambda r: (401, {"message": "no"}),
    })
    out = run_tool({"baseUrl": server.base, "endpoint": "version?format=json", "ns": "",
                    "params": {"n": 5}})
    assert out["reply"] == {"version": "3.7.5"}
    assert server.requests[-1]["path"] == "/version?format=json&n=5"
    assert "Authorization" not in server.requests[-1]["headers"]

    out = run_tool({"baseUrl": server.base, "method": "post", "endpoint": "form",
                    "form": {"email": "a b@c.d"}})
    assert out["reply"] == {"got": "email=a+b%40c.d"}
    assert server.requests[-1]["headers"]["Content-Type"] == "application/x-www-form-urlencoded"

    out = run_tool({"baseUrl": server.base, "endpoint": "html"})
    assert out["error"] == "ServerReturnError"
    # The plain handler passes the status error through; only the device handler maps it.
    out = run_tool({"baseUrl": server.base, "endpoint": "denied"})
    assert (out["error"], out["status"]) == ("HttpStatusError", 401)


def login_page(token):
    field = f'<input name="csrfmiddlewaretoken" value="{token}">' if token else "<form></form>"
    return f"<html><body><form>{field}</form></body></html>".encode()


@pytest.mark.parametrize("token", ["Tok3n-value", None])
def test_csrf_post_carries_token_cookie_and_referer(serve, token):
    def login(request):
        if request["method"] == "GET":
            return 200, login_page(token), {"Content-Type": "text/html",
                                            "Set-Cookie": "csrftoken=jar-cookie; Path=/"}
        return 200, {"success": True}

    server = serve({"/user/login": login})
    out = run_tool({"baseUrl": server.base, "method": "post", "endpoint": "/user/login", "ns": "",
                    "form": {"email": "me@example.test"}, "csrf": True})
    assert out["reply"] == {"success": True}, out
    get, post = server.requests
    assert get["method"] == "GET" and post["method"] == "POST"
    form = urllib.parse.parse_qs(post["body"].decode())
    assert form["email"] == ["me@example.test"]
    if token:
        assert form["csrfmiddlewaretoken"] == [token]
        assert post["headers"]["Referer"] == server.base + "/user/login"
        assert "csrftoken=jar-cookie" in post["headers"].get("Cookie", "")
    else:
        # Sent once, without the token and outside the session.
        assert "csrfmiddlewaretoken" not in form
        assert post["headers"].get("Cookie") is None
        assert post["headers"].get("Referer") is None


# --- upload transport ---------------------------------------------------------------------------

def test_upload_handler_endpoints(serve):
    server = serve({"/upload": lambda r: (200, {"success": True, "at": "relative"}),
                    "/store/chunk-1": lambda r: (200, {"success": True, "at": "absolute"}),
                    "/page": lambda r: (200, b"<html>busy</html>", {"Content-Type": "text/html"})})
    out = run_tool({"handler": "upload", "baseUrl": server.base, "method": "put",
                    "endpoint": "upload", "ns": "", "data": "chunk"})
    assert out["reply"]["at"] == "relative"
    out = run_tool({"handler": "upload", "baseUrl": "https://unused.localhost:1", "method": "put",
                    "endpoint": server.base + "/store/chunk-1", "ns": "", "data": "chunk"})
    assert out["reply"]["at"] == "absolute"
    assert [r["path"] for r in server.requests] == ["/upload", "/store/chunk-1"]
    # A 200 page that is not JSON is a parse error (a failed chunk attempt for the pipeline).
    out = run_tool({"handler": "upload", "baseUrl": server.base, "method": "put",
                    "endpoint": "page", "ns": "", "data": "chunk"})
    assert out["error"] == "ServerReturnError"


@pytest.mark.parametrize("method,failures,env,attempts,outcome", [
    # A reply that cannot be read is sent once more for the methods that carry chunks ...
    ("put", 1, {}, 2, "ok"),
    ("post", 1, {}, 2, "ok"),
    # ... once only ...
    ("put", 2, {}, 2, "ConnectionError"),
    # ... never for GET, and never with the switch off.
    ("get", 1, {}, 1, "ConnectionError"),
    ("put", 1, {"UPLOAD_STALL_RESILIENT_TRANSPORT": "False"}, 1, "ConnectionError"),
    # A status is an answer, not a reason to retry.
    ("put", 0, {}, 1, "HttpStatusError"),
])
def test_upload_retry_budget(serve, method, failures, env, attempts, outcome):
    def chunk(request):
        with server.lock:
            seen = len(server.requests)
        if seen <= failures:
            return None
        return (503, {"message": "busy"}) if outcome == "HttpStatusError" else (200, {"success": True})

    server = serve({"/chunk": chunk})
    out = run_tool({"handler": "upload", "baseUrl": server.base, "method": method,
                    "endpoint": "chunk", "ns": "", "data": "bytes"}, env)
    assert len(server.requests) == attempts
    assert (out["ok"] if outcome == "ok" else out["error"] == outcome), out


def make_certificate(tmp_path):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(hours=1))
            .add_extension(x509.SubjectAlternativeName(
                [x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    cert_path, key_path = tmp_path / "cert.pem", tmp_path / "key.pem"
    cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                           serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return cert_path, key_path


def test_upload_transport_pins_tls_1_2(serve, tmp_path):
    cert, key = make_certificate(tmp_path)

    def context(minimum, maximum):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        ctx.minimum_version, ctx.maximum_version = minimum, maximum
        return ctx

    env = {"SSL_CERT_FILE": str(cert)}
    route = {"/upload": lambda r: (200, {"success": True})}
    tls12 = serve(route, context(ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_2))
    out = run_tool({"handler": "upload", "baseUrl": tls12.base, "method": "put",
                    "endpoint": "upload", "ns": "", "data": "x"}, env)
    assert out["ok"], out
    assert tls12.requests[0]["tls"] == "TLSv1.2"

    tls13 = serve(route, context(ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_3))
    out = run_tool({"handler": "upload", "baseUrl": tls13.base, "method": "put",
                    "endpoint": "upload", "ns": "", "data": "x"}, env)
    assert out["error"] == "ConnectionError", out
    # The plain handler keeps the client's default TLS range.
    out = run_tool({"baseUrl": tls13.base, "method": "put", "endpoint": "upload", "ns": "",
                    "data": "x"}, env)
    assert out["ok"], out


# A service that reads a chunk slowly and says so once it has begun; it is then stopped by PID.
SLOW_READER = r"""
import socket, sys, time
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
listener.bind(("127.0.0.1", 0))
listener.listen(8)
print(listener.getsockname()[1], flush=True)
while True:
    conn, _ = listener.accept()
    conn.recv(65536)
    print("receiving", flush=True)
    while conn.recv(65536):
        time.sleep(0.05)
"""


@pytest.mark.parametrize("handler,read_timeout_s,bound", [
    # The stall-resilient transport drops the connection after its (lowered) floor ...
    ("upload", 600, (2, 60)),
    # ... where a plain client would wait for its read time-out.
    ("default", 8, (8, 60)),
])
def test_stopped_service_fails_the_chunk_after_the_stall_floor(handler, read_timeout_s, bound):
    service = subprocess.Popen([sys.executable, "-c", SLOW_READER], stdout=subprocess.PIPE,
                               text=True)
    tool = None
    try:
        port = int(service.stdout.readline())
        command = {"handler": handler, "baseUrl": f"http://127.0.0.1:{port}", "method": "put",
                   "endpoint": "upload", "ns": "", "dataSize": 32 * 2**20,
                   "readTimeoutMs": read_timeout_s * 1000}
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        env["UPLOAD_DEFAULT_MIN_STALL_TIMEOUT_SECONDS"] = "2"
        tool = subprocess.Popen([str(TOOL), json.dumps(command)], stdout=subprocess.PIPE,
                                text=True, env=env)
        assert service.stdout.readline().strip() == "receiving"
        os.kill(service.pid, signal.SIGSTOP)
        out = json.loads(tool.communicate(timeout=LIMIT_S)[0])
        assert out["error"] == "ConnectionError", out
        low, high = bound
        assert low * 1000 <= out["elapsedMs"] < high * 1000, out
    finally:
        if tool is not None and tool.poll() is None:
            tool.kill()
            tool.wait()
        service.kill()
        service.wait()


def test_qbm_version_shows_the_api_addon_loaded(tmp_path):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("QBM_", "DISABLE_ADDONS", "RAISE_EXCEPTION", "FILESHARE_TEST",
                                "TUNNEL_TOKEN_SERVER_URL"))}
    env.update(HOME=str(tmp_path), QBM_STORAGE_LOCATION=str(tmp_path),
               DISABLE_ADDONS="Features,Upload,Tunnels,GUI", FILESHARE_TEST="True",
               ASAN_OPTIONS="detect_leaks=0")
    result = subprocess.run([str(TOOL.parent / "qbm"), "--version"], cwd=tmp_path, env=env,
                            capture_output=True, text=True, timeout=LIMIT_S)
    assert result.returncode == 0, result
    lines = result.stdout.splitlines()
    addons = lines[lines.index("Enabled addons:") + 1:]
    assert addons[0].split() == ["API", "[OK]", "Loaded"], result.stdout
