// Drives the download page (and the pages shown instead of it) through one scenario in headless
// Chromium and takes screenshots of each state at desktop width and at 390 px.
//
//   node page_states.mjs '{"modules", "shots", "scenario", "url", "name", ...}'
//
// Scenarios:
//   view      open the page; report what it shows.
//   transfer  download; once the bar moves, stop the sender (SIGSTOP `pid`), take "progress",
//             wait for the stall notice, then either continue the sender ("resume": take
//             "stalled", wait for completion, take "done") or end it ("kill": SIGKILL, wait for
//             the lost-sender notice, take "lost").
//   password  open the page (a password page), take it, sign in with `password`, wait for the
//             download page.
// Prints one JSON line with what the page showed and the timings.
import { createRequire } from "node:module";
import { join } from "node:path";

const config = JSON.parse(process.argv[2]);
const require = createRequire(join(config.modules, "noop.js"));
const { chromium } = require("playwright-core");
const LIMIT_MS = 120000;
const WIDTHS = { desktop: { width: 1280, height: 800 }, phone: { width: 390, height: 844 } };

async function shoot(page, state) {
  const files = [];
  const original = page.viewportSize();
  for (const [label, size] of Object.entries(WIDTHS)) {
    await page.setViewportSize(size);
    const file = join(config.shots, `${config.name}-${state}-${label}.png`);
    await page.screenshot({ path: file, fullPage: true });
    files.push(file);
  }
  await page.setViewportSize(original);
  return files;
}

// What a person sees, and whether the page fits a phone's width without sideways scrolling.
async function describe(page) {
  await page.setViewportSize(WIDTHS.phone);
  const info = await page.evaluate(() => {
    const text = (sel) => {
      const el = document.querySelector(sel);
      return el ? el.textContent.trim() : null;
    };
    return {
      title: document.title,
      heading: text("h1"),
      text: document.body.innerText,
      meta: text("#file-size"),
      badges: [...document.querySelectorAll("#badges li")].map((li) => li.textContent.trim()),
      footer: text("footer"),
      viewport: document.querySelector('meta[name="viewport"]')?.content ?? null,
      fitsPhone: document.documentElement.scrollWidth <= 390,
      state: document.body.dataset.transferState ?? null,
      passwordFields: document.querySelectorAll('input[type="password"]').length,
      visibleInputs: [...document.querySelectorAll("input")].filter((i) => i.checkVisibility()).length,
    };
  });
  await page.setViewportSize(WIDTHS.desktop);
  return info;
}

const pageState = (page) => page.getAttribute("body", "data-download-state");
const statusText = (page) => page.textContent("#status");

async function transfer(page, result) {
  await page.click("#download-button");
  // The bar has moved and the speed is known (it needs half a second of samples).
  await page.waitForFunction(() => Number(document.querySelector("#progress").value) >= 3 &&
                                   document.querySelector("#time-left").textContent !== "",
                             null, { polling: 20, timeout: LIMIT_MS });
  process.kill(config.pid, "SIGSTOP");
  const stoppedAt = Date.now();
  result.progress = await page.evaluate(() => ({
    percent: document.querySelector("#percent").textContent,
    speed: document.querySelector("#speed").textContent,
    timeLeft: document.querySelector("#time-left").textContent,
    button: document.querySelector("#download-button").textContent,
  }));
  result.shots.push(...await shoot(page, "progress"));
  if (config.end === "kill") {
    process.kill(config.pid, "SIGKILL");
  }
  await page.waitForSelector("body[data-transfer-state=stalled]", { timeout: LIMIT_MS });
  result.noticeAfterMs = Date.now() - stoppedAt;
  result.notice = await statusText(page);
  result.shots.push(...await shoot(page, config.end === "kill" ? "lost" : "stalled"));
  if (config.end === "kill") return;
  process.kill(config.pid, "SIGCONT");
  await page.waitForSelector("body[data-download-state=complete]", { timeout: LIMIT_MS });
  result.done = {
    status: await statusText(page),
    button: await page.textContent("#download-button"),
    buttonDisabled: await page.isDisabled("#download-button"),
    again: await page.isVisible("#again-button"),
  };
  result.shots.push(...await shoot(page, "done"));
}

let browser;
let exitCode = 0;
try {
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    // Start-up and each step wait longer than the library's 30 s: the machine may be busy.
    timeout: 120000,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--ignore-certificate-errors"],
  });
  const context = await browser.newContext({ acceptDownloads: true, ignoreHTTPSErrors: true,
                                             viewport: WIDTHS.desktop });
  const page = await context.newPage();
  page.setDefaultTimeout(120000);
  page.on("console", (m) => process.stderr.write(`console: ${m.text()}\n`));
  const downloads = [];
  page.on("download", (d) => downloads.push(d));
  const response = await page.goto(config.url);
  const result = { httpStatus: response ? response.status() : null, shots: [] };
  if (config.scenario === "view") {
    Object.assign(result, await describe(page));
    result.shots.push(...await shoot(page, "page"));
  } else if (config.scenario === "password") {
    result.before = await describe(page);
    result.shots.push(...await shoot(page, "page"));
    if (config.wrongPassword) {
      await page.fill("#password", config.wrongPassword);
      await page.click("button[type=submit]");
      // A locator, not a page function: the page's policy allows no evaluated script.
      await page.locator("#message", { hasText: "not right" }).waitFor({ timeout: LIMIT_MS });
      result.wrong = await page.textContent("#message");
      result.shots.push(...await shoot(page, "wrong"));
    }
    await page.fill("#password", config.password);
    await Promise.all([page.waitForNavigation({ timeout: LIMIT_MS }),
                       page.click("button[type=submit]")]);
    await page.waitForSelector("#download-button", { timeout: LIMIT_MS });
    result.after = await describe(page);
    result.shots.push(...await shoot(page, "signed-in"));
    await page.click("#download-button");
    await page.waitForSelector("body[data-download-state=complete]", { timeout: LIMIT_MS });
    result.state = await pageState(page);
  } else if (config.scenario === "transfer") {
    await transfer(page, result);
  } else {
    throw new Error(`unknown scenario ${config.scenario}`);
  }
  if (downloads.length && config.out && result.done) {
    await downloads[0].saveAs(config.out);
    result.saved = config.out;
  }
  console.log(JSON.stringify(result));
} catch (err) {
  process.stderr.write(`${err.stack || err}\n`);
  exitCode = 1;
} finally {
  if (browser) await browser.close();
}
process.exit(exitCode);
