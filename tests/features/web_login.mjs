// Completes the browser side of a device login in headless Chromium: opens the page the CLI
// printed, enters the e-mail address, then the code the relay wrote to its outbox, and reports
// what the last page said.
//
// usage: node web_login.mjs MODULES_DIR URL EMAIL OUTBOX
// Prints one JSON line {url, text}.
import { existsSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";

const [modulesDir, url, email, outbox] = process.argv.slice(2);
const require = createRequire(join(modulesDir, "noop.js"));
const { chromium } = require("playwright-core");

async function codeFor(address) {
  for (let i = 0; i < 1200; i++) {
    if (existsSync(outbox)) {
      const codes = readFileSync(outbox, "utf8").split("\n").filter((l) => l.trim())
        .map((l) => JSON.parse(l)).filter((m) => m.to === address);
      if (codes.length) return codes[codes.length - 1].code;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`no code for ${address}`);
}

async function submit(page, selector, value) {
  await page.fill(selector, value);
  await Promise.all([page.waitForNavigation({ timeout: 60000 }),
                     page.click("form [type=submit]")]);
}

let browser;
try {
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    // Start-up and each step wait longer than the library's 30 s: the machine may be busy.
    timeout: 120000,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--ignore-certificate-errors"],
  });
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const page = await context.newPage();
  page.setDefaultTimeout(120000);
  await page.goto(url);
  await submit(page, "input[name=email]", email);
  await submit(page, "input[name=otp]", await codeFor(email));
  process.stdout.write(JSON.stringify({ url: page.url(), text: await page.textContent("body") }) + "\n");
} finally {
  if (browser) await browser.close();
}
