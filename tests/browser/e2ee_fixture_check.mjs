// Checks the page's E2EE.js against bytes sealed by the program's own C++ encryptor. Reads a JSON
// fixture (argv[2]) written by test_e2ee_browser_fixture.py, loads e2ee-constants.js and E2EE.js
// from the source tree (argv[3]) into a fresh script context with WebCrypto and a stub `fetch`
// that serves the fixture's tags, and fails with a message on the first mismatch.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import vm from "node:vm";

const fixture = JSON.parse(readFileSync(process.argv[2], "utf8"));
const sourceDir = process.argv[3];
const hex = (text) => Uint8Array.from(Buffer.from(text, "hex"));
const b64 = (bytes) => Buffer.from(bytes).toString("base64");

// The tag endpoint as the sender answers it: entries in [start, start + count) that exist.
const tagRequests = [];
let tagStatus = 200;
async function fetchStub(url) {
  const u = new URL(url);
  assert.equal(u.pathname, "/AbCd1234/e2ee/tags");
  const start = Number(u.searchParams.get("start"));
  const count = Number(u.searchParams.get("count"));
  tagRequests.push([start, count]);
  const tags = fixture.http.tags
      .map((tag, chunkIndex) => ({ chunkIndex, tag: b64(hex(tag)) }))
      .filter((e) => e.chunkIndex >= start && e.chunkIndex < start + count);
  return new Response(JSON.stringify({ tags }), { status: tagStatus });
}

const sandbox = { crypto: globalThis.crypto, fetch: fetchStub, atob, btoa, TextEncoder,
                  AbortSignal, URL, location: { origin: "http://127.0.0.1:1" }, console };
sandbox.self = sandbox;
vm.createContext(sandbox);
for (const name of ["e2ee-constants.js", "E2EE.js"]) {
  vm.runInContext(readFileSync(join(sourceDir, "static", "js", name), "utf8"), sandbox,
                  { filename: name });
}
const E2EE = sandbox.QbmE2EE;
const rawKey = hex(fixture.key);

async function context() {
  return { key: await E2EE.importContentKey(rawKey), nonceBase: hex(fixture.nonceBase),
           filename: fixture.name, filesize: fixture.filesize, chunkSize: fixture.chunkSize,
           baseURL: "http://127.0.0.1:1/AbCd1234" };
}

// Feeds `bytes` in pieces of the given sizes (the rest in one piece); collects the plaintext.
async function run(decryptor, bytes, pieces) {
  const out = [];
  let at = 0;
  for (const n of [...pieces, bytes.length]) {
    if (at >= bytes.length) break;
    out.push(await decryptor.push(bytes.subarray(at, Math.min(bytes.length, at + n))));
    at += n;
  }
  out.push(await decryptor.finish());
  return Buffer.concat(out.map((p) => Buffer.from(p)));
}

async function rejects(promise, text) {
  await assert.rejects(promise, (e) => {
    assert.equal(e.message, text);
    return true;
  });
}

const plain = Buffer.from(fixture.plain, "hex");
const cipher = hex(fixture.http.cipher);
const chunk = fixture.chunkSize;

// Commitment: same bytes as the program's, and any other name, size or chunk size fails.
const commitment = hex(fixture.commitment);
assert.equal(Buffer.from(await E2EE.buildCommitment(rawKey, chunk, fixture.filesize, fixture.name))
                 .toString("hex"), fixture.commitment);
for (const [c, s, n] of [[chunk, fixture.filesize, fixture.name], [chunk + 1, fixture.filesize,
    fixture.name], [chunk, fixture.filesize + 1, fixture.name], [chunk, fixture.filesize, "x"]]) {
  const expected = c === chunk && s === fixture.filesize && n === fixture.name;
  assert.equal(await E2EE.verifyCommitment(rawKey, commitment, c, s, n), expected, `${c} ${s} ${n}`);
}

// Link fingerprint: the program's text for the same key, found only after "#fp=".
assert.equal(await E2EE.buildLinkFingerprint(rawKey), fixture.linkFingerprint);
assert.equal(E2EE.linkFingerprintFromFragment(`#fp=${fixture.linkFingerprint}`),
             fixture.linkFingerprint);
for (const fragment of ["", "#", `#${fixture.key}`, "#FP=x", b64(rawKey)]) {
  assert.equal(E2EE.linkFingerprintFromFragment(fragment), null, fragment);
}

// HTTP form: 2.5 chunks in awkward pieces decrypt whole; tags come in one batch from index 0.
for (const pieces of [[], [1, chunk - 1, 7], [chunk * 2 + 3], [chunk + 1, chunk + 1]]) {
  tagRequests.length = 0;
  const got = await run(E2EE.createHTTPDecryptor(await context(), 0), cipher, pieces);
  assert.ok(got.equals(plain), `pieces ${pieces}`);
  assert.deepEqual(tagRequests, [[0, 100]]);
}

// Resumed at a whole chunk: decrypts from there and asks for tags from that index.
tagRequests.length = 0;
const resumed = await run(E2EE.createHTTPDecryptor(await context(), chunk * 2 + 5),
                          cipher.subarray(chunk * 2), [3]);
assert.ok(resumed.equals(plain.subarray(chunk * 2)));
assert.deepEqual(tagRequests, [[2, 100]]);

// One flipped ciphertext byte in chunk 1: chunk 0 comes out, chunk 1 never does.
{
  const bad = cipher.slice();
  bad[chunk + 10] ^= 1;
  const d = E2EE.createHTTPDecryptor(await context(), 0);
  assert.ok(Buffer.from(await d.push(bad.subarray(0, chunk))).equals(plain.subarray(0, chunk)));
  await rejects(d.push(bad.subarray(chunk)),
                "Decryption failed for chunk 1: the data was altered or does not belong to this share");
}

// An empty item: an empty body, no tag requested, empty output.
tagRequests.length = 0;
assert.equal((await E2EE.createHTTPDecryptor({ ...(await context()), filesize: 0 }, 0).finish())
                 .length, 0);
assert.deepEqual(tagRequests, []);

// A body cut short, a missing tag and a failing tag endpoint are errors, not short files.
await rejects(run(E2EE.createHTTPDecryptor(await context(), 0), cipher.subarray(0, chunk * 2), []),
              `Encrypted download ended early: ${chunk * 2} of ${fixture.filesize} bytes`);
await rejects(run(E2EE.createHTTPDecryptor(await context(), 0), cipher.subarray(0, chunk + 9), []),
              `Encrypted download ended early: ${chunk + 9} of ${fixture.filesize} bytes`);
{
  const ctx = { ...(await context()), filesize: fixture.filesize + 2 * chunk };
  const d = E2EE.createHTTPDecryptor(ctx, chunk * 3);
  await rejects(d.push(new Uint8Array(chunk)), "Missing tag for chunk 3");
  tagStatus = 503;
  await rejects(E2EE.createHTTPDecryptor(await context(), 0).push(cipher.subarray(0, chunk)),
                "Failed to fetch E2EE tags: HTTP 503");
  tagStatus = 200;
}

// WebRTC form: the same frames decrypt alike whether split across messages or joined.
const frames = fixture.frames.map(hex);
const joined = Buffer.concat(frames.map((f) => Buffer.from(f)));
for (const pieces of [frames.map((f) => f.length), [5], [30, 1, 2], [joined.length - 1],
                      [frames[0].length + frames[1].length]]) {
  const got = await run(E2EE.createWebRTCDecryptor(await context()), joined, pieces);
  assert.ok(got.equals(plain), `frame pieces ${pieces}`);
}
{
  const cut = async (n) => {
    const w = E2EE.createWebRTCDecryptor(await context());
    await w.push(frames[0].subarray(0, n));
    return w.finish();
  };
  await rejects(cut(20), "Incomplete frame at end-of-stream: 20 bytes remaining (minimum 31 bytes " +
                         "required for header). Data may be truncated or corrupted.");
  await rejects(cut(40), `Incomplete frame at end-of-stream: 40 bytes remaining, expected ` +
                         `${frames[0].length} bytes for complete frame. Data may be truncated or ` +
                         "corrupted.");
  const badMagic = frames[1].slice();
  badMagic[1] = 0x4d;
  await rejects(E2EE.createWebRTCDecryptor(await context()).push(badMagic),
                "Invalid magic bytes: ff4d");
  const badVersion = frames[1].slice();
  badVersion[2] = 2;
  await rejects(E2EE.createWebRTCDecryptor(await context()).push(badVersion), "Invalid version: 2");
  const badTag = frames[2].slice();
  badTag[20] ^= 0x80;
  await rejects(E2EE.createWebRTCDecryptor(await context()).push(badTag),
                "Decryption failed for frame 2: the data was altered or does not belong to this share");
}

// Nonce and both associated-data forms, as the format fixes them.
assert.equal(Buffer.from(E2EE.buildNonce(hex("000102030405060708090a0b"), 5)).toString("hex"),
             "000102030405060700000005");
assert.equal(Buffer.from(E2EE.buildAAD("a.txt", 10, 2, false)).toString(), "a.txt|10|2");
assert.equal(Buffer.from(E2EE.buildAAD("a.txt", 10, 2, true)).toString("hex"),
             Buffer.from("a.txt").toString("hex") + "000000000000000a" + "00000002");
console.log("ok");
