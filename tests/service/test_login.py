"""The service's login side against a real qbm-relay --data over TLS: the console login (CSRF
form posts, the code from the outbox, the polls), the browser login's form steps, device binding
and a signed request with the new session, re-authorisation across a key rotation, and the
refusals. The device is played with python3-cryptography; tokens are checked with npm's paseto."""
import base64
import hashlib
import json
import os
import pathlib
import re
import socketserver
import sqlite3
import subprocess
import threading
import time

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from test_service import BIN, Relay, api_client, curl, free_port, sign

HERE = pathlib.Path(__file__).resolve().parent
PASETO_DIR = HERE / "paseto"
ECIES_INFO = b"qbm-ecies-aes256"
VERSION = "3.7.5"


# ---- the device, played with python3-cryptography ------------------------------------------------

def spki(public_key):
    return base64.b64encode(public_key.public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)).decode()


def load_spki(text):
    return serialization.load_der_public_key(base64.b64decode(text))


def der_sign(key, message):
    return base64.b64encode(key.sign(message.encode(), ec.ECDSA(hashes.SHA256()))).decode()


def ecies_seal(recipient_spki, text):
    ephemeral = ec.generate_private_key(ec.SECP384R1())
    secret = ephemeral.exchange(ec.ECDH(), load_spki(recipient_spki))
    key = HKDF(hashes.SHA256(), 32, None, ECIES_INFO).derive(secret)
    nonce = os.urandom(12)
    der = base64.b64decode(spki(ephemeral.public_key()))
    return base64.b64encode(der + nonce + AESGCM(key).encrypt(nonce, text.encode(), None)).decode()


def voucher_holds(endorsement_spki, token, server_key, voucher):
    digest = hashlib.sha256((token + server_key).encode()).digest()
    try:
        load_spki(endorsement_spki).verify(base64.b64decode(voucher), digest,
                                           ec.ECDSA(hashes.SHA256()))
        return True
    except Exception:
        return False


def paseto_claims(token, server_key):
    """Claims of `token` as npm's paseto verifies it with `server_key`; None when it refuses."""
    out = subprocess.run(["node", str(PASETO_DIR / "check_token.mjs"), token, server_key],
                         capture_output=True, text=True, timeout=120, cwd=PASETO_DIR)
    return json.loads(out.stdout) if out.returncode == 0 else None


def public_of_pem(path):
    key = serialization.load_pem_private_key(path.read_bytes(), None)
    return spki(key.public_key())


class Device:
    def __init__(self):
        self.key = ec.generate_private_key(ec.SECP384R1())
        self.public = spki(self.key.public_key())
        self.id = os.urandom(16).hex()


# ---- HTTP: a cookie session over curl (curl resolves *.localhost to loopback itself) -------------

class Session:
    def __init__(self, relay, tmp, name):
        self.relay = relay
        self.jar = tmp / f"cookies-{name}"

    def request(self, path, *extra, html=False):
        out = subprocess.run(
            ["curl", "-sS", "--noproxy", "*", "--cacert", str(self.relay.ca), "-b", str(self.jar),
             "-c", str(self.jar), "-w", "\n%{http_code}", *(["-H", "Accept: text/html"] if html
                                                            else []), *extra,
             self.relay.base + path], capture_output=True, text=True, timeout=300)
        assert out.returncode == 0, out.stderr
        body, _, status = out.stdout.rpartition("\n")
        return int(status), body

    def page_token(self, path):
        status, body = self.request(path, html=True)
        assert status == 200, body
        return re.search(r'name="csrfmiddlewaretoken" value="(.+?)"', body).group(1)

    def form_post(self, path, fields, token=None, referer=True, html=False):
        """The program's CSRF post: GET the page, then POST with its token in the same session."""
        token = self.page_token(path) if token is None else token
        args = ["-X", "POST"]
        for name, value in {**fields, **({"csrfmiddlewaretoken": token} if token else {})}.items():
            args += ["--data-urlencode", f"{name}={value}"]
        if referer:
            args += ["-H", f"Referer: {self.relay.base}{path.split('?')[0]}"]
        status, body = self.request(path.split("?")[0], *args, html=html)
        return status, (body if html else json.loads(body))


def outbox(relay):
    path = relay.data / "outbox.jsonl"
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def last_code(relay, email):
    return [m for m in outbox(relay) if m["to"] == email.lower()][-1]["code"]


def poll(relay, device, **params):
    query = "&".join(f"{k}={v}" for k, v in {"deviceId": device.id, "clientVersion": VERSION,
                                             **params}.items())
    return curl(relay, "/user/authentication?" + query)


def bind(relay, device, token, signer=None):
    claims = json.loads(base64.urlsafe_b64decode(
        token.split(".")[2] + "=" * (-len(token.split(".")[2]) % 4))[:-96])
    body = {"deviceId": device.id, "clientPublicKey": device.public,
            "signature": der_sign(signer or device.key,
                                  f"{claims['nonce']}{device.id}{claims['serialNumber']}"),
            "serialNumber": claims["serialNumber"]}
    return curl(relay, "/api/device/login", "-X", "POST", "-H", f"Authorization: Bearer {token}",
                "-H", "Content-Type: application/json", "--data-binary", json.dumps(body))


def signed_session_check(relay, token, device):
    ts, sig = sign(device.key, "GET", "/api/session")
    return curl(relay, "/api/session", "-H", f"Authorization: Bearer {token}",
                "-H", f"X-QBM-Timestamp: {ts}", "-H", f"X-QBM-Signature: {sig}")


def rows(relay, sql):
    with sqlite3.connect(relay.data / "service.db") as db:
        return db.execute(sql).fetchall()


def cli_login(relay, tmp, email, device):
    """user/login, the code from the outbox, user/login/otp, the poll: the poll's reply."""
    web = Session(relay, tmp, email)
    status, reply = web.form_post("/user/login", {"email": email, "source": "cli"})
    assert status == 200 and set(reply) == {"token"}, reply
    query_token = reply["token"]
    assert poll(relay, device, token=query_token, email=email) == (200, {"status": "pending"})
    status, reply = web.form_post("/user/login/otp", {"otp": last_code(relay, email),
                                                       "email": email})
    assert (status, reply) == (200, {"success": True, "message": "OTP verified"})
    status, result = poll(relay, device, token=query_token, email=email)
    assert status == 200, result
    # Handed out once: the query token is spent.
    assert poll(relay, device, token=query_token, email=email)[0] == 404
    return result


@pytest.fixture
def tmp(tmp_path):
    return tmp_path


@pytest.fixture
def service(tmp):
    relay = Relay(tmp, tmp / "data", tmp / "ca")
    yield relay
    relay.close()


# ---- console login -------------------------------------------------------------------------------

def test_console_login_binding_and_a_signed_request(tmp, service):
    device = Device()
    email = "Ada@Example.test"
    result = cli_login(service, tmp, email, device)
    assert set(result) == {"token", "serverPublicKey", "voucher"}
    server_key = public_of_pem(service.data / "signing-key.pem")
    endorsement = public_of_pem(service.data / "endorsement-key.pem")
    assert result["serverPublicKey"] == server_key == curl(service, "/api/server/key")[1][
        "serverPublicKey"]
    assert voucher_holds(endorsement, result["token"], server_key, result["voucher"])
    assert not voucher_holds(endorsement, result["token"] + "x", server_key, result["voucher"])

    claims = paseto_claims(result["token"], server_key)
    assert claims is not None
    assert claims["email"] == "ada@example.test" and claims["deviceId"] == device.id
    assert re.fullmatch(r"[0-9a-f]{32}", claims["serialNumber"]) and claims["nonce"]
    other = spki(ec.generate_private_key(ec.SECP384R1()).public_key())
    assert paseto_claims(result["token"], other) is None

    # The mail: one JSON line with the code; the relay's log names the file, not the code.
    mail = outbox(service)[-1]
    assert set(mail) == {"time", "to", "subject", "code"} and mail["to"] == "ada@example.test"
    assert re.fullmatch(r"\d{6}", mail["code"])
    assert "outbox.jsonl" in service.log_text() and mail["code"] not in service.log_text()
    assert (service.data / "outbox.jsonl").stat().st_mode & 0o777 == 0o600

    status, bound = bind(service, device, result["token"])
    assert status == 200 and set(bound) == {"success", "token", "serverTime"}, bound
    assert abs(bound["serverTime"] - time.time()) < 300
    assert paseto_claims(bound["token"], server_key)["serialNumber"] == claims["serialNumber"]
    assert rows(service, f"SELECT serial_number, public_key FROM devices "
                         f"WHERE device_id = '{device.id}'") == [(claims["serialNumber"],
                                                                  device.public)]
    # The binding ticket works once; the session token then signs requests.
    assert bind(service, device, result["token"])[0] == 401
    assert signed_session_check(service, bound["token"], device) == (
        200, {"success": True, "serialNumber": claims["serialNumber"], "deviceId": device.id})
    # The ticket itself never signs requests.
    assert signed_session_check(service, result["token"], device)[0] == 401

    # The account exists now; a second login of the same address keeps its serial number.
    assert curl(service, f"/api/user/{claims['serialNumber']}")[1] == {
        "result": True, "user": "ada", "email": "ada@example.test"}
    again = cli_login(service, tmp, "ada@example.test", Device())
    assert paseto_claims(again["token"], server_key)["serialNumber"] == claims["serialNumber"]


def test_the_programs_client_logs_in_with_its_csrf_posts(tmp, service):
    """The program's own API client (libcurl's cookie engine) does the form posts: the page's
    __Host- cookie goes along and the answers are JSON."""
    def csrf_post(endpoint, form):
        got = api_client(service, {"handler": "default", "method": "post", "endpoint": endpoint,
                                   "ns": "", "form": form, "csrf": True})
        assert got["ok"], got
        return got["reply"]

    device = Device()
    reply = csrf_post("user/login", {"email": "jo@example.test", "source": "cli"})
    assert set(reply) == {"token"}
    code = last_code(service, "jo@example.test")
    assert csrf_post("user/login/otp", {"otp": "x" + code[1:], "email": "jo@example.test"}) == {
        "success": False, "message": "Invalid OTP code"}
    assert csrf_post("user/login/otp", {"otp": code, "email": "jo@example.test"}) == {
        "success": True, "message": "OTP verified"}
    status, result = poll(service, device, token=reply["token"], email="jo@example.test")
    assert status == 200 and "voucher" in result
    # Without the CSRF step the same post is refused.
    got = api_client(service, {"handler": "default", "method": "post", "endpoint": "user/login",
                               "ns": "", "form": {"email": "jo@example.test"}})
    assert not got["ok"] and got["status"] == 403, got


# ---- browser login (the page's forms, as a browser posts them) --------------------------------

def test_browser_login_pages(tmp, service):
    device = Device()
    session_id = os.urandom(16).hex()
    browser = Session(service, tmp, "browser")
    page = f"/device/register?deviceId={device.id}&session={session_id}"
    assert poll(service, device, session=session_id) == (200, {"status": "pending"})

    token = browser.page_token(page)
    status, html = browser.form_post(page, {"deviceId": device.id, "session": session_id,
                                            "email": "bea@example.test"}, token=token, html=True)
    assert status == 200 and 'name="otp"' in html, html
    assert poll(service, device, session=session_id) == (200, {"status": "pending"})
    code = last_code(service, "bea@example.test")
    wrong_code = f"{(int(code) + 1) % 1000000:06d}"
    status, html = browser.form_post(page, {"deviceId": device.id, "session": session_id,
                                            "email": "bea@example.test", "otp": wrong_code},
                                     token=token, html=True)
    assert status == 200 and "Invalid OTP code" in html
    status, html = browser.form_post(page, {"deviceId": device.id, "session": session_id,
                                            "email": "bea@example.test", "otp": code},
                                     token=token, html=True)
    assert status == 200 and "Device signed in" in html

    # Another device id with the same session learns nothing.
    assert poll(service, Device(), session=session_id)[0] == 404
    status, first = poll(service, device, session=session_id)
    assert status == 200 and first["email"] == "bea@example.test" and first["token"], first
    assert poll(service, device, session=session_id)[0] == 404  # once
    status, result = poll(service, device, token=first["token"], email=first["email"])
    assert status == 200 and set(result) == {"token", "serverPublicKey", "voucher"}
    assert bind(service, device, result["token"])[0] == 200

    # The other pages: plain forms that carry the CSRF field and load nothing from elsewhere.
    for path in ("/user/login", "/user/signup", "/user/login/otp?email=bea%40example.test",
                 "/user/login/otp"):
        status, html = browser.request(path, html=True)
        assert status == 200 and 'name="csrfmiddlewaretoken"' in html and "<script" not in html
    status, html = browser.request("/device/register?deviceId=x", html=True)
    assert status == 400

    # Sign-up in the browser alone: e-mail, then code; the account exists afterwards.
    token = browser.page_token("/user/signup")
    status, html = browser.form_post("/user/login", {"email": "new@example.test"}, token=token,
                                     html=True)
    assert status == 200 and 'name="otp"' in html
    assert rows(service, "SELECT COUNT(*) FROM accounts WHERE email = 'new@example.test'") == [(0,)]
    fields = {"email": "new@example.test", "otp": last_code(service, "new@example.test")}
    status, html = browser.form_post("/user/login/otp", fields, token=token, html=True)
    assert status == 200 and "Signed in" in html
    assert rows(service, "SELECT COUNT(*) FROM accounts WHERE email = 'new@example.test'") == [(1,)]


# ---- re-authorisation and key rotation -----------------------------------------------------------

def reauthorise(relay, device, serial, server_key):
    payload = ecies_seal(server_key, f"{device.id}:{serial}:{VERSION}:{device.public}")
    body = json.dumps({"encryptedPayload": payload, "signature": der_sign(device.key, payload)})
    return curl(relay, "/user/authentication", "-X", "POST", "-H",
                "Content-Type: application/json", "--data-binary", body), body


def test_reauthorisation_and_key_rotation(tmp):
    relay = Relay(tmp, tmp / "data", tmp / "ca")
    device = Device()
    try:
        result = cli_login(relay, tmp, "cy@example.test", device)
        old_key = result["serverPublicKey"]
        serial = paseto_claims(result["token"], old_key)["serialNumber"]
        assert bind(relay, device, result["token"])[0] == 200

        (status, reply), body = reauthorise(relay, device, serial, old_key)
        assert status == 200 and set(reply) == {"token", "serverPublicKey", "voucher"}, reply
        assert bind(relay, device, reply["token"])[0] == 200
        # The same request again is a replay, refused without a new ticket.
        tickets = rows(relay, "SELECT COUNT(*) FROM binding_tickets")
        status, replay = curl(relay, "/user/authentication", "-X", "POST", "-H",
                              "Content-Type: application/json", "--data-binary", body)
        assert status == 401 and "used already" in replay["message"]
        assert rows(relay, "SELECT COUNT(*) FROM binding_tickets") == tickets
        # The bound device's text, signed by another key.
        stranger = Device()
        stranger.id, stranger.public = device.id, device.public
        (status, reply), _ = reauthorise(relay, stranger, serial, old_key)
        assert status == 401 and "bound device key" in reply["message"]
    finally:
        relay.close()

    out = subprocess.run([str(BIN / "qbm-relay"), "--data", str(tmp / "data"),
                          "--rotate-service-key"], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    relay = Relay(tmp, tmp / "data", tmp / "ca", port=relay.port)
    try:
        new_key = curl(relay, "/api/server/key")[1]["serverPublicKey"]
        assert new_key != old_key and new_key == public_of_pem(tmp / "data" / "signing-key.pem")
        (status, reply), _ = reauthorise(relay, device, serial, old_key)
        assert status == 403 and reply["success"] is False, reply
        (status, reply), _ = reauthorise(relay, device, serial, new_key)
        assert status == 200 and reply["serverPublicKey"] == new_key
        endorsement = public_of_pem(tmp / "data" / "endorsement-key.pem")
        assert voucher_holds(endorsement, reply["token"], new_key, reply["voucher"])
        assert paseto_claims(reply["token"], new_key)["serialNumber"] == serial
        status, bound = bind(relay, device, reply["token"])
        assert status == 200
        assert signed_session_check(relay, bound["token"], device)[0] == 200
        # Garbage is malformed, not a rotation.
        status, reply = curl(relay, "/user/authentication", "-X", "POST", "--data-binary",
                             json.dumps({"encryptedPayload": base64.b64encode(b"x" * 200).decode(),
                                         "signature": "AAAA"}))
        assert status == 400
    finally:
        relay.close()


# ---- SMTP delivery -------------------------------------------------------------------------------

class SmtpSink(socketserver.ThreadingTCPServer):
    """Just enough of an SMTP server on loopback to receive one message per session."""
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        self.messages = []
        self.received = threading.Condition()

        class Handler(socketserver.StreamRequestHandler):
            def handle(handler):
                def say(line):
                    handler.wfile.write(line.encode() + b"\r\n")
                say("220 sink.localhost ESMTP")
                envelope = {"to": []}
                while line := handler.rfile.readline():
                    command = line.decode().strip()
                    verb = command.split(" ")[0].upper()
                    if verb in ("EHLO", "HELO"):
                        say("250 sink.localhost")
                    elif verb == "MAIL":
                        envelope["from"] = command
                        say("250 OK")
                    elif verb == "RCPT":
                        envelope["to"].append(command)
                        say("250 OK")
                    elif verb == "DATA":
                        say("354 go ahead")
                        data = b""
                        while not data.endswith(b"\r\n.\r\n"):
                            chunk = handler.rfile.readline()
                            if not chunk:
                                return
                            data += chunk
                        say("250 queued")
                        with self.received:
                            self.messages.append({**envelope, "data": data.decode()})
                            self.received.notify_all()
                    elif verb == "QUIT":
                        say("221 bye")
                        return
                    else:
                        say("250 OK")

        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def wait_for(self, count):
        with self.received:
            assert self.received.wait_for(lambda: len(self.messages) >= count, timeout=60)
        return self.messages


def test_codes_by_smtp(tmp):
    sink = SmtpSink()
    relay = Relay(tmp, tmp / "data", tmp / "ca",
                  ["--smtp", f"smtp://127.0.0.1:{sink.server_address[1]}",
                   "--smtp-from", "login@quillbeam.localhost"])
    try:
        web = Session(relay, tmp, "smtp")
        status, reply = web.form_post("/user/login", {"email": "kim@example.test", "source": "cli"})
        assert status == 200, reply
        message = sink.wait_for(1)[0]
        assert message["to"] == ["RCPT TO:<kim@example.test>"]
        assert message["from"].startswith("MAIL FROM:<login@quillbeam.localhost>")
        code = re.search(r"login code is (\d{6})", message["data"]).group(1)
        assert code not in relay.log_text()
        assert not (relay.data / "outbox.jsonl").exists()
        assert web.form_post("/user/login/otp", {"otp": code, "email": "kim@example.test"})[1][
            "success"] is True
    finally:
        relay.close()
        sink.shutdown()
        sink.server_close()

    # Delivery that fails is an error the requester sees, not a silent loss.
    relay = Relay(tmp, tmp / "data", tmp / "ca", ["--smtp", f"smtp://127.0.0.1:{free_port()}"])
    try:
        status, reply = Session(relay, tmp, "down").form_post(
            "/user/login", {"email": "kim@example.test", "source": "cli"})
        assert status == 502 and reply["success"] is False and "token" not in reply
    finally:
        relay.close()


# ---- refusals: a clear JSON error and nothing changed --------------------------------------------

def test_form_refusals(tmp, service):
    email = "dee@example.test"
    web = Session(service, tmp, "web")
    other = Session(service, tmp, "other")
    foreign_token = other.page_token("/user/login")
    cases = [
        ("CSRF token missing", dict(token=""), "CSRF token missing"),
        ("CSRF token of another session", dict(token=foreign_token),
         "does not belong to this session"),
        ("no Referer", dict(referer=False), "Referer"),
    ]
    for name, options, message in cases:
        if "token" not in options:
            options = {**options, "token": web.page_token("/user/login")}
        elif options["token"] == "":
            web.page_token("/user/login")  # the cookie is there, the field is not
        status, reply = web.form_post("/user/login", {"email": email, "source": "cli"}, **options)
        assert status == 403 and reply["success"] is False and message in reply["message"], name
    # No cookie at all.
    status, body = Session(service, tmp, "fresh").request(
        "/user/login", "-X", "POST", "--data-urlencode", f"email={email}",
        "--data-urlencode", f"csrfmiddlewaretoken={foreign_token}")
    assert status == 403 and "cookie" in json.loads(body)["message"]
    assert outbox(service) == [] and rows(service, "SELECT COUNT(*) FROM login_requests") == [(0,)]


def test_code_refusals(tmp, service):
    device = Device()
    web = Session(service, tmp, "codes")

    def start(email):
        status, reply = web.form_post("/user/login", {"email": email, "source": "cli"})
        assert status == 200
        return reply["token"], last_code(service, email)

    def check(email, code):
        return web.form_post("/user/login/otp", {"otp": code, "email": email})

    def wrong(code):
        return f"{(int(code) + 1) % 1000000:06d}"

    # Five wrong codes are answered "Invalid"; the sixth try is refused even with the right code.
    query, code = start("eve@example.test")
    for _ in range(5):
        assert check("eve@example.test", wrong(code)) == (
            200, {"success": False, "message": "Invalid OTP code"})
    assert check("eve@example.test", code) == (
        200, {"success": False, "message": "Too many wrong codes; request a new code"})
    assert poll(service, device, token=query, email="eve@example.test") == (
        200, {"status": "pending"})

    # An expired code.
    query, code = start("fay@example.test")
    with sqlite3.connect(service.data / "service.db") as db:
        db.execute("UPDATE login_requests SET code_expires_at = 0 WHERE email = 'fay@example.test'")
    assert check("fay@example.test", code) == (
        200, {"success": False, "message": "The code has expired; request a new code"})
    assert poll(service, device, token=query, email="fay@example.test") == (
        200, {"status": "pending"})

    # Each login has its own code: a stranger's second request does not take over the first.
    query_a, code_a = start("gil@example.test")
    query_b, code_b = start("gil@example.test")
    assert check("gil@example.test", code_a)[1]["success"] is True
    assert poll(service, device, token=query_b, email="gil@example.test")[1] == {
        "status": "pending"}
    assert "token" in poll(service, device, token=query_a, email="gil@example.test")[1]

    # Code requests per address are limited.
    for _ in range(3):
        start("hal@example.test")
    status, reply = web.form_post("/user/login", {"email": "hal@example.test", "source": "cli"})
    assert status == 429 and reply["success"] is False
    assert len([m for m in outbox(service) if m["to"] == "hal@example.test"]) == 3
    # A malformed address is refused before anything is sent.
    status, reply = web.form_post("/user/login", {"email": "a@b@c", "source": "cli"})
    assert status == 400 and reply["message"] == "Invalid e-mail address"


def test_binding_refusals(tmp, service):
    device = Device()
    result = cli_login(service, tmp, "ivy@example.test", device)
    stranger = ec.generate_private_key(ec.SECP384R1())
    status, reply = bind(service, device, result["token"], signer=stranger)
    assert status == 401 and "clientPublicKey" in reply["message"]
    assert rows(service, "SELECT COUNT(*) FROM devices") == [(0,)]
    status, reply = curl(service, "/api/device/login", "-X", "POST", "-H",
                         "Authorization: Bearer v3.public.forged", "--data-binary", "{}")
    assert status == 401 and reply["success"] is False
    # Nothing was used up: the right signature still binds.
    assert bind(service, device, result["token"])[0] == 200
