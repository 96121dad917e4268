"""Hostile JSON bodies against a running share through qbm-relay: each is refused without harm,
and the share goes on serving its download."""
import pytest

from sharekit import curl, random_file, run_download

# Valid JSON, far deeper than any stack survives building or copying it recursively.
DEEP_BODY = "[" * 100000 + "]" * 100000


@pytest.mark.parametrize("route,extra", [
    ("/answer", []),
    ("/debug/log", []),
    ("/e2ee/init", ["--e2ee"]),
])
def test_deeply_nested_body_is_refused_and_the_share_still_serves(tmp_path, env, relay, shares,
                                                                   route, extra):
    src = random_file(tmp_path / "data.bin", 300 * 1024 + 7)
    share = shares(env, src, "--max-downloads", "1", "--log-level", "ERROR", *extra)
    link = share.wait_link()
    body = tmp_path / "deep.json"
    body.write_text(DEEP_BODY)

    posted = curl(env, relay, "-m", "60", "-o", "/dev/null", "-w", "%{http_code}",
                  "-H", "Content-Type: application/json", "--data-binary", f"@{body}",
                  link + route)
    assert posted.stdout != b"200", posted
    assert share.proc.poll() is None, "the share died on the body"

    out_dir = tmp_path / "got"
    out_dir.mkdir()
    result = run_download(env, link, "--output", str(out_dir))
    assert result.returncode == 0, result.stdout + result.stderr
    assert (out_dir / "data.bin").read_bytes() == src.read_bytes()
    assert share.finish() == 0, share.lines
    assert "JSON nested deeper than 64 levels" in share.stderr, share.stderr
