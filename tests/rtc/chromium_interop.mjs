// Runs inside a network namespace made by the caller: one qbm-rtc-peer (our stack) and headless
// Chromium, or two Chromium pages, exchange a stream over a data channel, signalled through a
// tiny HTTP server here that also serves each page on http://127.0.0.1:PORT/NAME/ (a secure
// context); a page's signalling routes live under its own path.
//
//   node chromium_interop.mjs PEER_TOOL MODULES_DIR answer|offer|pair BYTES
//
// answer: our stack offers and sends, the page answers and reports the SHA-256 it received.
// offer:  the page offers and sends, our stack answers and reports the SHA-256 it received.
// pair:   one page offers and sends, another (in its own browser context, so its own renderer
//         process) answers and reports; PEER_TOOL is not used. The sending page uses the same
//         message size and buffered-amount threshold as our stack's sender in "answer".
// Prints one JSON line: {role, bytes, sha256, seconds, expected, patternPrefix} where `seconds`
// is the receiver's time from the channel's open to the last byte, `expected` the SHA-256 of the
// pattern stream computed here and `patternPrefix` that of its first 3 MiB (the test checks it
// against its own transcription of the C++ pattern).
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

import { fillPattern } from "./chromium_pattern.mjs";

const [peerTool, modulesDir, role, bytesText] = process.argv.slice(2);
const total = Number(bytesText);
const require = createRequire(join(modulesDir, "noop.js"));
const { chromium } = require("playwright-core");
const here = dirname(fileURLToPath(import.meta.url));
const pageHtml = readFileSync(join(here, "chromium_peer.html"));
const patternModule = readFileSync(join(here, "chromium_pattern.mjs"));
const LIMIT_MS = 480000;
// Our sender's defaults in qbm-rtc-peer, which are those of the file sender: 256 KiB messages,
// the next one once bufferedAmount is back to 0.
const CHUNK = 256 * 1024;
const LOW = 0;

function patternSha256(length) {
  const hash = createHash("sha256");
  const block = Buffer.alloc(1 << 20);
  for (let offset = 0; offset < length; offset += block.length) {
    const n = Math.min(block.length, length - offset);
    fillPattern(block.subarray(0, n), offset);
    hash.update(block.subarray(0, n));
  }
  return hash.digest("hex");
}

let settle;
const outcome = new Promise((resolve, reject) => {
  settle = { resolve, reject };
});

// Each page: its role and the queue of what the other peer sent it, fetched by the page.
const pageOf = (pageRole) => ({ role: pageRole, description: null, candidates: [], waiting: [] });
const pages = role === "pair"
  ? { send: pageOf("offer"), recv: pageOf("answer") }
  : { page: pageOf(role) };
function queueFor(page, m) {
  if (m.type === "offer" || m.type === "answer") {
    page.description = m;
    for (const w of page.waiting.splice(0)) w(m);
  } else if (m.type === "candidate" || m.type === "end-of-candidates") {
    page.candidates.push(m);
  }
}

// Our peer: signalling lines on its stdout are queued for the page; the page's go to its stdin.
let peer = null;
if (role !== "pair") {
  const peerArgs = role === "answer"
    ? ["offer", "--send-bytes", String(total), "--chunk", String(CHUNK), "--threshold", String(LOW)]
    : ["answer"];
  peer = spawn(peerTool, peerArgs, { stdio: ["pipe", "pipe", "inherit"] });
  createInterface({ input: peer.stdout }).on("line", (line) => {
    let m;
    try { m = JSON.parse(line); } catch { return; }
    queueFor(pages.page, m);
    if (m.type === "done" && role === "offer") {
      settle.resolve({ bytes: m.bytes, sha256: m.sha256, seconds: m.seconds });
    } else if (m.type === "error") {
      process.stderr.write(`peer: ${line}\n`);
    }
  });
  peer.once("exit", (code) => settle.reject(new Error(`peer exited with ${code}`)));
}
// Where a page's signalling goes: the other page, or our peer's stdin.
function sendOn(name, m) {
  if (name === "send") queueFor(pages.recv, m);
  else if (name === "recv") queueFor(pages.send, m);
  else peer.stdin.write(JSON.stringify(m) + "\n");
}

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
  const [, name, path = ""] = new URL(req.url, "http://x").pathname.split("/");
  const page = Object.hasOwn(pages, name) ? pages[name] : null;
  try {
    if (!page) {
      res.writeHead(404);
      return res.end();
    }
    if (req.method === "GET" && path === "") {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      return res.end(pageHtml);
    }
    if (req.method === "GET" && path === "pattern.mjs") {
      res.writeHead(200, { "Content-Type": "text/javascript; charset=utf-8" });
      return res.end(patternModule);
    }
    if (req.method === "GET" && (path === "offer" || path === "answer")) {
      if (page.description) return json(res, page.description);
      if (path === "answer") { res.writeHead(204); return res.end(); }
      return json(res, await new Promise((r) => page.waiting.push(r)));
    }
    if (req.method === "GET" && path === "candidate") {
      if (!page.candidates.length) { res.writeHead(204); return res.end(); }
      return json(res, page.candidates.shift());
    }
    if (req.method === "POST") {
      const body = await readBody(req);
      if (path === "offer" || path === "answer" || path === "candidate") sendOn(name, body);
      else if (path === "result") {
        if (body.error) settle.reject(new Error(`page ${name}: ${body.error}`));
        else if (page.role === "answer") settle.resolve(body);
      } else if (path === "log") process.stderr.write(`page ${name}: ${JSON.stringify(body)}\n`);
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
  const opened = [];
  for (const [name, p] of Object.entries(pages)) {
    const context = await browser.newContext();
    const tab = await context.newPage();
    tab.setDefaultTimeout(120000);
    tab.on("console", (m) => process.stderr.write(`console ${name}: ${m.text()}\n`));
    const flow = role === "pair" ? `&chunk=${CHUNK}&low=${LOW}` : "";
    await tab.goto(`http://127.0.0.1:${port}/${name}/?role=${p.role}&bytes=${total}${flow}`);
    opened.push([name, tab]);
  }
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(async () => {
      const states = [];
      for (const [name, tab] of opened) {
        states.push(`${name}: ${await tab.textContent("#state").catch(() => "?")}`);
      }
      reject(new Error(`no result within ${LIMIT_MS} ms; page state: ${states.join(", ")}`));
    }, LIMIT_MS);
  });
  const result = await Promise.race([outcome, limit]);
  clearTimeout(timer);
  console.log(JSON.stringify({ role, bytes: result.bytes, sha256: result.sha256,
                               seconds: result.seconds,
                               expected: patternSha256(total),
                               patternPrefix: patternSha256(3 << 20) }));
} catch (err) {
  process.stderr.write(`${err.stack || err}\n`);
  exitCode = 1;
} finally {
  if (peer) {
    peer.removeAllListeners("exit");
    peer.kill("SIGTERM");
  }
  if (browser) await browser.close();
  server.close();
}
process.exit(exitCode);
