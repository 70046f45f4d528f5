// Shared pieces of the browser tests: the built page served on loopback, Debian's
// Chromium driven by playwright-core, the IPC object forwarded to the native harness,
// and bounded waits.
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before } from "node:test";
import { REPO_ROOT, startHarness } from "./harness.mjs";

export const WEB_DIR = path.join(REPO_ROOT, "apps/studio/web");
export const DIST_DIR = path.join(WEB_DIR, "dist");
export const OUT_DIR = path.join(REPO_ROOT, "tests/e2e/out");

const requireFromWeb = createRequire(path.join(WEB_DIR, "package.json"));
const { chromium } = requireFromWeb("playwright-core");

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".jpg": "image/jpeg",
};

// The policy the program applies, with 'self' standing in for its own scheme: inline
// scripts and styles are refused, scripts are admitted by hash.
function policy() {
  const hashes = ["index.js", "core.js"].map((name) => {
    const digest = createHash("sha256").update(readFileSync(path.join(DIST_DIR, "assets", name))).digest("base64");
    return `'sha256-${digest}'`;
  });
  return [
    "default-src 'self'",
    "connect-src 'self'",
    "img-src 'self' data:",
    "style-src 'self'",
    "object-src 'none'",
    "base-uri 'none'",
    "frame-ancestors 'none'",
    `script-src 'self' ${hashes.join(" ")}`,
  ].join("; ");
}

export async function serveDist() {
  if (!existsSync(path.join(DIST_DIR, "index.html"))) {
    throw new Error(`${DIST_DIR}/index.html is missing: build the page first (npm run build)`);
  }
  const csp = policy();
  const server = createServer((request, response) => {
    const url = new URL(request.url ?? "/", "http://127.0.0.1");
    const relative = url.pathname === "/" ? "index.html" : decodeURIComponent(url.pathname.slice(1));
    const file = path.resolve(DIST_DIR, relative);
    if (!file.startsWith(`${DIST_DIR}${path.sep}`) || !existsSync(file)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, {
      "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream",
      "Content-Security-Policy": csp,
      "Cache-Control": "no-store",
    });
    response.end(readFileSync(file));
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export function launchChromium() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// A fresh context and page at the window's size, with every console error and policy
// violation collected.
export async function openPage(browser, origin) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 780 } });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin });
  const page = await context.newPage();
  const problems = [];
  page.on("console", (message) => {
    // Failed loads are reported below with their address.
    if (message.type() === "error" && !message.text().startsWith("Failed to load resource")) {
      problems.push(message.text());
    }
  });
  page.on("response", (response) => {
    // The browser asks for a favicon on its own; the page has none.
    if (response.status() >= 400 && !response.url().endsWith("/favicon.ico")) {
      problems.push(`${response.status()} ${response.url()}`);
    }
  });
  page.on("requestfailed", (request) => problems.push(`failed ${request.url()}`));
  page.on("pageerror", (error) => problems.push(String(error)));
  return { context, page, problems };
}

const DIALOG_COMMANDS = new Set(["verify_package", "export_plugin", "save_verification_card"]);

// Provides window.__KVR_IPC__ to the page, forwarding every call to a fresh harness
// with its own data folder. Dialog answers are scripted by pushing onto `dialogs`.
export async function connectHarness(page) {
  const dataDir = mkdtempSync(path.join(tmpdir(), "kvr-browser-"));
  const harness = startHarness(dataDir);
  const native = { harness, dataDir, dialogs: [], log: [] };
  await page.exposeFunction("__kvrHarnessInvoke", async (cmd, args) => {
    let dialog;
    if (DIALOG_COMMANDS.has(cmd)) {
      if (native.dialogs.length === 0) return { rejected: `the test scripted no dialog answer for ${cmd}` };
      dialog = native.dialogs.shift();
    }
    const response = await harness.request(cmd, args, dialog);
    native.log.push({ cmd, args, response });
    return response;
  });
  await page.addInitScript(() => {
    window.__KVR_IPC__ = {
      invoke: (cmd, args) =>
        window.__kvrHarnessInvoke(cmd, args ?? {}).then((response) =>
          "rejected" in response ? Promise.reject(response.rejected) : response.answer,
        ),
    };
  });
  native.close = async () => {
    await harness.close();
    rmSync(dataDir, { recursive: true, force: true });
  };
  native.answers = (cmd) => native.log.filter((entry) => entry.cmd === cmd).map((entry) => entry.response);
  return native;
}

// The window as a person first sees the screen (scrolled to the top), and the whole page.
export async function screenshot(page, name) {
  mkdirSync(OUT_DIR, { recursive: true });
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(OUT_DIR, `${name}.png`), animations: "disabled" });
  await page.screenshot({ path: path.join(OUT_DIR, `${name}-full.png`), fullPage: true, animations: "disabled" });
}

// Waits for a condition, polling, at most `timeoutMs`.
export async function until(condition, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await condition();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

export function tempDir(prefix) {
  return mkdtempSync(path.join(tmpdir(), prefix));
}

// Screen helpers.
export const text = (page, selector) => page.locator(selector).first().textContent();
export const chipText = (page) => page.locator(".state-chip").textContent();
export async function toastIs(page, expected) {
  await page.locator(".toast", { hasText: expected }).waitFor({ timeout: 10000 });
  const shown = await page.locator(".toast").innerText();
  if (shown !== expected) throw new Error(`toast reads ${JSON.stringify(shown)}, expected ${JSON.stringify(expected)}`);
}
export const heading = (page, name) => page.getByRole("heading", { name, exact: true });
export const button = (page, name) => page.getByRole("button", { name, exact: true });

// The core line once the handshake is done: "kvr-core " and the version core_info gave.
export async function nativeCoreShown(page, native) {
  await until(() => native.answers("core_info").length === 1, "the core_info answer");
  const { version } = native.answers("core_info")[0].answer;
  await page.getByText(`kvr-core ${version}`, { exact: true }).waitFor();
}

// axe-core, run inside the page. Its source is handed over through the automation
// channel, which the page's script policy does not govern (an inline script tag would be
// refused, as it should be).
const AXE_SOURCE = readFileSync(requireFromWeb.resolve("axe-core/axe.min.js"), "utf8");
export async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(AXE_SOURCE);
  // A screen rising into place is still partly transparent: judge it once it stands.
  await page.evaluate(() => Promise.all(document.getAnimations().map((animation) => animation.finished)));
  const result = await page.evaluate(() =>
    window.axe.run(document, { runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21aa", "wcag22aa"] } }),
  );
  return result.violations.map((v) => ({
    id: v.id,
    nodes: v.nodes.map((n) => `${n.target.join(" ")}: ${n.failureSummary?.split("\n").slice(1, 2).join("")}`),
  }));
}

// How far the document reaches past the window sideways (0 when it does not scroll).
export const sidewaysOverflow = (page) =>
  page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);

// Contrast ratio of two CSS colours as getComputedStyle gives them (rgb/rgba, opaque).
export function contrast(a, b) {
  const luminance = (css) => {
    const [r, g, bl] = css.match(/[\d.]+/g).slice(0, 3).map((v) => Number(v) / 255);
    const lin = (v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(bl);
  };
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// The element that has focus, as "tag: text".
export const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return el ? `${el.tagName.toLowerCase()}: ${el.textContent}` : "none";
  });

// The built page served and one Chromium, for the tests of the calling file or suite.
export function servedPageAndBrowser() {
  const env = { server: null, browser: null };
  before(async () => {
    env.server = await serveDist();
    env.browser = await launchChromium();
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return env;
}

// One page with its own harness, after the handshake; closed on every path. The page
// must have reported no problem by the end.
export async function withNativePage(env, run) {
  const { context, page, problems } = await openPage(env.browser, env.server.url);
  const native = await connectHarness(page);
  try {
    await page.goto(env.server.url);
    await nativeCoreShown(page, native);
    await run(page, native);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await native.close();
  }
}

// The road to a seal: the sample draft (with another name, when given), authored, its
// text scrolled to the end, both boxes ticked, sealed.
export async function authorSample(page, { name } = {}) {
  await button(page, "Walk through with sample draft").click();
  if (name !== undefined) await page.getByLabel("Name", { exact: true }).fill(name);
  for (let i = 0; i < 5; i += 1) await button(page, "Continue").click();
  await button(page, "Review the map").click();
  await heading(page, "Read what will be sealed").waitFor();
}

export const reviewRegion = (page) => page.getByRole("region", { name: "Exact soul markdown to be sealed" });
export const reviewedBox = (page) => page.getByLabel("I have reviewed the exact soul text above.");

// Scrolls the review text back to its top, then down with the mouse wheel until the
// first box ticks itself.
export async function scrollReviewToEnd(page) {
  await reviewRegion(page).hover();
  await page.mouse.wheel(0, -100000);
  await until(() => reviewRegion(page).evaluate((el) => el.scrollTop === 0), "the review text at its top");
  assert.equal(await reviewedBox(page).isChecked(), false);
  await until(async () => {
    // Scrolling may move the page too: point at the text again each time.
    await reviewRegion(page).hover();
    await page.mouse.wheel(0, 600);
    return reviewedBox(page).isChecked();
  }, "the first review box to tick on scrolling");
}

export async function sealSample(page, native, options) {
  await authorSample(page, options);
  await scrollReviewToEnd(page);
  await page.getByLabel("I understand that bedrock edits change the sealed record.").check();
  await button(page, "Seal the bedrock").click();
  await heading(page, "Bedrock is KVR-sealed on this device").waitFor();
  const seal = native.answers("seal_soul").at(-1);
  assert.equal(seal.answer.ok, true, JSON.stringify(seal));
  return seal.answer;
}

// Waits until no command is running (the chip drops " · working").
export const idle = (page) => until(async () => !(await chipText(page)).endsWith(" · working"), "the page to be idle");
