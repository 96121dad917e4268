// Runs inside a network namespace made by the test: starts qbm-serve-test for one path, opens
// its link in headless Chromium, checks the page shows the item's name and size, clicks the
// download button and prints {"name", "sha256", "pageName", "pageSize"} of the saved file.
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { createReadStream, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

const [serveBinary, sharedPath, baseDir, modulesDir] = process.argv.slice(2);
const require = createRequire(join(modulesDir, "noop.js"));
const { chromium } = require("playwright-core");

function startServer() {
  const child = spawn(serveBinary, ["--path", sharedPath, "--base-dir", baseDir],
                      { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once("line", (line) => resolve({ child, info: JSON.parse(line) }));
    child.once("exit", (code) => reject(new Error(`server exited with ${code}`)));
  });
}

function sha256(path) {
  return new Promise((resolve, reject) => {
    const hash = createHash("sha256");
    createReadStream(path).on("data", (d) => hash.update(d)).on("end", () => resolve(hash.digest("hex")))
        .on("error", reject);
  });
}

const work = mkdtempSync(join(tmpdir(), "qbm-browser-"));
const { child, info } = await startServer();
let browser;
try {
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    // Start-up and each step wait longer than the library's 30 s: the machine may be busy.
    timeout: 120000,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
  const context = await browser.newContext({ acceptDownloads: true });
  const page = await context.newPage();
  page.setDefaultTimeout(120000);
  await page.goto(`http://127.0.0.1:${info.port}/${info.uid}`);
  const pageName = await page.textContent("#file-name");
  const pageSize = await page.textContent("#file-size");
  const [download] = await Promise.all([
    page.waitForEvent("download", { timeout: 120000 }),
    page.click("#download-button"),
  ]);
  const target = join(work, "saved");
  await download.saveAs(target);
  const failure = await download.failure();
  if (failure) throw new Error(`download failed: ${failure}`);
  // The page reports completion once the service worker has streamed every byte.
  await page.waitForSelector("body[data-download-state]", { timeout: 120000 });
  const state = await page.getAttribute("body", "data-download-state");
  const progress = await page.getAttribute("#progress", "value");
  console.log(JSON.stringify({ name: download.suggestedFilename(), sha256: await sha256(target),
                               pageName, pageSize, state, progress }));
} finally {
  if (browser) await browser.close();
  child.kill("SIGTERM");
  rmSync(work, { recursive: true, force: true });
}
