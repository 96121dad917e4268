// Runs inside a network namespace made by the test: opens a download page in headless Chromium,
// clicks download and reports how it ended. The share and the relay run outside the namespace;
// each `--bridge PORT=SOCKET` listens on 127.0.0.1:PORT here and carries every connection to the
// test's Unix socket SOCKET, which connects to the same port outside.
//
// `--fill SELECTOR=TEXT` types TEXT into a field first; `--click SELECTOR` names the button that
// starts the download (default #download-button; "none" when the page starts by itself).
// `--downloads DIR` makes Chromium write the download into DIR while it runs (default: a
// temporary directory), so a test can watch the plaintext arrive.
//
// usage: node e2ee_download.mjs MODULES_DIR URL OUT_DIR [--bridge PORT=SOCKET]...
//            [--fill SELECTOR=TEXT]... [--click SELECTOR] [--downloads DIR]
// Prints one JSON line {state, status, name, saved, leftovers}; the saved file is OUT_DIR/saved and
// whatever Chromium left in its download directory is copied to OUT_DIR/leftover-<n>.
import { copyFileSync, mkdtempSync, readdirSync, rmSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import net from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

const [modulesDir, url, outDir, ...rest] = process.argv.slice(2);
const require = createRequire(join(modulesDir, "noop.js"));
const { chromium } = require("playwright-core");

const servers = [];
const fills = [];
let click = "#download-button";
let downloads = null;
for (let i = 0; i < rest.length; i += 2) {
  if (rest[i] === "--fill") {
    const at = rest[i + 1].indexOf("=");
    fills.push([rest[i + 1].slice(0, at), rest[i + 1].slice(at + 1)]);
    continue;
  }
  if (rest[i] === "--click") {
    click = rest[i + 1];
    continue;
  }
  if (rest[i] === "--downloads") {
    downloads = rest[i + 1];
    continue;
  }
  if (rest[i] !== "--bridge") throw new Error(`unknown argument ${rest[i]}`);
  const [port, socketPath] = rest[i + 1].split("=");
  const server = net.createServer((inside) => {
    const outside = net.connect(socketPath);
    inside.pipe(outside).on("error", () => inside.destroy());
    outside.pipe(inside).on("error", () => outside.destroy());
    inside.on("error", () => outside.destroy());
    outside.on("error", () => inside.destroy());
  });
  await new Promise((resolve) => server.listen(Number(port), "127.0.0.1", resolve));
  servers.push(server);
}

const ownDownloads = !downloads;
if (ownDownloads) downloads = mkdtempSync(join(tmpdir(), "qbm-e2ee-browser-"));
let browser;
try {
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    downloadsPath: downloads,
    // The relay's certificate comes from a CA made by the test.
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--ignore-certificate-errors"],
  });
  const context = await browser.newContext({ acceptDownloads: true, ignoreHTTPSErrors: true });
  const page = await context.newPage();
  page.on("console", (m) => process.stderr.write(`[page] ${m.text()}\n`));
  // A download that fails before any byte (a refused key exchange) never starts one; a page that
  // starts by itself may start it before the page has loaded.
  const started = page.waitForEvent("download", { timeout: 120000 }).catch(() => null);
  await page.goto(url);
  const name = await page.textContent("#file-name");
  for (const [selector, text] of fills) await page.fill(selector, text);
  if (click !== "none") await page.click(click);
  const settled = page.waitForSelector("body[data-download-state]", { timeout: 120000 });
  let download = await Promise.race([started, settled.then(() => null)]);
  if (!download && (await page.getAttribute("body", "data-download-state")) === "complete") {
    download = await started;  // a completed download was handed to the browser: it comes
  } else if (!download) {
    download = await Promise.race([started, new Promise((r) => setTimeout(() => r(null), 2000))]);
  }
  const saved = join(outDir, "saved");
  const failure = download ? await download.failure() : "no download started";
  if (!failure) await download.saveAs(saved);
  await settled;
  const state = await page.getAttribute("body", "data-download-state");
  const status = await page.textContent("#status");
  await context.close();
  const leftovers = [];
  for (const entry of readdirSync(downloads)) {
    const from = join(downloads, entry);
    if (!statSync(from).isFile()) continue;
    const to = join(outDir, `leftover-${leftovers.length}`);
    copyFileSync(from, to);
    leftovers.push(to);
  }
  console.log(JSON.stringify({ state, status, name, failure, saved: failure ? null : saved,
                               leftovers }));
} finally {
  if (browser) await browser.close();
  for (const server of servers) server.close();
  if (ownDownloads) rmSync(downloads, { recursive: true, force: true });
}
