// Opens a share's download page in headless Chromium, clicks download and saves the file.
//
//   node webrtc_page_download.mjs '{"modules", "url", "out", "stallPid"?, "stallAtPercent"?}'
//
// With `stallPid`, the sharing process is stopped (SIGSTOP) once the page's progress reaches
// `stallAtPercent`, and continued (SIGCONT) as soon as the page has switched to HTTP, so the
// peer-to-peer transfer stalls mid-way while the HTTP continuation can still be served.
// Prints one JSON line: {name, sha256, state, transferPath, httpResumeFrom, status, stalledAt}.
import { createHash } from "node:crypto";
import { createReadStream } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";

const config = JSON.parse(process.argv[2]);
const require = createRequire(join(config.modules, "noop.js"));
const { chromium } = require("playwright-core");
const LIMIT_MS = 480000;

function sha256(path) {
  return new Promise((resolve, reject) => {
    const hash = createHash("sha256");
    createReadStream(path).on("data", (d) => hash.update(d))
        .on("end", () => resolve(hash.digest("hex"))).on("error", reject);
  });
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let stopped = false;
function resumeSender() {
  if (stopped) {
    process.kill(config.stallPid, "SIGCONT");
    stopped = false;
  }
}

async function stallSender(page) {
  for (;;) {
    const value = Number(await page.getAttribute("#progress", "value"));
    if (value >= config.stallAtPercent) break;
    await sleep(50);
  }
  process.kill(config.stallPid, "SIGSTOP");
  stopped = true;
  const stalledAt = Number(await page.getAttribute("#progress", "value"));
  await page.waitForSelector("body[data-http-resume-from]", { timeout: 120000 });
  resumeSender();
  return stalledAt;
}

let browser;
let page;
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
  const context = await browser.newContext({ acceptDownloads: true });
  page = await context.newPage();
  page.setDefaultTimeout(120000);
  page.on("console", (m) => process.stderr.write(`console: ${m.text()}\n`));
  await page.goto(config.url);
  const [download] = await Promise.all([
    page.waitForEvent("download", { timeout: LIMIT_MS }),
    page.click("#download-button"),
  ]);
  const stall = config.stallPid ? stallSender(page) : Promise.resolve(null);
  await download.saveAs(config.out);
  const failure = await download.failure();
  if (failure) throw new Error(`download failed: ${failure}`);
  const stalledAt = await stall;
  await page.waitForSelector("body[data-download-state]", { timeout: LIMIT_MS });
  const body = await page.$eval("body", (b) => ({ ...b.dataset }));
  console.log(JSON.stringify({
    name: download.suggestedFilename(),
    sha256: await sha256(config.out),
    state: body.downloadState,
    transferPath: body.transferPath,
    httpResumeFrom: body.httpResumeFrom === undefined ? null : Number(body.httpResumeFrom),
    status: await page.textContent("#status"),
    stalledAt,
  }));
} catch (err) {
  process.stderr.write(`${err.stack || err}\n`);
  if (page) {
    const status = await page.textContent("#status").catch(() => "?");
    process.stderr.write(`page status: ${status}\n`);
  }
  exitCode = 1;
} finally {
  resumeSender();
  if (browser) await browser.close();
}
process.exit(exitCode);
