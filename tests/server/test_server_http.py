"""Routes, headers, statuses, ranges, authentication and static-file confinement of the sharing
server, driven by raw HTTP, Python requests and curl against a running server."""

import base64
import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import time
import urllib.parse

import pytest
import requests

from qbmtest import VERSION
from serverkit import (BROWSER_UA, CURL_UA, SOURCE_DIR, ServerProcess, connection_closed,
                       raw_request, read_response)

# filename= as every client reads it, filename*= (RFC 8187) for agents that decode it.
ITEM_DISPOSITION = "attachment; filename=item.bin; filename*=UTF-8''item.bin"

COMMON_TAIL = ["Server", "Last-Modified", "Accept-Ranges", "ETag", "QBM-Server", "QBM-FileName",
               "QBM-FileSize", "QBM-Mode"]


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    root = tmp_path_factory.mktemp("share")
    payload = os.urandom(1000)
    (root / "item.bin").write_bytes(payload)
    (root / "empty.bin").write_bytes(b"")
    return root, payload


@pytest.fixture(scope="module")
def server(data):
    root, _ = data
    with ServerProcess(root / "item.bin") as srv:
        yield srv


ITEM_TAG = re.compile(r'"[0-9a-f]{32}"')


def check_common_headers(resp, name="item.bin", size=1000, mode="P2P", item=False):
    names = resp.names()
    assert names[0] == "Date"
    assert names[-len(COMMON_TAIL):] == COMMON_TAIL
    assert resp.header("Server") == f"QBM Server/{VERSION}"
    assert resp.header("QBM-Server") == VERSION
    assert resp.header("QBM-FileName") == name
    assert resp.header("QBM-FileSize") == str(size)
    assert resp.header("QBM-Mode") == mode
    # Answers about the item carry its own validator; the others the process's identifier.
    if item:
        assert ITEM_TAG.fullmatch(resp.header("ETag")), resp.header("ETag")
    else:
        assert len(resp.header("ETag")) == 36
    assert resp.header("Access-Control-Allow-Origin") is None


def test_item_by_user_agent(server, data):
    _, payload = data
    cases = [
        ({"User-Agent": CURL_UA}, "item"),
        ({}, "item"),
        ({"User-Agent": BROWSER_UA}, "page"),
        ({"User-Agent": "Mozilla/5.0 (Windows NT; Windows NT 10.0) WindowsPowerShell/5.1"}, "item"),
    ]
    for target in (f"/{server.uid}", f"/{server.uid}/"):
        for headers, expected in cases:
            resp = raw_request(server.port, "GET", target, headers)
            assert resp.status == 200, (target, headers)
            check_common_headers(resp, item=expected == "item")
            if expected == "item":
                assert resp.body == payload
                assert resp.header("Content-Disposition") == ITEM_DISPOSITION
                assert resp.header("Content-type") == "application/octet-stream"
            else:
                assert resp.header("Content-type") == "text/html"
                assert b"item.bin" in resp.body and b"const UID = \"" + server.uid.encode() in resp.body


def test_head_redirect_and_download_head(server):
    resp = raw_request(server.port, "HEAD", f"/{server.uid}", {"User-Agent": CURL_UA})
    assert resp.status == 200 and resp.header("Content-Length") == "1000"
    assert resp.header("Content-Disposition") == ITEM_DISPOSITION
    check_common_headers(resp, item=True)
    page = raw_request(server.port, "HEAD", f"/{server.uid}", {"User-Agent": BROWSER_UA})
    template = os.path.getsize(os.path.join(SOURCE_DIR, "static", "index.html"))
    assert page.status == 200 and page.header("Content-Length") == str(template)


def test_forbidden_without_identifier(server):
    for method, target in [("GET", "/download"), ("GET", "/"), ("GET", "/offer"),
                           ("GET", "/download?x=1"), ("POST", "/answer"), ("POST", "/complete"),
                           ("HEAD", "/candidate"), ("HEAD", f"/{server.uid}/offer"),
                           ("HEAD", f"/{server.uid}/answer"), ("HEAD", f"/{server.uid}/complete")]:
        resp = raw_request(server.port, method, target, {"User-Agent": CURL_UA})
        assert resp.status == 403, (method, target)
        assert resp.body == b""
    # The page, its scripts and the status work with and without the identifier.
    for target in ("/status", f"/{server.uid}/status", "/static/index.html",
                   "/static/js/E2EE.js", f"/{server.uid}/static/js/ProgressServiceWorker.js"):
        assert raw_request(server.port, "GET", target).status == 200, target


RANGE_CASES = [
    ("bytes=100-", 206, "bytes 100-999/1000", (100, 1000)),
    ("bytes=0-0", 206, "bytes 0-0/1000", (0, 1)),
    ("bytes=0-9999", 206, "bytes 0-999/1000", (0, 1000)),
    ("bytes=999-999", 206, "bytes 999-999/1000", (999, 1000)),
    ("bytes=1000-", 416, "bytes */1000", None),
    ("bytes=-500", 416, "bytes */1000", None),
    ("bytes=5-3", 416, "bytes */1000", None),
    ("bytes=0-1,5-6", 416, "bytes */1000", None),
]


@pytest.mark.parametrize("value,status,content_range,piece", RANGE_CASES)
def test_ranges(server, data, value, status, content_range, piece):
    _, payload = data
    resp = raw_request(server.port, "GET", f"/{server.uid}/download", {"Range": value})
    assert resp.status == status
    assert resp.header("Content-Range") == content_range
    check_common_headers(resp, item=True)
    if piece:
        assert resp.header("Content-Length") == str(piece[1] - piece[0])
        assert resp.body == payload[piece[0]:piece[1]]
    else:
        assert resp.body == b""


def test_curl_resumes_a_partial_file(server, data, tmp_path):
    _, payload = data
    out = tmp_path / "part.bin"
    out.write_bytes(payload[:321])
    subprocess.run(["curl", "-sS", "-C", "-", "-o", str(out),
                    f"http://127.0.0.1:{server.port}/{server.uid}/download"], check=True)
    assert out.read_bytes() == payload


def test_status_and_disabled_routes(server):
    r = requests.get(server.url(f"/{server.uid}/status"))
    assert r.status_code == 200 and r.json() == {"error": None}
    assert r.headers["Content-Type"] == "application/json"
    assert r.headers["Cache-Control"] == "no-cache"
    head = raw_request(server.port, "HEAD", f"/{server.uid}/status")
    assert head.status == 200 and head.header("Content-Type") == "application/json"
    for method, path in [("GET", "/e2ee/manifest"), ("GET", "/e2ee/tags"), ("POST", "/e2ee/init"),
                         ("POST", "/debug/log"), ("POST", "/nothing")]:
        resp = raw_request(server.port, method, f"/{server.uid}{path}", body=b"{}" if method == "POST" else b"")
        assert resp.status == 404, path
        assert resp.body == b"404" and resp.header("Content-Length") == "3"
    # Signalling routes answer an error the downloader falls back from.
    offer = raw_request(server.port, "GET", f"/{server.uid}/offer")
    assert offer.status == 500 and b"WebRTC is not available" in offer.body
    assert offer.header("Connection") == "close"
    check_common_headers(offer, item=True)


def test_unsupported_method_and_bad_json(server, data):
    _, payload = data
    resp = raw_request(server.port, "PUT", f"/{server.uid}/download")
    assert resp.status == 501
    # A body that is not JSON: no answer, connection closed, the server keeps serving.
    assert raw_request(server.port, "POST", f"/{server.uid}/answer", body=b"{not json") is None
    assert raw_request(server.port, "GET", f"/{server.uid}/download").body == payload


def test_etag_is_per_process(data):
    root, _ = data
    with ServerProcess(root / "item.bin") as a, ServerProcess(root / "item.bin") as b:
        tags_a = {raw_request(a.port, "GET", "/status").header("ETag") for _ in range(2)}
        tags_b = {raw_request(b.port, "GET", "/status").header("ETag") for _ in range(2)}
        assert len(tags_a) == 1 and len(tags_b) == 1 and tags_a != tags_b


def test_names_are_percent_encoded_and_escaped(tmp_path):
    name = "Grüße & <b onclick=\"x\">'ok'\r\nX-Evil: 1.txt"
    (tmp_path / name).write_bytes(b"hello")
    with ServerProcess(tmp_path / name) as srv:
        resp = raw_request(srv.port, "GET", f"/{srv.uid}/download")
        encoded = urllib.parse.quote(name.encode("utf-8"), safe="_.-~")
        assert resp.header("Content-Disposition") == (
            f"attachment; filename={encoded}; filename*=UTF-8''{encoded}")
        assert resp.header("QBM-FileName") == encoded
        assert resp.header("X-Evil") is None and resp.body == b"hello"
        page = requests.get(srv.url(f"/{srv.uid}"),
                            headers={"User-Agent": BROWSER_UA}).content.decode("utf-8")
        assert "<b onclick" not in page
        assert "Grüße &amp; &lt;b onclick=&quot;x&quot;&gt;&#x27;ok&#x27;\r\nX-Evil: 1.txt" in page
        assert ('const FILE_NAME = "Grüße \\u0026 \\u003Cb onclick=\\u0022x\\u0022\\u003E'
                '\\u0027ok\\u0027\\u000D\\u000AX-Evil: 1.txt";') in page



def test_filename_star_gives_agents_the_real_name(tmp_path):
    """wget reads filename*= (RFC 6266/8187) and saves under the real name, where the
    percent-encoded filename= alone would leave the escapes in it."""
    name = "Grüße report (final).txt"
    (tmp_path / name).write_bytes(b"hello")
    saved = tmp_path / "saved"
    saved.mkdir()
    with ServerProcess(tmp_path / name) as srv:
        result = subprocess.run(["wget", "-q", "--no-proxy", "--content-disposition",
                                 f"http://127.0.0.1:{srv.port}/{srv.uid}/download"],
                                cwd=saved, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert os.listdir(saved) == [name]
    assert (saved / name).read_bytes() == b"hello"

def test_page_flags_and_range(data):
    root, _ = data
    with ServerProcess(root / "item.bin", "--copyright", "© test") as srv, \
            ServerProcess(root / "item.bin", "--no-webrtc") as nowebrtc:
        def page(s, query=""):
            return requests.get(s.url(f"/{s.uid}{query}"),
                                headers={"User-Agent": BROWSER_UA}).content.decode("utf-8")

        plain = page(srv)
        assert "const DEBUG = false;" in plain and "const DISABLE_WEBRTC = false;" in plain
        assert "const SERVER_DEBUG = false;" in plain and "STREAMSAVER_BLOB = 0 === 1" in plain
        assert "const FILE_SIZE = 1000;" in plain and "© test" in plain
        assert "{{" not in plain and "uid=****" not in plain
        assert "const DISABLE_WEBRTC = true;" in page(srv, "?webrtc=0")
        server_debug = page(srv, "?debug=server")
        assert "const SERVER_DEBUG = true;" in server_debug and "const DEBUG = false;" in server_debug
        assert "const DEBUG = true;" in page(srv, "?debug=yes")
        assert "const DISABLE_WEBRTC = true;" in page(nowebrtc)
        assert "const DISABLE_WEBRTC = false;" in page(nowebrtc, "?webrtc=1")
        assert raw_request(nowebrtc.port, "GET", "/status").header("QBM-Mode") == "HTTP"

        full = page(srv).encode()
        part = requests.get(srv.url("/static/index.html"), headers={"Range": "bytes=10-19"})
        assert part.status_code == 206 and part.content == full[10:20]
        assert part.headers["Content-Range"] == f"bytes 10-19/{len(full)}"
        beyond = requests.get(srv.url("/static/index.html"), headers={"Range": f"bytes={len(full)}-"})
        assert beyond.status_code == 416 and beyond.headers["Content-Range"] == f"bytes */{len(full)}"


def test_client_debug_log(data):
    root, _ = data
    with ServerProcess(root / "item.bin", env={"JS_LOG_TO_SERVER_DEBUG": "True"}) as srv:
        body = {"category": "PAGE", "message": "hello", "timestamp": "T1", "sessionId": "abcdefghijkl"}
        for _ in range(2):
            r = requests.post(srv.url(f"/{srv.uid}/debug/log"), json=body, headers={"User-Agent": "UA-1"})
            assert r.status_code == 200 and r.json() == {"status": "success"}
        assert "const SERVER_DEBUG = true;" in requests.get(
            srv.url("/static/index.html")).text
        assert srv.wait_for_line("[T1] [CLIENT-DEBUG] [PAGE] [Session:abcdefgh] hello")
        intro = [l for l in srv.output() if "User-Agent: UA-1" in l]
        assert intro == ["[CLIENT-DEBUG] [INFO] [Session:abcdefgh] User-Agent: UA-1"]


def test_empty_file_counts_and_has_no_length(data):
    root, _ = data
    with ServerProcess(root / "empty.bin", "--max-downloads", "1") as srv:
        head = raw_request(srv.port, "HEAD", f"/{srv.uid}/download")
        assert head.header("Content-Length") == "0"
        resp = raw_request(srv.port, "GET", f"/{srv.uid}/download")
        assert resp.status == 200 and resp.header("Content-Length") is None and resp.body == b""
        assert srv.wait_exit() == 0
        assert "Maximum downloads (1) reached. Shutting down server." in srv.output()


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def test_authentication(data):
    root, payload = data
    with ServerProcess(root / "item.bin", "--auth-user", "qbm", "--auth-password", "se:cr:et") as srv:
        for target in (f"/{srv.uid}/download", "/status", "/static/index.html", f"/{srv.uid}"):
            for headers in ({}, {"Authorization": basic("qbm", "wrong")},
                            {"Authorization": basic("qbm", "se:cr:et").replace("Basic", "basic")},
                            {"Authorization": "Basic !!!"}, {"Authorization": basic("eve", "se:cr:et")}):
                resp = raw_request(srv.port, "GET", target, headers)
                assert resp.status == 401, (target, headers)
                assert resp.header("WWW-Authenticate") == 'Basic realm="Quillbeam Protected Resource"'
                assert resp.body == (b"<h1>401 Unauthorized</h1><p>Authentication required to "
                                     b"access this resource.</p>")
                check_common_headers(resp)
        r = requests.get(srv.url(f"/{srv.uid}/download"), auth=("qbm", "se:cr:et"))
        assert r.status_code == 200 and r.content == payload

        # The challenge keeps the connection open: the client retries on the same socket.
        with socket.create_connection(("127.0.0.1", srv.port), timeout=30) as sock:
            sock.sendall(f"GET /{srv.uid}/download HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            first = read_response(sock)
            assert first.status == 401 and first.header("Connection") is None
            sock.sendall(f"GET /{srv.uid}/download HTTP/1.1\r\nHost: x\r\n"
                         f"Authorization: {basic('qbm', 'se:cr:et')}\r\n\r\n".encode())
            second = read_response(sock)
            assert second.status == 200 and second.body == payload
            assert connection_closed(sock)
    with ServerProcess(root / "item.bin", "--auth-user", "qbm") as user_only:
        assert raw_request(user_only.port, "GET", f"/{user_only.uid}/download").body == payload


def test_failed_authentication_is_throttled(data):
    root, payload = data
    with ServerProcess(root / "item.bin", "--auth-user", "qbm", "--auth-password", "right") as srv:
        target = f"/{srv.uid}/download"
        statuses = [raw_request(srv.port, "GET", target, {"Authorization": basic("qbm", f"guess{i}")}).status
                    for i in range(40)]
        # A burst of guesses is answered; after it, guesses are refused without being checked.
        assert statuses[0] == 401 and statuses[-1] == 429, statuses
        refused = raw_request(srv.port, "GET", target, {"Authorization": basic("qbm", "right")})
        assert refused.status == 429 and refused.body != payload
        assert int(refused.header("Retry-After")) >= 1
        # Without credentials the challenge is still sent, so a browser can still ask its user.
        assert raw_request(srv.port, "GET", target).status == 401
        # Once the client has earned an attempt again, the right password opens the item.
        deadline = time.monotonic() + 30
        while True:
            resp = raw_request(srv.port, "GET", target, {"Authorization": basic("qbm", "right")})
            if resp.status != 429 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        assert resp.status == 200 and resp.body == payload


def test_static_files_stay_below_the_base(data, tmp_path):
    root, _ = data
    base = tmp_path / "base"
    shutil.copytree(os.path.join(SOURCE_DIR, "static"), base / "static")
    (tmp_path / "secret.txt").write_text("top secret")
    (base / "README.md").write_text("secret notes")
    (base / "CMakeLists.txt").write_text("secret build")
    os.symlink(tmp_path / "secret.txt", base / "static" / "leak.txt")
    os.symlink(tmp_path, base / "static" / "up")
    with ServerProcess(root / "item.bin", base_dir=base) as srv:
        ok = raw_request(srv.port, "GET", "/static/images/logo.svg")
        assert ok.status == 200 and ok.header("Content-type") == "image/svg+xml"
        assert ok.header("Content-Length") == str(os.path.getsize(base / "static" / "images" / "logo.svg"))
        assert len([n for n in ok.names() if n == "Last-Modified"]) == 2
        for target in ["/../secret.txt", "/static/../../secret.txt", "/static/%2e%2e/%2e%2e/secret.txt",
                       "/static/%2E%2E%2F%2E%2E%2Fsecret.txt", "/static/leak.txt", "/static/up/secret.txt",
                       f"/{srv.uid}/../secret.txt", "//etc/passwd", "/%2Fetc%2Fpasswd",
                       "/static/images/logo.svg%00", "/static/", "/README.md", "/CMakeLists.txt",
                       f"/{srv.uid}/README.md", "/images/logo.svg"]:
            for method in ("GET", "HEAD"):
                resp = raw_request(srv.port, method, target)
                assert resp.status == 404, (method, target)
                assert b"secret" not in resp.body and b"root:" not in resp.body


def test_missing_page_template_is_500(data, tmp_path):
    root, _ = data
    with ServerProcess(root / "item.bin", base_dir=tmp_path) as srv:
        resp = raw_request(srv.port, "GET", f"/{srv.uid}", {"User-Agent": BROWSER_UA})
        assert resp.status == 500 and b"index.html" in resp.body


def test_remote_script_failure_is_502(data):
    root, _ = data
    # Port 9 on loopback: nothing listens there; no client is wired into the test binary anyway.
    with ServerProcess(root / "item.bin", "--static-server", "http://127.0.0.1:9") as srv:
        resp = raw_request(srv.port, "GET", "/static/js/E2EE.js")
        assert resp.status == 502 and b"Failed to fetch from remote server" in resp.body


def test_slow_request_head_is_closed(data):
    root, payload = data
    with ServerProcess(root / "item.bin", "--head-timeout-ms", "1000") as srv:
        with socket.create_connection(("127.0.0.1", srv.port), timeout=30) as idle:
            idle.sendall(b"GET /status HTTP/1.1\r\nHost: x\r\n")  # never finished
            assert connection_closed(idle, timeout=20)
        assert raw_request(srv.port, "GET", f"/{srv.uid}/download").body == payload


def ask(sock, target, extra=""):
    sock.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\n{extra}\r\n".encode())
    return read_response(sock)


def test_small_answers_keep_the_connection_for_the_next_request(data):
    root, payload = data
    with ServerProcess(root / "item.bin") as srv:
        with socket.create_connection(("127.0.0.1", srv.port), timeout=30) as sock:
            for _ in range(3):
                resp = ask(sock, f"/{srv.uid}/status")
                assert resp.status == 200 and json.loads(resp.body) == {"error": None}
                assert resp.header("Connection") is None
                check_common_headers(resp)
            # An answer that is not a small one closes the connection after it, as before.
            resp = ask(sock, f"/{srv.uid}/download")
            assert resp.header("Connection") == "close" and resp.body == payload
            assert connection_closed(sock)


@pytest.mark.parametrize("request_line, extra", [
    ("GET {status} HTTP/1.1", "Connection: close\r\n"),  # the client asks for the close
    ("GET {status} HTTP/1.0", ""),                        # no persistence without asking for it
    ("GET {status}?x HTTP/1.1", ""),                       # a query changes nothing...
    ("HEAD {status} HTTP/1.1", ""),                        # ...but only GET and POST are kept
    ("GET {status}/x HTTP/1.1", ""),                       # another path under the same prefix
])
def test_connections_that_are_not_kept(data, request_line, extra):
    root, _ = data
    with ServerProcess(root / "item.bin") as srv:
        line = request_line.format(status=f"/{srv.uid}/status")
        with socket.create_connection(("127.0.0.1", srv.port), timeout=30) as sock:
            sock.sendall(f"{line}\r\nHost: x\r\n{extra}\r\n".encode())
            resp = read_response(sock, head_only=line.startswith("HEAD"))
            kept = "?x" in line
            assert resp.header("Connection") == (None if kept else "close"), line
            if kept:
                assert resp.status == 200 and ask(sock, f"/{srv.uid}/status").status == 200
            else:
                assert connection_closed(sock), line


def test_kept_connection_closes_when_idle_and_after_its_last_allowed_request(data):
    root, _ = data
    # The head time-out (30 s by default) is far above the wait below: the close is the idle one.
    with ServerProcess(root / "item.bin", "--keep-alive-idle-ms", "1000",
                       "--keep-alive-requests", "3") as srv:
        status = f"/{srv.uid}/status"
        with socket.create_connection(("127.0.0.1", srv.port), timeout=30) as sock:
            assert ask(sock, status).header("Connection") is None
            assert connection_closed(sock, timeout=20)
        with socket.create_connection(("127.0.0.1", srv.port), timeout=30) as sock:
            answers = [ask(sock, status) for _ in range(3)]
            assert [a.status for a in answers] == [200, 200, 200]
            assert [a.header("Connection") for a in answers] == [None, None, "close"]
            assert connection_closed(sock)
        # A request whose head is not complete within the idle time-out is not waited for either.
        with socket.create_connection(("127.0.0.1", srv.port), timeout=30) as sock:
            assert ask(sock, status).status == 200
            sock.sendall(f"GET {status} HTTP/1.1\r\n".encode())
            assert connection_closed(sock, timeout=20)


def _item_tag(path, env=None):
    """The validator a fresh server gives `path`."""
    with ServerProcess(path, env=env) as srv:
        return raw_request(srv.port, "HEAD", f"/{srv.uid}/download").header("ETag")


def test_item_validator_is_stable_across_restarts_and_honoured_by_if_range(tmp_path):
    item = tmp_path / "item.bin"
    old = os.urandom(5000)
    item.write_bytes(old)
    folder = tmp_path / "album"
    (folder / "sub").mkdir(parents=True)
    (folder / "sub" / "a.txt").write_text("a" * 3000)
    tag = _item_tag(item)
    assert ITEM_TAG.fullmatch(tag) and _item_tag(item) == tag
    assert _item_tag(folder) == _item_tag(folder) != tag

    # Another file of the same name, size and time is another item.
    stamp = item.stat()
    new = os.urandom(5000)
    (tmp_path / "next.bin").write_bytes(new)
    os.replace(tmp_path / "next.bin", item)
    os.utime(item, ns=(stamp.st_atime_ns, stamp.st_mtime_ns))
    with ServerProcess(item) as srv:
        current = raw_request(srv.port, "HEAD", f"/{srv.uid}/download").header("ETag")
        assert current != tag
        cases = [
            (current, 206, new[100:]),
            (tag, 200, new),
            ('W/' + current, 200, new),
            ("Tue, 15 Dec 2026 10:00:00 GMT", 200, new),
        ]
        for condition, status, body in cases:
            resp = raw_request(srv.port, "GET", f"/{srv.uid}/download",
                               {"Range": "bytes=100-", "If-Range": condition})
            assert (resp.status, resp.body) == (status, body), condition
            assert resp.header("ETag") == current


def test_folder_of_unknown_size_announces_no_length_and_no_ranges(tmp_path):
    folder = tmp_path / "album"
    folder.mkdir()
    (folder / "a.txt").write_text("abc" * 10000)
    with ServerProcess(folder, env={"READER_FOLDER_COMPRESSION": "deflate"}) as srv:
        head = raw_request(srv.port, "HEAD", f"/{srv.uid}/download")
        assert head.status == 200
        assert head.header("Content-Length") is None
        assert head.header("Accept-Ranges") == "none"
        whole = raw_request(srv.port, "GET", f"/{srv.uid}/download")
        assert whole.status == 200 and whole.body[:4] == b"PK\x03\x04"
        assert raw_request(srv.port, "GET", f"/{srv.uid}/download",
                           {"Range": "bytes=10-"}).status == 416
        # A resume that names a validator gets the whole archive instead of a refusal.
        resumed = raw_request(srv.port, "GET", f"/{srv.uid}/download",
                              {"Range": "bytes=10-", "If-Range": '"0123"'})
        assert resumed.status == 200 and len(resumed.body) == len(whole.body)


def test_file_that_shrinks_while_sent_is_reported_as_changed(tmp_path):
    item = tmp_path / "big.bin"
    item.write_bytes(os.urandom(64 * 1024 * 1024))
    with ServerProcess(item) as srv:
        with socket.create_connection(("127.0.0.1", srv.port), timeout=30) as sock:
            sock.sendall(f"GET /{srv.uid}/download HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            assert sock.recv(65536)  # the answer has begun; the rest waits in the sender
            os.truncate(item, 1000)
            while sock.recv(1 << 20):
                pass
        assert srv.wait_for_line("The shared file changed while it was sent"), srv.output()
        assert not any("User closes the connection" in line for line in srv.output())
        status = requests.get(srv.url(f"/{srv.uid}/status")).json()
        assert status["error"]["type"] == "item_changed", status
        assert "The shared file changed while it was sent" in status["error"]["detail"]


def share_data(page):
    found = re.search(r'<script type="application/json" id="share-data">(.*?)</script>', page)
    return json.loads(found.group(1))


@pytest.mark.parametrize("make,args,expected", [
    (lambda r: r / "item.bin", [],
     {"folder": False, "files": None, "downloadsLeft": None, "endsInSeconds": None}),
    (lambda r: r, ["--max-downloads", "3", "--timeout", "600"],
     {"folder": True, "files": 2, "downloadsLeft": 3}),
], ids=["file", "folder-with-limits"])
def test_page_carries_the_offer(data, make, args, expected):
    root, _ = data
    with ServerProcess(make(root), *args) as srv:
        page = requests.get(srv.url(f"/{srv.uid}"), headers={"User-Agent": BROWSER_UA}).text
        offer = share_data(page)
        assert {k: offer[k] for k in expected} == expected, offer
        assert offer["encrypted"] is False and offer["peerToPeer"] is True
        if "--timeout" in args:
            assert 0 < offer["endsInSeconds"] <= 600, offer


BROWSER_PAGE_LOAD = {"User-Agent": BROWSER_UA, "Sec-Fetch-Dest": "document",
                     "Sec-Fetch-Mode": "navigate"}


def test_browser_gets_a_password_page_instead_of_its_dialog(data):
    root, payload = data
    with ServerProcess(root / "item.bin", "--auth-user", "qbm", "--auth-password", "pw") as srv:
        page = raw_request(srv.port, "GET", f"/{srv.uid}", BROWSER_PAGE_LOAD)
        assert page.status == 401
        # Any Basic challenge would make the browser show its own dialog over the page.
        assert not page.header("WWW-Authenticate").startswith("Basic"), page.header("WWW-Authenticate")
        assert page.body.count(b'type="password"') == 1 and b'value="qbm"' in page.body
        csp = page.header("Content-Security-Policy")
        assert "script-src 'sha256-" in csp and "unsafe-inline" not in csp.split("script-src")[1]
        # The page's sign-in request: challenged with Basic first (so the browser sends the
        # credentials), answered without it once credentials failed, admitted when right.
        sign_in = "/status?qbm-sign-in=1"
        first = raw_request(srv.port, "GET", sign_in, {"User-Agent": BROWSER_UA})
        assert first.header("WWW-Authenticate") == 'Basic realm="Quillbeam Protected Resource"'
        wrong = raw_request(srv.port, "GET", sign_in, {"Authorization": basic("qbm", "no")})
        assert wrong.status == 401 and not wrong.header("WWW-Authenticate").startswith("Basic")
        right = raw_request(srv.port, "GET", sign_in, {"Authorization": basic("qbm", "pw")})
        assert right.status == 200
        loaded = raw_request(srv.port, "GET", f"/{srv.uid}/download",
                             {**BROWSER_PAGE_LOAD, "Authorization": basic("qbm", "pw")})
        assert loaded.status == 200 and loaded.body == payload


def test_browser_gets_a_page_for_a_wrong_link(server):
    friendly = raw_request(server.port, "GET", "/no-such-share", BROWSER_PAGE_LOAD)
    assert friendly.status == 404 and b"Nothing is shared here" in friendly.body
    assert b'name="viewport"' in friendly.body
    bare = raw_request(server.port, "GET", "/no-such-share", {"User-Agent": BROWSER_UA})
    assert bare.status == 404 and bare.body == b"404"
