// Runs inside a network namespace made by the test: one qbm-rtc-peer (our stack) and headless
// Chromium exchange a stream over a data channel, signalled through a tiny HTTP server here that
// also serves Chromium's page on http://127.0.0.1:PORT (a secure context).
//
//   node chromium_interop.mjs PEER_TOOL MODULES_DIR answer|offer BYTES
//
// answer: our stack offers and sends, the page answers and reports the SHA-256 it received.
// offer:  the page offers and sends, our stack answers and reports the SHA-256 it received.
// Prints one JSON line: {role, bytes, sha256, expected, patternPrefix} where `expected` is the
// SHA-256 of the pattern stream computed here and `patternPrefix` that of its first 3 MiB (the
// test checks it against its own transcription of the C++ pattern).
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const [peerTool, modulesDir, role, bytesText] = process.argv.slice(2);
const total = Number(bytesText);
const require = createRequire(join(modulesDir, "noop.js"));
const { chromium } = require("playwright-core");
const here = dirname(fileURLToPath(import.meta.url));
const pageHtml = readFileSync(join(here, "chromium_peer.html"));
const LIMIT_MS = 480000;

function patternByte(i) {
  const K_LO = 0x7F4A7C15, K_HI = 0x9E3779B9;
  const a = Math.floor(i / 65536), b = i % 65536;
  const t2 = a * K_LO, t1 = b * K_LO;
  const carry = Math.floor(t2 / 65536) + Math.floor(((t2 % 65536) * 65536 + t1) / 4294967296);
  const high = (carry + Math.imul(i, K_HI)) >>> 0;
  return ((high >>> 24) ^ Math.floor(i / 262144)) & 0xff;
}
function patternSha256(length) {
  const hash = createHash("sha256");
  const block = Buffer.alloc(1 << 20);
  for (let offset = 0; offset < length; offset += block.length) {
    const n = Math.min(block.length, length - offset);
    for (let k = 0; k < n; k++) block[k] = patternByte(offset + k);
    hash.update(block.subarray(0, n));
  }
  return hash.digest("hex");
}

// Our peer: signalling lines on its stdout are queued for the page; the page's go to its stdin.
const peerArgs = role === "answer" ? ["offer", "--send-bytes", String(total)] : ["answer"];
const peer = spawn(peerTool, peerArgs, { stdio: ["pipe", "pipe", "inherit"] });
const fromPeer = { description: null, candidates: [], waiting: [] };
let settle;
const outcome = new Promise((resolve, reject) => {
  settle = { resolve, reject };
});
createInterface({ input: peer.stdout }).on("line", (line) => {
  let m;
  try { m = JSON.parse(line); } catch { return; }
  if (m.type === "offer" || m.type === "answer") {
    fromPeer.description = m;
    for (const w of fromPeer.waiting.splice(0)) w(m);
  } else if (m.type === "candidate" || m.type === "end-of-candidates") {
    fromPeer.candidates.push(m);
  } else if (m.type === "done" && role === "offer") {
    settle.resolve({ bytes: m.bytes, sha256: m.sha256 });
  } else if (m.type === "error") {
    process.stderr.write(`peer: ${line}\n`);
  }
});
peer.once("exit", (code) => settle.reject(new Error(`peer exited with ${code}`)));
const toPeer = (m) => peer.stdin.write(JSON.stringify(m) + "\n");

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on("data", (d) => parts.push(d));
    req.on("end", () => resolve(parts.length ? JSON.parse(Buffer.concat(parts)) : {}));
  });
}
function json(res, value) {
  res.writeHead(200, { "Content-Type": "application/json" });
  res.end(JSON.stringify(value));
}

const server = createServer(async (req, res) => {
  const path = new URL(req.url, "http://x").pathname;
  try {
    if (req.method === "GET" && path === "/") {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      return res.end(pageHtml);
    }
    if (req.method === "GET" && (path === "/offer" || path === "/answer")) {
      if (fromPeer.description) return json(res, fromPeer.description);
      if (path === "/answer") { res.writeHead(204); return res.end(); }
      return json(res, await new Promise((r) => fromPeer.waiting.push(r)));
    }
    if (req.method === "GET" && path === "/candidate") {
      if (!fromPeer.candidates.length) { res.writeHead(204); return res.end(); }
      return json(res, fromPeer.candidates.shift());
    }
    if (req.method === "POST") {
      const body = await readBody(req);
      if (path === "/offer" || path === "/answer" || path === "/candidate") toPeer(body);
      else if (path === "/result") {
        if (body.error) settle.reject(new Error(`page: ${body.error}`));
        else if (role === "answer") settle.resolve(body);
      } else if (path === "/log") process.stderr.write(`page: ${JSON.stringify(body)}\n`);
      res.writeHead(200, { "Content-Type": "text/plain" });
      return res.end("OK");
    }
    res.writeHead(404);
    res.end();
  } catch (err) {
    res.writeHead(500);
    res.end(String(err));
  }
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const port = server.address().port;

let browser;
let exitCode = 0;
try {
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    // Start-up and each step wait longer than the library's 30 s: the machine may be busy.
    timeout: 120000,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync",
           "--disable-features=WebRtcHideLocalIpsWithMdns"],
  });
  const page = await browser.newPage();
  page.setDefaultTimeout(120000);
  page.on("console", (m) => process.stderr.write(`console: ${m.text()}\n`));
  await page.goto(`http://127.0.0.1:${port}/?role=${role}&bytes=${total}`);
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(async () => {
      const state = await page.textContent("#state").catch(() => "?");
      reject(new Error(`no result within ${LIMIT_MS} ms; page state: ${state}`));
    }, LIMIT_MS);
  });
  const result = await Promise.race([outcome, limit]);
  clearTimeout(timer);
  console.log(JSON.stringify({ role, bytes: result.bytes, sha256: result.sha256,
                               expected: patternSha256(total),
                               patternPrefix: patternSha256(3 << 20) }));
} catch (err) {
  process.stderr.write(`${err.stack || err}\n`);
  exitCode = 1;
} finally {
  peer.removeAllListeners("exit");
  peer.kill("SIGTERM");
  if (browser) await browser.close();
  server.close();
}
process.exit(exitCode);
