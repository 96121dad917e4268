"""Checks the e2ee library's output against an independent implementation: Python's cryptography
package recomputes commitments, HKDF, frames and HTTP chunks, opens ECIES output and RSA-OAEP
wrapping, and verifies our signatures (and we verify its)."""

import base64
import os
import struct
import subprocess
import tempfile
from pathlib import Path

import pytest
from cryptography.hazmat.primitives import hashes, hmac, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from qbmtest import SOURCE

TOOL = Path(os.environ.get("QBM_BIN_DIR", "")) / "qbm-e2ee-vectors"


def run(*args: str) -> str:
    result = subprocess.run([str(TOOL), *args], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def header_constant(name: str) -> bytes:
    """The value of a string constant of the C++ header, read from the source."""
    text = (SOURCE / "src/e2ee/E2EEConstants.h").read_text()
    marker = f"{name} = \""
    start = text.index(marker) + len(marker)
    return text[start : text.index('"', start)].encode()


def hkdf(material: bytes, length: int, info: bytes, salt: bytes | None) -> bytes:
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=info).derive(material)


KEY = bytes(range(32))
NONCE_BASE = bytes.fromhex("a0a1a2a3a4a5a6a7a8a9aaab")


@pytest.mark.parametrize(
    "key,chunk_size,filesize,name",
    [
        (KEY, 262144, 1000, "a.txt"),
        (bytes(32), 65536, 0, "empty"),
        (bytes([0xFF] * 32), 262144, 5 * 2**30, "Fötter Ordner.zip"),
    ],
)
def test_commitment_matches_independent_computation(key, chunk_size, filesize, name):
    salt = header_constant("COMMITMENT_SALT")
    info = header_constant("COMMITMENT_INFO")
    prefix = header_constant("COMMITMENT_PREFIX")
    assert (len(salt), len(info), len(prefix)) == (11, 17, 17)
    commit_key = hkdf(key, 32, info, salt)
    mac = hmac.HMAC(commit_key, hashes.SHA256())
    mac.update(prefix + struct.pack(">QQ", chunk_size, filesize) + name.encode())
    expected = mac.finalize().hex()
    assert run("commitment", key.hex(), str(chunk_size), str(filesize), name) == expected


@pytest.mark.parametrize("salt", [None, b"", b"salt", bytes(32)])
def test_hkdf_matches(salt):
    material = os.urandom(48)
    args = ["hkdf", material.hex(), "42", b"info".hex()]
    if salt is not None:
        args.append(salt.hex())
    assert run(*args) == hkdf(material, 42, b"info", salt or None).hex()


def test_frame_opens_with_text_form_associated_data():
    plain = os.urandom(1000)
    frame = bytes.fromhex(run("frame", KEY.hex(), NONCE_BASE.hex(), "7", "5000", "a.txt", plain.hex()))
    magic, version, index, length = struct.unpack(">2sBQI", frame[:15])
    assert (magic, version, index, length) == (b"\xff\x4c", 1, 7, 1000)
    tag, ciphertext = frame[15:31], frame[31:]
    nonce = NONCE_BASE[:8] + struct.pack(">I", 7)
    opened = AESGCM(KEY).decrypt(nonce, ciphertext + tag, b"a.txt|5000|7")
    assert opened == plain


def test_http_chunk_opens_with_struct_form_associated_data():
    plain = os.urandom(300)
    out = run("http-chunk", KEY.hex(), NONCE_BASE.hex(), "3", "1200", "b.bin", plain.hex())
    ciphertext, tag = (bytes.fromhex(part) for part in out.split())
    assert len(ciphertext) == len(plain) and len(tag) == 16
    nonce = NONCE_BASE[:8] + struct.pack(">I", 3)
    aad = b"b.bin" + struct.pack(">QI", 1200, 3)
    assert AESGCM(KEY).decrypt(nonce, ciphertext + tag, aad) == plain


def test_ecies_output_opens_with_recipient_key():
    recipient = ec.generate_private_key(ec.SECP384R1())
    public_b64 = recipient.public_key().public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo
    )
    data = b"device secret \xe2\x9c\x93"
    blob = base64.b64decode(run("ecies", base64.b64encode(public_b64).decode(), data.hex()))
    assert len(blob) == 120 + 12 + len(data) + 16
    ephemeral = serialization.load_der_public_key(blob[:120])
    shared = recipient.exchange(ec.ECDH(), ephemeral)
    key = hkdf(shared, 32, header_constant("ECIES_INFO"), None)
    assert AESGCM(key).decrypt(blob[120:132], blob[132:], None) == data


def test_signatures_verify_both_ways():
    private = ec.generate_private_key(ec.SECP384R1())
    private_b64 = base64.b64encode(
        private.private_bytes(
            serialization.Encoding.DER,
            serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption(),
        )
    ).decode()
    public_b64 = base64.b64encode(
        private.public_key().public_bytes(
            serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo
        )
    ).decode()
    ours = base64.b64decode(run("sign", private_b64, "hello ü"))
    private.public_key().verify(ours, "hello ü".encode(), ec.ECDSA(hashes.SHA256()))
    theirs = base64.b64encode(private.sign(b"message", ec.ECDSA(hashes.SHA256()))).decode()
    assert run("verify", public_b64, theirs, "message") == "true"
    assert run("verify", public_b64, theirs, "messagE") == "false"


def test_rsa_oaep_wrapping_opens_with_sha256_oaep():
    private = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pem = private.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo
    )
    secret = os.urandom(32)
    with tempfile.NamedTemporaryFile(suffix=".pem") as f:
        f.write(pem)
        f.flush()
        wrapped = base64.b64decode(run("rsa-wrap", f.name, secret.hex()))
    oaep = padding.OAEP(mgf=padding.MGF1(hashes.SHA256()), algorithm=hashes.SHA256(), label=None)
    assert len(wrapped) == 256
    assert private.decrypt(wrapped, oaep) == secret
